// Moving through a comic: to a page or a spread, forward and back (panel by panel in panel view),
// the column's page following the scrolling and its auto-scroll, and the frame's side of it: the
// reader handle and the location reports.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from 'react';
import { t } from '../../i18n';
import type { ReaderHandle, ViewProps } from '../text/TextView';
import { RESET_VIEW, comicLocation, itemKey, pageOfRatio, parseComicPosition, type Rect, type ViewItem, type ViewState } from './layout';
import { readSpeed, type ComicOptions } from './options';

export interface ComicLoc {
  page: number;
  half: 0 | 1 | 2;
}

/** The state the handle and the event listeners read: always the last render's. */
export interface ComicLive {
  spreads: ViewItem[][];
  at: number;
  view: ViewState;
  panels: Rect[] | null;
  panelAt: number;
  vertical: boolean;
  rtl: boolean;
  panelView: boolean;
  count: number;
  loc: ComicLoc;
  opts: ComicOptions;
  vzoom: number;
}

/** The frame's callbacks, kept current without re-running the effects that use them. */
export interface ComicCallbacks {
  onLocation: ViewProps['onLocation'];
  onToggleBars: () => void;
  onRequestNextBook?: () => void;
}

const prefersReducedMotion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
const scrollBehavior = (): ScrollBehavior => (prefersReducedMotion() ? 'auto' : 'smooth');

interface NavigationInput {
  live: RefObject<ComicLive>;
  viewport: RefObject<HTMLDivElement | null>;
  callbacks: RefObject<ComicCallbacks>;
  setLoc: Dispatch<SetStateAction<ComicLoc>>;
  /** Which end of a spread panel view starts at. */
  arrival: RefObject<'first' | 'last'>;
  setPanelAt: Dispatch<SetStateAction<number>>;
  setView: Dispatch<SetStateAction<ViewState>>;
  /** The shown spread's items, as one key. */
  spreadKey: string;
  vertical: boolean;
  rtl: boolean;
}

export function useComicNavigation(input: NavigationInput) {
  const { live, viewport, callbacks, setLoc, arrival, setPanelAt, setView, spreadKey, vertical, rtl } = input;
  // In the column, pages of unknown size stand in at a guessed height; as their pictures arrive
  // the column's length changes. Until the reader scrolls by hand, the current page is kept in
  // place through those changes.
  const anchored = useRef(true);

  const goSpread = useCallback((index: number, from: 'first' | 'last' = 'first') => {
    const l = live.current;
    const s = l.spreads[Math.max(0, Math.min(l.spreads.length - 1, index))];
    if (!s) return;
    arrival.current = from;
    setLoc({ page: s[0].page, half: s[0].half });
  }, [live, arrival, setLoc]);

  const scrollToPage = useCallback((page: number, smooth = false) => {
    const el = viewport.current?.querySelector<HTMLElement>(`[data-page="${page}"]`);
    if (el && viewport.current) viewport.current.scrollTo({ top: el.offsetTop, behavior: smooth ? scrollBehavior() : 'auto' });
  }, [viewport]);

  const goPage = useCallback((page: number, half: 0 | 1 | 2 = 0) => {
    const l = live.current;
    const p = Math.max(0, Math.min(l.count - 1, page));
    arrival.current = 'first';
    anchored.current = true;
    setLoc({ page: p, half });
    if (l.vertical) requestAnimationFrame(() => scrollToPage(p));
  }, [live, arrival, setLoc, scrollToPage]);

  const next = useCallback(() => {
    const l = live.current;
    if (l.vertical) {
      const el = viewport.current;
      if (el && el.scrollTop + el.clientHeight >= el.scrollHeight - 2) callbacks.current.onRequestNextBook?.();
      else el?.scrollBy({ top: el.clientHeight * 0.85, behavior: scrollBehavior() });
      return;
    }
    if (l.panelView && l.panels && l.panelAt < l.panels.length - 1) {
      setPanelAt(l.panelAt + 1);
      return;
    }
    if (l.at < l.spreads.length - 1) goSpread(l.at + 1, 'first');
    else callbacks.current.onRequestNextBook?.();
  }, [live, viewport, callbacks, setPanelAt, goSpread]);

  const prev = useCallback(() => {
    const l = live.current;
    if (l.vertical) {
      const el = viewport.current;
      el?.scrollBy({ top: -el.clientHeight * 0.85, behavior: scrollBehavior() });
      return;
    }
    if (l.panelView && l.panels && l.panels.length > 0 && l.panelAt > 0) {
      setPanelAt(l.panelAt - 1);
      return;
    }
    if (l.at > 0) goSpread(l.at - 1, 'last');
  }, [live, viewport, setPanelAt, goSpread]);

  const first = useCallback(() => goPage(0), [goPage]);
  const last = useCallback(() => {
    const l = live.current;
    if (l.vertical) goPage(l.count - 1);
    else goSpread(l.spreads.length - 1, 'first');
  }, [live, goPage, goSpread]);

  // A new spread starts at the top and at the reading direction's edge, unzoomed.
  useLayoutEffect(() => {
    if (vertical) return;
    const el = viewport.current;
    if (el) {
      el.scrollTop = 0;
      el.scrollLeft = rtl ? el.scrollWidth : 0;
    }
    if (!live.current.panelView) setView(RESET_VIEW);
    // Only a new spread, layout or direction starts over.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [spreadKey, vertical, rtl]);

  // Into the column at the current page.
  useLayoutEffect(() => {
    if (vertical) scrollToPage(live.current.loc.page);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [vertical, scrollToPage]);

  const onScroll = useColumnFollow(live, viewport, setLoc, vertical);
  const auto = useAutoScroll(viewport, anchored, vertical);
  return { anchored, goSpread, goPage, scrollToPage, next, prev, first, last, onScroll, ...auto };
}

/** Vertical: the current page follows the scrolling, once per frame. */
function useColumnFollow(
  live: RefObject<ComicLive>, viewport: RefObject<HTMLDivElement | null>, setLoc: Dispatch<SetStateAction<ComicLoc>>, vertical: boolean,
) {
  const scrollFrame = useRef(0);
  const onScroll = () => {
    if (!vertical || scrollFrame.current) return;
    scrollFrame.current = requestAnimationFrame(() => {
      scrollFrame.current = 0;
      const el = viewport.current;
      if (!el) return;
      const line = el.scrollTop + el.clientHeight * 0.3;
      const pages = el.querySelectorAll<HTMLElement>('[data-page]');
      let lo = 0;
      let hi = pages.length - 1;
      let found = 0;
      while (lo <= hi) {
        const mid = (lo + hi) >> 1;
        if (pages[mid].offsetTop <= line) {
          found = mid;
          lo = mid + 1;
        } else hi = mid - 1;
      }
      const p = Number(pages[found]?.dataset.page ?? 0);
      if (p !== live.current.loc.page) setLoc({ page: p, half: 0 });
    });
  };
  useEffect(() => () => cancelAnimationFrame(scrollFrame.current), []);
  return onScroll;
}

/** Auto-scroll in the column; a pressed pointer holds it. */
function useAutoScroll(viewport: RefObject<HTMLDivElement | null>, anchored: RefObject<boolean>, vertical: boolean) {
  const [autoScroll, setAutoScroll] = useState(false);
  const [speed, setSpeed] = useState(readSpeed);
  const pressed = useRef(false);
  useEffect(() => {
    if (!vertical || !autoScroll) return;
    anchored.current = false;
    let frame = 0;
    let last = performance.now();
    const step = (now: number) => {
      const el = viewport.current;
      const dt = now - last;
      last = now;
      if (el && !pressed.current) {
        el.scrollTop += (speed * dt) / 1000;
        if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) {
          setAutoScroll(false);
          return;
        }
      }
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
    // The refs stay the same for the view's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [vertical, autoScroll, speed]);
  useEffect(() => {
    if (!vertical) setAutoScroll(false);
  }, [vertical]);
  return { autoScroll, setAutoScroll, speed, setSpeed, pressed };
}

interface HandleInput {
  live: RefObject<ComicLive>;
  callbacks: RefObject<ComicCallbacks>;
  nav: Pick<ReturnType<typeof useComicNavigation>, 'next' | 'prev' | 'first' | 'last' | 'goPage'>;
  onKey: (e: KeyboardEvent) => boolean;
  registerHandle: ViewProps['registerHandle'];
  onToc: ViewProps['onToc'];
  /** The spread on screen (none in the column) and the current page. */
  spread: ViewItem[];
  page: number;
  vertical: boolean;
  count: number;
}

/** Hands the frame a handle that always reaches the last render's functions, and reports the location. */
export function useComicHandle({ live, callbacks, nav, onKey, registerHandle, onToc, spread, page, vertical, count }: HandleInput) {
  const handleRef = useRef<ReaderHandle>(null as unknown as ReaderHandle);
  handleRef.current = {
    next: nav.next,
    prev: nav.prev,
    first: nav.first,
    last: nav.last,
    seek: (f) => nav.goPage(pageOfRatio(f, live.current.count)),
    goTo: (position) => {
      const p = parseComicPosition(position, live.current.count);
      nav.goPage(p.page, p.half);
    },
    onKey,
    search: async () => [],
    openHit: () => {},
    clearSearch: () => {},
    bookmarkLabel: () => t('reader.pageN', { n: live.current.loc.page + 1 }),
  };

  useEffect(() => {
    const h: ReaderHandle = {
      next: () => handleRef.current.next(),
      prev: () => handleRef.current.prev(),
      first: () => handleRef.current.first(),
      last: () => handleRef.current.last(),
      seek: (f) => handleRef.current.seek(f),
      goTo: (p) => handleRef.current.goTo(p),
      onKey: (e) => handleRef.current.onKey(e),
      search: async () => [],
      openHit: () => {},
      clearSearch: () => {},
      bookmarkLabel: () => handleRef.current.bookmarkLabel(),
    };
    registerHandle(h);
    onToc([]);
    return () => registerHandle(null);
  }, [registerHandle, onToc]);

  useEffect(() => {
    if (count === 0) return;
    const report = comicLocation(vertical ? null : spread, page, count);
    callbacks.current.onLocation({ ...report, label: t('reader.pageN', { n: report.order + 1 }) });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [vertical, vertical ? page : spread.map(itemKey).join(','), count]);
}
