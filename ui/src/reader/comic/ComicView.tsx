// The comic reading surface inside the reader frame: pages one or two at a time in either reading
// direction, or one scrolling column; split wide scans, zoom and pan, panel by panel reading,
// margin cropping, image adjustments, the page menu, the jump dialog and the thumbnail strip.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type Dispatch, type SetStateAction } from 'react';
import { pageUrl } from '../../api/content';
import { openDialog } from '../../controls/dialogs';
import { showToast } from '../../controls/toasts';
import { t, useT } from '../../i18n';
import type { ViewProps } from '../text/TextView';
import { hqPageUrl } from '../../comic/api';
import {
  RESET_VIEW, imageFilter, itemKey, parseComicPosition, sharpenId, sharpenKernel, upscaleWidth, type PlacedItem, type Rect, type Size,
  type ViewState,
} from './layout';
import { saveSpeed } from './options';
import { openPageMenu } from './pageMenu';
import { JumpDialog, Loupe, Thumbnails } from './parts';
import { useComicGestures } from './useComicGestures';
import { useComicKeys } from './useComicKeys';
import { useComicHandle, useComicNavigation, type ComicCallbacks, type ComicLive, type ComicLoc } from './useComicNavigation';
import { useComicOptions } from './useComicOptions';
import { useComicSpreads } from './useComicSpreads';
import { usePageLoading } from './usePageLoading';
import { usePanelView } from './usePanelView';
import './comic.css';

interface OpenedComic {
  pageCount?: number;
  pageNames?: string[];
}

const FAR_PAGES = 12;
// Pages around the first one wait for it while it loads, but no longer than this.
const FIRST_PAGE_WAIT_MS = 1500;

// The reader frame re-renders on every location report; the view's own props stay the same then.
export const ComicView = memo(ComicViewImpl);

function ComicViewImpl(props: ViewProps) {
  const { opened, initialPosition, onLocation, onToc, onToggleBars, registerHandle, barsVisible } = props;
  const tr = useT();
  const bookId = opened.book.id;
  const comic = opened as unknown as OpenedComic;
  const count = Math.max(0, Number(comic.pageCount ?? 0) || 0);
  const names = Array.isArray(comic.pageNames) ? comic.pageNames : [];

  const { opts, change } = useComicOptions(bookId);
  const start = useMemo(() => parseComicPosition(initialPosition, count), [initialPosition, count]);
  const [loc, setLoc] = useState<ComicLoc>(start);
  const [view, setView] = useState<ViewState>(RESET_VIEW);
  const [viewSize, setViewSize] = useState<Size>({ width: 0, height: 0 });
  const [vzoom, setVzoom] = useState(1);
  const viewport = useRef<HTMLDivElement>(null);
  // Until the first picture has loaded, neighbours and thumbnails would share the network and the
  // decoders with it.
  const [settled, setSettled] = useState(false);
  const settle = useCallback(() => setSettled(true), []);
  useEffect(() => {
    if (settled) return;
    const timer = setTimeout(settle, FIRST_PAGE_WAIT_MS);
    return () => clearTimeout(timer);
  }, [settled, settle]);
  const callbacks = useRef<ComicCallbacks>({ onLocation, onToggleBars, onRequestNextBook: props.onRequestNextBook });
  callbacks.current = { onLocation, onToggleBars, onRequestNextBook: props.onRequestNextBook };

  const vertical = opts.direction === 'vertical';
  const rtl = opts.direction === 'rtl';
  const panelView = opts.panelView && !vertical;

  useLayoutEffect(() => {
    const el = viewport.current;
    if (!el) return;
    const measure = () => setViewSize({ width: el.clientWidth, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [vertical, count]);

  const { sizes, analyses, bump, spreads, at, spread, spreadKey, layout } = useComicSpreads(count, opts, loc, viewSize);
  const { panels, panelAt, setPanelAt, arrival } = usePanelView({ panelView, spread, spreadKey, layout, rtl, sizes, analyses, viewport, setView });

  const live = useRef<ComicLive>(null as unknown as ComicLive);
  live.current = { spreads, at, view, panels, panelAt, vertical, rtl, panelView, count, loc, opts, vzoom };

  const nav = useComicNavigation({ live, viewport, callbacks, setLoc, arrival, setPanelAt, setView, spreadKey, vertical, rtl });
  const { anchored, goPage, scrollToPage, next, prev } = nav;

  const learnSize = useCallback((page: number, width: number, height: number) => {
    if (!(width > 0 && height > 0)) return;
    settle();
    const had = sizes.current.get(page);
    if (had && had.width === width && had.height === height) return;
    sizes.current.set(page, { width, height });
    bump();
    if (live.current.vertical && anchored.current) requestAnimationFrame(() => scrollToPage(live.current.loc.page));
  }, [bump, anchored, scrollToPage, settle]);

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

  const showMenu = useCallback(
    (x: number, y: number) => openPageMenu(x, y, live.current, { bookId, names, togglePanels, openJump }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [bookId, names, openJump, togglePanels],
  );
  const gestures = useComicGestures({ live, viewport, callbacks, anchored, next, prev, setView, setVzoom, showMenu, vertical, count });
  const { loupe } = gestures;
  const onKey = useComicKeys({
    live, viewport, anchored, pointer: gestures.pointer, change, next, prev, first: nav.first, last: nav.last, openJump, resetZoom,
    toggleCrop, togglePanels, setView, setVzoom, setAutoScroll: nav.setAutoScroll, setLoupe: gestures.setLoupe,
  });
  useComicHandle({ live, callbacks, nav, onKey, registerHandle, onToc, spread, page: loc.page, vertical, count });
  usePageLoading({ bookId, count, spreads, at, vertical, settled, crop: opts.crop, panelView: opts.panelView, sizes, analyses, bump, learnSize });

  const filter = imageFilter(opts, bookId);
  const dpr = typeof window !== 'undefined' ? window.devicePixelRatio || 1 : 1;
  const srcOf: SourceOf = (page, crop, inSpread) => {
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
    <ComicChips vertical={vertical} panelView={panelView} panels={panels} panelAt={panelAt} zoomed={zoomed} scale={view.scale}
      autoScroll={nav.autoScroll} speed={nav.speed} togglePanels={togglePanels} setView={setView} setAutoScroll={nav.setAutoScroll}
      setSpeed={nav.setSpeed} />
  ) : null;

  const marked = new Set(vertical ? [loc.page] : spread.map((i) => i.page));
  const thumbs = barsVisible ? (
    <Thumbnails bookId={bookId} count={count} rtl={rtl} marked={marked} current={vertical ? loc.page : spread[0]?.page ?? 0}
      pictures={settled} onPick={(p) => goPage(p)} />
  ) : null;
  const pageAlt = (page: number) => tr('reader.pageN', { n: page + 1 });
  const { onClick, onContextMenu, onPointerDown, onPointerMove, onPointerUp } = gestures;

  if (vertical) {
    const pressed = nav.pressed;
    return (
      <div className="cx-root is-vertical">
        {sharpen}
        <div className="cx-vertical" ref={viewport} data-testid="reader-viewport" onScroll={nav.onScroll} onClick={onClick}
          onContextMenu={onContextMenu} onPointerDown={(e) => {
            anchored.current = false;
            pressed.current = true;
            onPointerDown(e);
          }} onPointerUp={(e) => {
            pressed.current = false;
            onPointerUp(e);
          }} onPointerCancel={() => (pressed.current = false)} onPointerMove={onPointerMove}>
          <div className="cx-column" style={{ width: `min(100%, ${Math.round(860 * vzoom)}px)`, gap: `${opts.gap}px` }}>
            {columnPages(count, loc.page, sizes.current, srcOf, filter, pageAlt, learnSize, settle)}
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
        onClick={onClick} onDoubleClick={gestures.onDoubleClick} onContextMenu={onContextMenu}
        onPointerDown={onPointerDown} onPointerMove={onPointerMove} onPointerUp={onPointerUp} onPointerCancel={onPointerUp}>
        <div className="cx-spread" data-spread={spreadKey}
          style={{ width: layout.width, height: layout.height, transform, transition: view.animate ? 'transform 0.25s ease' : 'none' } as CSSProperties}>
          {spreadItems(layout.items, srcOf, filter, pageAlt, learnSize, settle)}
        </div>
      </div>
      {chips}
      {thumbs}
      {loupe ? <Loupe state={loupe} filter={filter} /> : null}
    </div>
  );
}

type SourceOf = (page: number, crop: [number, number, number, number], inSpread: number) => { src: string; hq: boolean };
type LearnSize = (page: number, width: number, height: number) => void;

/** The column's pages: far ones of known size as placeholders, the rest as lazily loaded images. */
function columnPages(
  count: number, current: number, sizes: Map<number, Size>, srcOf: SourceOf, filter: string, alt: (page: number) => string, learnSize: LearnSize,
  settle: () => void,
) {
  return Array.from({ length: count }, (_, p) => {
    const size = sizes.get(p);
    if (size && Math.abs(p - current) > FAR_PAGES) {
      return <div key={p} data-page={p} className="cx-vpage cx-placeholder" style={{ aspectRatio: `${size.width} / ${size.height}` }} />;
    }
    const { src, hq } = srcOf(p, [0, 0, 0, 0], 1);
    return (
      <img key={p} data-page={p} className="cx-vpage" src={src} alt={alt(p)} loading="lazy" draggable={false}
        style={{ filter: filter || undefined, minHeight: size ? undefined : '70vh', aspectRatio: size ? `${size.width} / ${size.height}` : undefined }}
        onLoad={(e) => (hq ? settle() : learnSize(p, e.currentTarget.naturalWidth, e.currentTarget.naturalHeight))} onError={settle} />
    );
  });
}

/** The spread's placed pages, each image cut to its crop. */
function spreadItems(
  placedItems: PlacedItem[], srcOf: SourceOf, filter: string, alt: (page: number) => string, learnSize: LearnSize, settle: () => void,
) {
  return placedItems.map((placed) => {
    const [l, tp, r, b] = placed.crop;
    const fullW = placed.w / Math.max(0.0001, 1 - l - r);
    const fullH = placed.h / Math.max(0.0001, 1 - tp - b);
    const { src, hq } = srcOf(placed.item.page, placed.crop, placedItems.length);
    return (
      <div key={itemKey(placed.item)} className="cx-item" data-page={placed.item.page} data-half={placed.item.half}
        style={{ left: placed.x, top: placed.y, width: placed.w, height: placed.h }}>
        <img src={src} alt={alt(placed.item.page)} decoding="sync" draggable={false}
          style={{ width: fullW, height: fullH, left: -l * fullW, top: -tp * fullH, filter: filter || undefined }}
          onLoad={(e) => (hq ? settle() : learnSize(placed.item.page, e.currentTarget.naturalWidth, e.currentTarget.naturalHeight))}
          onError={settle} />
      </div>
    );
  });
}

interface ChipsProps {
  vertical: boolean;
  panelView: boolean;
  panels: Rect[] | null;
  panelAt: number;
  zoomed: boolean;
  scale: number;
  autoScroll: boolean;
  speed: number;
  togglePanels: () => void;
  setView: (v: ViewState) => void;
  setAutoScroll: Dispatch<SetStateAction<boolean>>;
  setSpeed: (v: number) => void;
}

/** The chips over the page while the bars show: panel view, the zoom reset, auto-scroll and its speed. */
function ComicChips({ vertical, panelView, panels, panelAt, zoomed, scale, autoScroll, speed, togglePanels, setView, setAutoScroll, setSpeed }: ChipsProps) {
  const tr = useT();
  return (
    <div className="cx-chips">
      {!vertical ? (
        <button type="button" className={`cx-chip${panelView ? ' on' : ''}`} onClick={togglePanels} aria-pressed={panelView}>
          {tr('comic.panelView')} <span className="cx-chip-key">(P)</span>
          {panelView && panels && panels.length > 0 ? <span className="cx-chip-count">{Math.min(panelAt, panels.length - 1) + 1} / {panels.length}</span> : null}
        </button>
      ) : null}
      {!vertical && zoomed && !panelView ? (
        <button type="button" className="cx-chip" onClick={() => setView({ ...RESET_VIEW, animate: true })}>
          {tr('comic.zoomReset', { zoom: `${Math.round(scale * 100)}%` })}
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
  );
}
