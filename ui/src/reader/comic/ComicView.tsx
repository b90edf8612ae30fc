// The comic reading surface inside the reader frame: pages one or two at a time in either reading
// direction, or one scrolling column; split wide scans, zoom and pan, panel by panel reading,
// margin cropping, image adjustments, the page menu, the jump dialog and the thumbnail strip.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { saveDialog } from '../../api/shell';
import { pageUrl } from '../../api/content';
import { openContextMenu, type MenuEntry } from '../../controls/contextMenu';
import { openDialog } from '../../controls/dialogs';
import { showToast } from '../../controls/toasts';
import { t, useT } from '../../i18n';
import { useUiSettings } from '../../stores/settings';
import type { ReaderHandle, ViewProps } from '../text/TextView';
import { cachedAnalysis, comicApi, hqPageUrl, type PageAnalysis } from '../../comic/api';
import { matchesShortcut } from '../../frame/shortcuts';
import { pageKey, zoomKey } from '../keys';
import {
  RESET_VIEW, buildViewItems, comicLocation, croppedAspect, groupSpreads, imageFilter, itemCrop, itemKey, layoutSpread,
  pageOfRatio, parseComicPosition, preloadPages, saveName, sharpenId, sharpenKernel, spreadIndexOf, upscaleWidth,
  visiblePanels, zoomAbout, zoomToPanel, type Rect, type Size, type ViewItem, type ViewState,
} from './layout';
import {
  OPT_EVENT, STATE_EVENT, applyComicOptions, effectiveComicOptions, readSpeed, saveSpeed,
  type ComicOptions,
} from './options';
import { JumpDialog, Loupe, Thumbnails, type LoupeState } from './parts';
import './comic.css';

interface OpenedComic {
  pageCount?: number;
  pageNames?: string[];
}

const MAX_PRELOADED = 16;
const FAR_PAGES = 12;
const WHEEL_TURN_MS = 200;
const BAR_TOGGLE_MS = 230;
const LOUPE_HOLD_MS = 220;
const prefersReducedMotion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
const scrollBehavior = (): ScrollBehavior => (prefersReducedMotion() ? 'auto' : 'smooth');

// The reader frame re-renders on every location report; the view's own props stay the same then.
export const ComicView = memo(ComicViewImpl);

function ComicViewImpl(props: ViewProps & { onRequestNextBook?: () => void }) {
  const { opened, initialPosition, onLocation, onToc, onToggleBars, registerHandle, barsVisible } = props;
  const tr = useT();
  const settings = useUiSettings();
  const bookId = opened.book.id;
  const comic = opened as unknown as OpenedComic;
  const count = Math.max(0, Number(comic.pageCount ?? 0) || 0);
  const names = Array.isArray(comic.pageNames) ? comic.pageNames : [];

  const [opts, setOpts] = useState<ComicOptions>(() => effectiveComicOptions(bookId));
  const start = useMemo(() => parseComicPosition(initialPosition, count), [initialPosition, count]);
  const [loc, setLoc] = useState<{ page: number; half: 0 | 1 | 2 }>(start);
  const [view, setView] = useState<ViewState>(RESET_VIEW);
  const [viewSize, setViewSize] = useState<Size>({ width: 0, height: 0 });
  const sizes = useRef(new Map<number, Size>());
  const analyses = useRef(new Map<number, PageAnalysis | null>());
  // Raised whenever a page size or an analysis arrives: the spreads and the layout follow it.
  const [version, setVersion] = useState(0);
  const bump = useCallback(() => setVersion((v) => v + 1), []);
  const [panels, setPanels] = useState<Rect[] | null>(null);
  const [panelAt, setPanelAt] = useState(0);
  const arrival = useRef<'first' | 'last'>('first');
  const [vzoom, setVzoom] = useState(1);
  const [autoScroll, setAutoScroll] = useState(false);
  const [speed, setSpeed] = useState(readSpeed);
  const [loupe, setLoupe] = useState<LoupeState | null>(null);
  const viewport = useRef<HTMLDivElement>(null);
  const callbacks = useRef({ onLocation, onToggleBars, onRequestNextBook: props.onRequestNextBook });
  callbacks.current = { onLocation, onToggleBars, onRequestNextBook: props.onRequestNextBook };

  const vertical = opts.direction === 'vertical';
  const rtl = opts.direction === 'rtl';
  const cropping = opts.crop && !vertical;
  const panelView = opts.panelView && !vertical;
  const two = opts.spread === 'double' && !vertical;

  // Options: every change is stored for the book and announced to the panels.
  const change = useCallback((patch: Partial<ComicOptions>) => {
    applyComicOptions(bookId, patch);
    setOpts(effectiveComicOptions(bookId));
  }, [bookId]);
  useEffect(() => {
    const onOpt = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      if (detail && typeof detail === 'object') change(detail as Partial<ComicOptions>);
    };
    window.addEventListener(OPT_EVENT, onOpt);
    return () => window.removeEventListener(OPT_EVENT, onOpt);
  }, [change]);
  useEffect(() => {
    window.dispatchEvent(new CustomEvent(STATE_EVENT, { detail: { bookId, opts } }));
  }, [bookId, opts]);
  // Changes of the global groups (another book's choice, the settings page) reach this book too.
  useEffect(() => setOpts(effectiveComicOptions(bookId, settings)), [bookId, settings]);

  useLayoutEffect(() => {
    const el = viewport.current;
    if (!el) return;
    const measure = () => setViewSize({ width: el.clientWidth, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [vertical, count]);

  // In the column, pages of unknown size stand in at a guessed height; as their pictures arrive
  // the column's length changes. Until the reader scrolls by hand, the current page is kept in
  // place through those changes.
  const anchored = useRef(true);
  const learnSize = useCallback((page: number, width: number, height: number) => {
    if (!(width > 0 && height > 0)) return;
    const had = sizes.current.get(page);
    if (had && had.width === width && had.height === height) return;
    sizes.current.set(page, { width, height });
    bump();
    if (live.current.vertical && anchored.current) requestAnimationFrame(() => scrollToPage(live.current.loc.page));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bump]);

  // Items and spreads.
  const cropOf = useCallback((item: ViewItem) => itemCrop(item, analyses.current.get(item.page)?.crop, cropping), [cropping]);
  const items = buildViewItems(count, sizes.current, opts.split, opts.direction);
  const spreads = useMemo(() => {
    if (vertical) return items.map((i) => [i]);
    return groupSpreads(items, two, opts.coverAlone, opts.offset, (i) => croppedAspect(sizes.current.get(i.page), cropOf(i)));
    // `items` is rebuilt every render; the spreads follow its content.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [items.map(itemKey).join(','), vertical, two, opts.coverAlone, opts.offset, cropOf, version]);
  const at = vertical ? loc.page : spreadIndexOf(spreads, loc.page, loc.half, opts.direction);
  const spread = spreads[at] ?? [];
  const layout = useMemo(
    () => layoutSpread(spread, viewSize, opts.fit, rtl, (p) => sizes.current.get(p), cropOf),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [spread.map(itemKey).join(','), viewSize, opts.fit, rtl, cropOf, version],
  );

  // The state the handle and the event listeners read.
  const live = useRef({ spreads, at, view, panels, panelAt, vertical, rtl, panelView, count, loc, opts, vzoom });
  live.current = { spreads, at, view, panels, panelAt, vertical, rtl, panelView, count, loc, opts, vzoom };

  const goSpread = useCallback((index: number, from: 'first' | 'last' = 'first') => {
    const l = live.current;
    const s = l.spreads[Math.max(0, Math.min(l.spreads.length - 1, index))];
    if (!s) return;
    arrival.current = from;
    setLoc({ page: s[0].page, half: s[0].half });
  }, []);

  const scrollToPage = useCallback((page: number, smooth = false) => {
    const el = viewport.current?.querySelector<HTMLElement>(`[data-page="${page}"]`);
    if (el && viewport.current) viewport.current.scrollTo({ top: el.offsetTop, behavior: smooth ? scrollBehavior() : 'auto' });
  }, []);

  const goPage = useCallback((page: number, half: 0 | 1 | 2 = 0) => {
    const l = live.current;
    const p = Math.max(0, Math.min(l.count - 1, page));
    arrival.current = 'first';
    anchored.current = true;
    setLoc({ page: p, half });
    if (l.vertical) requestAnimationFrame(() => scrollToPage(p));
  }, [scrollToPage]);

  const next = useCallback(() => {
    const l = live.current;
    if (l.vertical) {
      const el = viewport.current;
      el?.scrollBy({ top: el.clientHeight * 0.85, behavior: scrollBehavior() });
      return;
    }
    if (l.panelView && l.panels && l.panelAt < l.panels.length - 1) {
      setPanelAt(l.panelAt + 1);
      return;
    }
    if (l.at < l.spreads.length - 1) goSpread(l.at + 1, 'first');
    else callbacks.current.onRequestNextBook?.();
  }, [goSpread]);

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
  }, [goSpread]);

  const togglePanels = useCallback(() => {
    if (live.current.vertical) {
      showToast(t('comic.panelViewPagedOnly'));
      return;
    }
    change({ panelView: !live.current.opts.panelView });
  }, [change]);

  const toggleCrop = useCallback(() => {
    const on = !live.current.opts.crop;
    change({ crop: on });
    showToast(t(on ? 'comic.cropOn' : 'comic.cropOff'));
  }, [change]);

  const openJump = useCallback(() => {
    const l = live.current;
    openDialog((close) => (
      <JumpDialog count={l.count} current={l.loc.page} onClose={close} onGo={(p) => {
        close();
        goPage(p);
      }} />
    ));
  }, [goPage]);

  const resetZoom = useCallback(() => {
    setVzoom(1);
    setView({ ...RESET_VIEW, animate: true });
  }, []);

  // Keys the reader frame passes on.
  const loupeKey = useRef(false);
  const pointer = useRef({ x: 0, y: 0 });
  const onKey = useCallback((e: KeyboardEvent): boolean => {
    const l = live.current;
    const ctrl = e.ctrlKey || e.metaKey;
    const el = viewport.current;
    const zoom = ctrl ? zoomKey(e.key) : null;
    if (zoom === 'in') {
      if (l.vertical) setVzoom((z) => Math.min(5, z * 1.15));
      else if (el) setView((v) => zoomAbout(v, 1.25, el.clientWidth / 2, el.clientHeight / 2, true));
      return true;
    }
    if (zoom === 'out') {
      if (l.vertical) setVzoom((z) => Math.max(0.3, z / 1.15));
      else if (el) setView((v) => zoomAbout(v, 1 / 1.25, el.clientWidth / 2, el.clientHeight / 2, true));
      return true;
    }
    if (zoom === 'reset') {
      resetZoom();
      return true;
    }
    if (matchesShortcut(e, 'comic.spread')) return void change({ spread: l.opts.spread === 'double' ? 'single' : 'double' }), true;
    if (matchesShortcut(e, 'comic.direction')) {
      const order = ['ltr', 'rtl', 'vertical'] as const;
      return void change({ direction: order[(order.indexOf(l.opts.direction) + 1) % 3] }), true;
    }
    if (matchesShortcut(e, 'comic.fit')) {
      const order = ['screen', 'width', 'height', 'original'] as const;
      return void change({ fit: order[(order.indexOf(l.opts.fit) + 1) % 4] }), true;
    }
    if (matchesShortcut(e, 'comic.panels')) return togglePanels(), true;
    if (matchesShortcut(e, 'comic.crop')) return toggleCrop(), true;
    if (matchesShortcut(e, 'comic.offset')) return void change({ offset: !l.opts.offset }), true;
    if (matchesShortcut(e, 'comic.goto')) return openJump(), true;
    if (ctrl || e.altKey) return false;
    const key = e.key;
    if (key === 'z' || key === 'Z') {
      if (!e.repeat && !loupeKey.current) {
        loupeKey.current = true;
        setLoupe({ x: pointer.current.x, y: pointer.current.y });
      }
      return true;
    }
    if ((key === 'a' || key === 'A') && l.vertical && !e.shiftKey) return setAutoScroll((a) => !a), true;
    const line = (dir: number) => {
      anchored.current = false;
      el?.scrollBy({ top: dir * 120 });
    };
    return pageKey(e, { next, prev, first: () => handleRef.current.first(), last: () => handleRef.current.last(), line: l.vertical ? line : undefined }, l.rtl);
  }, [change, next, prev, openJump, resetZoom, toggleCrop, togglePanels]);

  const handleRef = useRef<ReaderHandle>(null as unknown as ReaderHandle);
  handleRef.current = {
    next,
    prev,
    first: () => goPage(0),
    last: () => {
      const l = live.current;
      if (l.vertical) goPage(l.count - 1);
      else goSpread(l.spreads.length - 1, 'first');
    },
    seek: (f) => goPage(pageOfRatio(f, live.current.count)),
    goTo: (position) => {
      const p = parseComicPosition(position, live.current.count);
      goPage(p.page, p.half);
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

  // The loupe key is released outside the frame's key path.
  useEffect(() => {
    const up = (e: KeyboardEvent) => {
      if ((e.key === 'z' || e.key === 'Z') && loupeKey.current) {
        loupeKey.current = false;
        setLoupe(null);
      }
    };
    const blur = () => {
      loupeKey.current = false;
      setLoupe(null);
    };
    window.addEventListener('keyup', up);
    window.addEventListener('blur', blur);
    return () => {
      window.removeEventListener('keyup', up);
      window.removeEventListener('blur', blur);
    };
  }, []);

  // Location reports.
  const vpage = loc.page;
  useEffect(() => {
    if (count === 0) return;
    const report = comicLocation(vertical ? null : spread, vpage, count);
    callbacks.current.onLocation({ ...report, label: t('reader.pageN', { n: report.order + 1 }) });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [vertical, vertical ? vpage : spread.map(itemKey).join(','), count]);

  // A new spread starts at the top and at the reading direction's edge, unzoomed.
  const spreadKey = spread.map(itemKey).join(',');
  useLayoutEffect(() => {
    if (vertical) return;
    const el = viewport.current;
    if (el) {
      el.scrollTop = 0;
      el.scrollLeft = rtl ? el.scrollWidth : 0;
    }
    if (!live.current.panelView) setView(RESET_VIEW);
  }, [spreadKey, vertical, rtl]);

  // Into the column at the current page.
  useLayoutEffect(() => {
    if (vertical) scrollToPage(live.current.loc.page);
  }, [vertical, scrollToPage]);

  // Analyses, while cropping or panel view needs them: the current spread, the next three and the previous one.
  useEffect(() => {
    if (vertical || !(opts.crop || opts.panelView)) return;
    const wanted = new Set<number>();
    for (let i = at - 1; i <= at + 3; i++) spreads[i]?.forEach((it) => wanted.add(it.page));
    for (const p of wanted) {
      if (analyses.current.has(p)) continue;
      void cachedAnalysis(bookId, p).then((a) => {
        if (analyses.current.has(p)) return;
        analyses.current.set(p, a);
        if (a) {
          const had = sizes.current.get(p);
          if (!had || had.width !== a.width || had.height !== a.height) sizes.current.set(p, { width: a.width, height: a.height });
        }
        bump();
      });
    }
  }, [vertical, opts.crop, opts.panelView, at, spreads, bookId, bump]);

  // Preloading the pages around the current spread; decoded images report their size.
  const preloaded = useRef(new Map<number, HTMLImageElement>());
  useEffect(() => {
    if (vertical || count === 0) return;
    const held = preloaded.current;
    for (const p of preloadPages(spreads, at, count)) {
      if (held.has(p)) continue;
      const img = new Image();
      img.decoding = 'async';
      img.src = pageUrl(bookId, p);
      held.set(p, img);
      img.decode().then(() => learnSize(p, img.naturalWidth, img.naturalHeight), () => {});
    }
    if (held.size > MAX_PRELOADED) {
      const current = spreads[at]?.[0]?.page ?? 0;
      for (const p of [...held.keys()]) if (Math.abs(p - current) > 8) held.delete(p);
    }
  }, [vertical, spreads, at, count, bookId, learnSize]);

  // Panel view: the panels of the laid-out spread, once its analyses and images are there. Only a
  // change of the rectangles themselves starts the spread's panels again.
  const ready = spread.every((i) => analyses.current.has(i.page) && sizes.current.has(i.page));
  const spreadPanels = useMemo(
    () => (panelView && ready ? layout.items.flatMap((p) => visiblePanels(analyses.current.get(p.item.page), p, rtl)) : null),
    [panelView, ready, layout, rtl],
  );
  const panelSig = spreadPanels ? spreadPanels.map((r) => `${r.x.toFixed(1)},${r.y.toFixed(1)},${r.w.toFixed(1)},${r.h.toFixed(1)}`).join(';') : '';
  useEffect(() => {
    if (!panelView) {
      setPanels(null);
      return;
    }
    const frame = requestAnimationFrame(() => {
      const rects = spreadPanels ?? [];
      setPanels(spreadPanels);
      if (rects.length === 0) {
        setView({ ...RESET_VIEW, animate: true });
        return;
      }
      setPanelAt(arrival.current === 'last' ? rects.length - 1 : 0);
      arrival.current = 'first';
    });
    return () => cancelAnimationFrame(frame);
    // The signature stands for the rectangles.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [panelView, panelSig, spreadKey]);
  useEffect(() => {
    if (!panelView || !panels || panels.length === 0) return;
    const r = panels[Math.min(panelAt, panels.length - 1)];
    const el = viewport.current;
    if (!el || !r) return;
    el.scrollTop = 0;
    el.scrollLeft = 0;
    setView(zoomToPanel(r, el.clientWidth, el.clientHeight, 0, 0));
  }, [panelView, panels, panelAt]);
  // Turning panel view off shows the spread whole at once.
  useEffect(() => {
    if (!panelView) setView(RESET_VIEW);
  }, [panelView]);

  // Wheel (not passive: it may keep the page from scrolling).
  const lastWheelTurn = useRef(0);
  useEffect(() => {
    const el = viewport.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      const l = live.current;
      if (l.vertical) {
        anchored.current = false;
        if (e.ctrlKey) {
          e.preventDefault();
          setVzoom((z) => Math.min(5, Math.max(0.3, e.deltaY < 0 ? z * 1.1 : z / 1.1)));
        }
        return;
      }
      const r = el.getBoundingClientRect();
      if (e.ctrlKey) {
        e.preventDefault();
        setView((v) => zoomAbout(v, Math.exp(-0.0022 * e.deltaY), e.clientX - r.left, e.clientY - r.top));
        return;
      }
      if (l.view.scale > 1 && !l.panelView) {
        e.preventDefault();
        setView((v) => ({ ...v, x: v.x - e.deltaX, y: v.y - e.deltaY, animate: false }));
        return;
      }
      const turn = (forward: boolean) => {
        const now = performance.now();
        if (now - lastWheelTurn.current < WHEEL_TURN_MS) return;
        lastWheelTurn.current = now;
        if (forward) next();
        else prev();
      };
      if (el.scrollHeight - el.clientHeight > 2 && !l.panelView) {
        if (e.deltaY > 0 && el.scrollTop + el.clientHeight >= el.scrollHeight - 2) turn(true);
        else if (e.deltaY < 0 && el.scrollTop <= 2) turn(false);
        return;
      }
      e.preventDefault();
      const d = e.deltaY !== 0 ? e.deltaY : e.deltaX;
      if (d !== 0) turn(d > 0);
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [vertical, count, next, prev]);

  // Pointer: click zones, drag to pan, pinch, the right-button loupe and the page menu.
  const gesture = useRef({
    pointers: new Map<number, { x: number; y: number }>(),
    start: null as null | { x: number; y: number; view: ViewState },
    pinch: null as null | { dist: number; mid: { x: number; y: number }; view: ViewState },
    moved: false,
    barTimer: undefined as ReturnType<typeof setTimeout> | undefined,
    rightDown: false,
    loupeTimer: undefined as ReturnType<typeof setTimeout> | undefined,
    loupeUsed: false,
    pendingMenu: null as null | { x: number; y: number },
  });

  const pageAt = (x: number, y: number): number => {
    const hit = document.elementsFromPoint(x, y).find((el) => el instanceof HTMLElement && el.dataset.page !== undefined) as HTMLElement | undefined;
    if (hit) return Number(hit.dataset.page);
    const l = live.current;
    return l.vertical ? l.loc.page : l.spreads[l.at]?.[0]?.page ?? l.loc.page;
  };

  const showMenu = useCallback((x: number, y: number) => {
    const page = pageAt(x, y);
    const fail = (e: unknown) => showToast(t('comic.actionFailed', { error: String(e) }), 'error');
    const items: MenuEntry[] = [
      {
        label: t('comic.savePage'), icon: 'download', onSelect: () => {
          const { file, ext } = saveName(names[page], page);
          saveDialog({ defaultPath: file, filters: [{ name: t('comic.imageFilter'), extensions: [ext] }] })
            .then((path) => (path ? comicApi.savePage(bookId, page, path).then(() => showToast(t('comic.saved'), 'success')) : undefined))
            .catch(fail);
        },
      },
      { label: t('comic.copyPage'), icon: 'check', onSelect: () => void comicApi.copyPage(bookId, page).then(() => showToast(t('comic.copied'), 'success'), fail) },
      { label: t('comic.setCover'), icon: 'book', onSelect: () => void comicApi.setCover(bookId, page).then(() => showToast(t('comic.coverSet'), 'success'), fail) },
      'separator',
      { label: t(live.current.opts.panelView ? 'comic.panelViewOff' : 'comic.panelViewOn'), icon: 'grid', onSelect: togglePanels },
      { label: t('comic.jump'), icon: 'chevron-right', onSelect: openJump },
    ];
    openContextMenu({ clientX: x, clientY: y, preventDefault: () => {} } as MouseEvent, items);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bookId, names, openJump, togglePanels]);

  const onPointerDown = (e: React.PointerEvent) => {
    const g = gesture.current;
    pointer.current = { x: e.clientX, y: e.clientY };
    if (e.button === 2) {
      g.rightDown = true;
      g.loupeUsed = false;
      clearTimeout(g.loupeTimer);
      g.loupeTimer = setTimeout(() => {
        g.loupeUsed = true;
        setLoupe({ x: pointer.current.x, y: pointer.current.y });
      }, LOUPE_HOLD_MS);
      return;
    }
    if (e.button !== 0) return;
    g.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    g.moved = false;
    if (g.pointers.size === 2) {
      const [a, b] = [...g.pointers.values()];
      g.pinch = { dist: Math.hypot(a.x - b.x, a.y - b.y), mid: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 }, view: live.current.view };
      g.moved = true;
    } else g.start = { x: e.clientX, y: e.clientY, view: live.current.view };
  };

  const onPointerMove = (e: React.PointerEvent) => {
    const g = gesture.current;
    pointer.current = { x: e.clientX, y: e.clientY };
    if (loupe) setLoupe({ x: e.clientX, y: e.clientY });
    if (!g.pointers.has(e.pointerId)) return;
    g.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    const r = viewport.current!.getBoundingClientRect();
    if (g.pinch && g.pointers.size >= 2) {
      const [a, b] = [...g.pointers.values()];
      const dist = Math.hypot(a.x - b.x, a.y - b.y);
      if (g.pinch.dist > 0) setView(zoomAbout(g.pinch.view, dist / g.pinch.dist, g.pinch.mid.x - r.left, g.pinch.mid.y - r.top));
      return;
    }
    if (!g.start || live.current.vertical) return;
    const dx = e.clientX - g.start.x;
    const dy = e.clientY - g.start.y;
    if (!g.moved && Math.abs(dx) + Math.abs(dy) > 5 && g.start.view.scale > 1) {
      g.moved = true;
      viewport.current?.setPointerCapture?.(e.pointerId);
    }
    if (g.moved) setView({ ...g.start.view, x: g.start.view.x + dx, y: g.start.view.y + dy, animate: false });
  };

  const onPointerUp = (e: React.PointerEvent) => {
    const g = gesture.current;
    if (e.button === 2) {
      clearTimeout(g.loupeTimer);
      g.rightDown = false;
      if (g.loupeUsed) setLoupe(null);
      else if (g.pendingMenu) showMenu(g.pendingMenu.x, g.pendingMenu.y);
      g.pendingMenu = null;
      // A menu event that follows the release of a loupe hold opens nothing.
      setTimeout(() => (g.loupeUsed = false), 60);
      return;
    }
    g.pointers.delete(e.pointerId);
    if (g.pointers.size < 2) g.pinch = null;
    if (g.pointers.size === 0) g.start = null;
  };

  const onContextMenu = (e: React.MouseEvent) => {
    e.preventDefault();
    const g = gesture.current;
    if (g.rightDown) g.pendingMenu = { x: e.clientX, y: e.clientY };
    else if (!g.loupeUsed) showMenu(e.clientX, e.clientY);
  };

  const onClick = (e: React.MouseEvent) => {
    const g = gesture.current;
    if (g.moved) {
      g.moved = false;
      return;
    }
    if (live.current.vertical) {
      callbacks.current.onToggleBars();
      return;
    }
    const r = viewport.current!.getBoundingClientRect();
    const f = (e.clientX - r.left) / Math.max(1, r.width);
    if (f > 0.3 && f < 0.7) {
      clearTimeout(g.barTimer);
      g.barTimer = setTimeout(() => callbacks.current.onToggleBars(), BAR_TOGGLE_MS);
    } else if (f >= 0.7) {
      if (live.current.rtl) prev();
      else next();
    } else if (live.current.rtl) next();
    else prev();
  };

  const onDoubleClick = (e: React.MouseEvent) => {
    const g = gesture.current;
    clearTimeout(g.barTimer);
    const l = live.current;
    if (l.vertical) return;
    const r = viewport.current!.getBoundingClientRect();
    if (l.view.scale > 1.001) {
      if (l.panelView && l.panels && l.panels[l.panelAt]) {
        setView(zoomToPanel(l.panels[l.panelAt], r.width, r.height, 0, 0));
      } else setView({ ...RESET_VIEW, animate: true });
      return;
    }
    const f = (e.clientX - r.left) / Math.max(1, r.width);
    if (f > 0.3 && f < 0.7) setView(zoomAbout(l.view, 2, e.clientX - r.left, e.clientY - r.top, true));
  };

  useEffect(() => () => {
    clearTimeout(gesture.current.barTimer);
    clearTimeout(gesture.current.loupeTimer);
  }, []);

  // Vertical: the current page follows the scrolling, once per frame.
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

  // Auto-scroll in the column.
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
  }, [vertical, autoScroll, speed]);
  useEffect(() => {
    if (!vertical) setAutoScroll(false);
  }, [vertical]);

  const filter = imageFilter(opts, bookId);
  const dpr = typeof window !== 'undefined' ? window.devicePixelRatio || 1 : 1;
  const srcOf = (page: number, crop: [number, number, number, number], inSpread: number) => {
    if (!opts.upscale) return { src: pageUrl(bookId, page), hq: false };
    const width = upscaleWidth({
      natural: sizes.current.get(page), crop, view: viewSize, dpr, fit: opts.fit, itemsInSpread: inSpread, vertical, verticalZoom: vzoom,
    });
    return width ? { src: hqPageUrl(bookId, page, width), hq: true } : { src: pageUrl(bookId, page), hq: false };
  };

  if (count === 0) {
    return <div className="cx-empty" data-testid="reader-viewport"><p>{tr('reader.noPages')}</p></div>;
  }

  const sharpen = opts.sharpness > 0.01 ? (
    <svg className="cx-defs" width="0" height="0" aria-hidden="true">
      <filter id={sharpenId(bookId)} colorInterpolationFilters="sRGB">
        <feConvolveMatrix order="3" kernelMatrix={sharpenKernel(opts.sharpness)} preserveAlpha="true" />
      </filter>
    </svg>
  ) : null;

  const zoomed = view.scale > 1.001;
  const chips = barsVisible ? (
    <div className="cx-chips">
      {!vertical ? (
        <button type="button" className={`cx-chip${panelView ? ' on' : ''}`} onClick={togglePanels} aria-pressed={panelView}>
          {tr('comic.panelView')} <span className="cx-chip-key">(P)</span>
          {panelView && panels && panels.length > 0 ? <span className="cx-chip-count">{Math.min(panelAt, panels.length - 1) + 1} / {panels.length}</span> : null}
        </button>
      ) : null}
      {!vertical && zoomed && !panelView ? (
        <button type="button" className="cx-chip" onClick={() => setView({ ...RESET_VIEW, animate: true })}>
          {tr('comic.zoomReset', { zoom: `${Math.round(view.scale * 100)}%` })}
        </button>
      ) : null}
      {vertical ? (
        <>
          <button type="button" className={`cx-chip${autoScroll ? ' on' : ''}`} aria-pressed={autoScroll} onClick={() => setAutoScroll((a) => !a)}>
            {tr(autoScroll ? 'reader.autoScrollStop' : 'reader.autoScroll')}
          </button>
          <label className="cx-chip cx-speed">
            <span>{tr('reader.speed')}</span>
            <input type="range" min={20} max={400} step={10} value={speed} aria-label={tr('reader.speed')}
              onChange={(e) => {
                const v = Number(e.target.value);
                setSpeed(v);
                saveSpeed(v);
              }} />
            <output>{speed}</output>
          </label>
        </>
      ) : null}
    </div>
  ) : null;

  const marked = new Set(vertical ? [loc.page] : spread.map((i) => i.page));
  const thumbs = barsVisible ? (
    <Thumbnails bookId={bookId} count={count} rtl={rtl} marked={marked} current={vertical ? loc.page : spread[0]?.page ?? 0}
      onPick={(p) => goPage(p)} />
  ) : null;

  if (vertical) {
    const current = loc.page;
    return (
      <div className="cx-root is-vertical">
        {sharpen}
        <div className="cx-vertical" ref={viewport} data-testid="reader-viewport" onScroll={onScroll} onClick={onClick}
          onContextMenu={onContextMenu} onPointerDown={(e) => {
            anchored.current = false;
            pressed.current = true;
            onPointerDown(e);
          }} onPointerUp={(e) => {
            pressed.current = false;
            onPointerUp(e);
          }} onPointerCancel={() => (pressed.current = false)} onPointerMove={onPointerMove}>
          <div className="cx-column" style={{ width: `min(100%, ${Math.round(860 * vzoom)}px)`, gap: `${opts.gap}px` }}>
            {Array.from({ length: count }, (_, p) => {
              const size = sizes.current.get(p);
              if (size && Math.abs(p - current) > FAR_PAGES) {
                return <div key={p} data-page={p} className="cx-vpage cx-placeholder" style={{ aspectRatio: `${size.width} / ${size.height}` }} />;
              }
              const { src, hq } = srcOf(p, [0, 0, 0, 0], 1);
              return (
                <img key={p} data-page={p} className="cx-vpage" src={src} alt={tr('reader.pageN', { n: p + 1 })} loading="lazy" draggable={false}
                  style={{ filter: filter || undefined, minHeight: size ? undefined : '70vh', aspectRatio: size ? `${size.width} / ${size.height}` : undefined }}
                  onLoad={(e) => !hq && learnSize(p, e.currentTarget.naturalWidth, e.currentTarget.naturalHeight)} />
              );
            })}
          </div>
        </div>
        {chips}
        {thumbs}
        {loupe ? <Loupe state={loupe} filter={filter} /> : null}
      </div>
    );
  }

  const transform = view.scale !== 1 || view.x !== 0 || view.y !== 0 ? `translate(${view.x}px, ${view.y}px) scale(${view.scale})` : undefined;
  return (
    <div className={`cx-root is-paged${panelView ? ' is-panels' : ''}`}
      data-panel={panelView && panels && panels.length > 0 ? `${Math.min(panelAt, panels.length - 1) + 1} / ${panels.length}` : undefined}>
      {sharpen}
      <div className={`cx-view fit-${opts.fit}${zoomed ? ' is-zoomed' : ''}`} ref={viewport} data-testid="reader-viewport"
        onClick={onClick} onDoubleClick={onDoubleClick} onContextMenu={onContextMenu}
        onPointerDown={onPointerDown} onPointerMove={onPointerMove} onPointerUp={onPointerUp} onPointerCancel={onPointerUp}>
        <div className="cx-spread" data-spread={spreadKey}
          style={{ width: layout.width, height: layout.height, transform, transition: view.animate ? 'transform 0.25s ease' : 'none' } as CSSProperties}>
          {layout.items.map((placed) => {
            const [l, tp, r, b] = placed.crop;
            const fullW = placed.w / Math.max(0.0001, 1 - l - r);
            const fullH = placed.h / Math.max(0.0001, 1 - tp - b);
            const { src, hq } = srcOf(placed.item.page, placed.crop, layout.items.length);
            return (
              <div key={itemKey(placed.item)} className="cx-item" data-page={placed.item.page} data-half={placed.item.half}
                style={{ left: placed.x, top: placed.y, width: placed.w, height: placed.h }}>
                <img src={src} alt={tr('reader.pageN', { n: placed.item.page + 1 })} decoding="sync" draggable={false}
                  style={{ width: fullW, height: fullH, left: -l * fullW, top: -tp * fullH, filter: filter || undefined }}
                  onLoad={(e) => !hq && learnSize(placed.item.page, e.currentTarget.naturalWidth, e.currentTarget.naturalHeight)} />
              </div>
            );
          })}
        </div>
      </div>
      {chips}
      {thumbs}
      {loupe ? <Loupe state={loupe} filter={filter} /> : null}
    </div>
  );
}

