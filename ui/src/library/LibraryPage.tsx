// The library page: every book of the current category, search and scope as a virtual grid of
// covers or a list of rows, with selection, the book menus and the selection bar.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type DragEvent, type KeyboardEvent,
  type MouseEvent as ReactMouseEvent, type ReactNode } from 'react';
import { flushSync } from 'react-dom';
import { libraryApi } from './api';
import { openContextMenu } from '../controls/contextMenu';
import { Button, EmptyState, IconButton, Slider } from '../controls/controls';
import { Icon } from '../controls/icons';
import { PathText } from '../controls/PathText';
import { useT } from '../i18n';
import { nav, useAppState } from '../stores/appState';
import { updateUiSettings, useUiSettings } from '../stores/settings';
import { createStore, type Store } from '../stores/store';
import { useSearchDraft } from '../frame/TitleBar';
import { actions, openBookMenu } from './actions';
import { addFilesFlow, addFolderFlow } from './flows';
import { CoverScope } from './BookCover';
import { GridCard, ListRow } from './LibraryItems';
import {
  FILTERS, SORTS, SORT_LABELS, anchorTop, buildListQuery, clickSelects, defaultOrder, folderName, geometry, hasScope, initialSort,
  latestOnly, patchKeepsList, pruneSelection, rangeSelection, rowsInView, scrollAnchor, drawnRows, toggleSelection, windowKey,
  windowRowCount,
  GAP, ROW_GAP, SIDE, type BookPatch, type Geometry, type Order, type ScrollAnchor, type Sort,
} from './logic';
import { BookList } from './bookList';
import { SelectionBar } from './SelectionBar';
import { clearScope, clearSelection, coversWaitForRest, onBookPatch, selection, setSelection, useLibraryScope, useSelection } from './store';
import type { BookListItem } from './types';
import { useLibraryKeys } from './useLibraryKeys';
import { useMarquee } from './useMarquee';

export const BOOKS_MIME = 'application/x-orvel-books';

interface Collection {
  id: number;
  name: string;
  smart?: unknown;
}

function useCollection(id: number | null, version: number) {
  const [c, setC] = useState<Collection | null>(null);
  useEffect(() => {
    if (id === null) {
      setC(null);
      return;
    }
    let live = true;
    libraryApi.collections<Collection[]>().then(
      (list) => live && setC((Array.isArray(list) ? list : []).find((x) => x.id === id) ?? null),
      () => live && setC(null),
    );
    return () => {
      live = false;
    };
  }, [id, version]);
  return c;
}

function SearchBox({ focusSignal, trashMode }: { focusSignal: number; trashMode: boolean }) {
  const t = useT();
  const { text, change, input, onKeyDown } = useSearchDraft({ openLibrary: false, blurOnEscape: false });
  const placeholder = t(trashMode ? 'lib.trashSearch' : 'library.searchPlaceholder');
  useEffect(() => {
    if (focusSignal > 0) {
      input.current?.focus();
      input.current?.select();
    }
  }, [focusSignal, input]);
  return (
    <div className="lib-search">
      <Icon name="search" size={15} />
      <input ref={input} type="search" value={text} placeholder={placeholder}
        aria-label={placeholder} spellCheck={false} data-library-search
        onChange={(e) => change(e.target.value)} onKeyDown={onKeyDown} />
      {text ? <IconButton icon="x" size={14} label={t('library.clearSearch')} onClick={() => change('')} /> : null}
    </div>
  );
}

function SortButton({ sort, onSort }: { sort: Sort; onSort: (s: Sort) => void }) {
  const t = useT();
  return (
    <button type="button" className="btn btn-ghost lib-sort" aria-haspopup="menu"
      onClick={(e) => {
        const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
        openContextMenu({ preventDefault() {}, clientX: r.left, clientY: r.bottom + 4 } as unknown as MouseEvent,
          SORTS.map((s) => ({ label: t(SORT_LABELS[s]), icon: s === sort ? 'check' : undefined, onSelect: () => onSort(s) })));
      }}>
      <Icon name="sort" size={16} />
      <span>{t(SORT_LABELS[sort])}</span>
      <Icon name="chevron-down" size={14} />
    </button>
  );
}

function Skeleton() {
  return (
    <div className="lib-skeleton" aria-busy="true">
      {Array.from({ length: 18 }, (_, i) => <div key={i} className="skeleton-cover" />)}
    </div>
  );
}

interface GridWindowProps {
  items: BookList;
  top: Store<number>;
  height: number;
  geo: Geometry;
  view: 'grid' | 'list';
  focus: number;
  selected: ReadonlySet<string>;
  trashMode: boolean;
  onActivate: (e: ReactMouseEvent, book: BookListItem, index: number) => void;
  onMenu: (e: ReactMouseEvent, book: BookListItem) => void;
  onToggle: (e: ReactMouseEvent, book: BookListItem, index: number) => void;
  onKey: (e: KeyboardEvent, index: number) => void;
  onDragStart: (e: DragEvent, book: BookListItem) => void;
}

/** The drawn rows of the grid or list; a scroll draws them again, not the page. */
const GridWindow = memo(function GridWindow({ items, top, height, geo, view, focus, selected, trashMode, ...handlers }: GridWindowProps) {
  const scrollTop = top.use();
  const Item = view === 'grid' ? GridCard : ListRow;
  // In a fast scroll only the rows in view are drawn at each step; the rest of the window follows
  // once the view moves slowly again or comes to rest.
  const [restTop, setRestTop] = useState(-1);
  const drawn = useRef<{ top: number; rows: readonly number[]; items: BookList; geo: Geometry; height: number }>(
    { top: scrollTop, rows: [], items, geo, height });
  const last = drawn.current;
  const sameLayout = last.items === items && last.geo === geo && last.height === height;
  // The first screen of a page just opened is the rows in view alone, drawn sooner; the rest of
  // the window follows as after a fast scroll.
  const opening = useRef(true);
  const inView = rowsInView(scrollTop, height, geo.rowHeight, geo.rows);
  const { rows: rowList, whole } = opening.current && inView.last > inView.first
    ? { rows: Array.from({ length: inView.last - inView.first }, (_, k) => inView.first + k), whole: false }
    : restTop === scrollTop || !sameLayout
      ? drawnRows(scrollTop, scrollTop, [], height, geo.rowHeight, geo.rows)
      : drawnRows(scrollTop, last.top, last.rows, height, geo.rowHeight, geo.rows);
  useLayoutEffect(() => {
    if (rowList.length > 0) opening.current = false;
    drawn.current = { top: scrollTop, rows: rowList, items, geo, height };
    if (whole) return;
    const timer = setTimeout(() => setRestTop(scrollTop), 100);
    return () => clearTimeout(timer);
  });
  // Cards keep their elements while the view scrolls: a book coming into view takes the slot of
  // one gone out of it, so scrolling changes the cards' contents rather than making or moving
  // elements. The elements stay in slot order, each placed by a transform, which moves it without
  // laying out the others. The focused card keeps an element of its own, so that the keyboard
  // focus stays with its book.
  const slots = geo.columns * windowRowCount(height, geo.rowHeight);
  const stepX = view === 'grid' ? geo.columnWidth + GAP : 0;
  const indexes = rowList.flatMap((r) => Array.from({ length: geo.columns }, (_, c) => r * geo.columns + c)).filter((i) => i < items.length);
  const cells = indexes.map((index) => {
    const b = items.get(index)!;
    return [index % slots, (
      <Item key={index === focus ? `f${b.id}` : `s${index % slots}`} book={b} index={index}
        x={(index % geo.columns) * stepX} y={Math.floor(index / geo.columns) * geo.rowHeight}
        selected={selected.has(b.id)} focused={index === focus} trashMode={trashMode} />
    )] as const;
  }).sort((a, b) => a[0] - b[0]).map((c) => c[1]);
  // One set of handlers for all the drawn items; each finds its item by the element's index.
  const h = useRef(handlers);
  h.current = handlers;
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const on = useMemo(() => {
    const hit = (e: { target: EventTarget; currentTarget: EventTarget }) => {
      const el = (e.target as Element).closest?.<HTMLElement>('[data-library-item]');
      if (!el || !(e.currentTarget as Element).contains(el)) return null;
      const index = Number(el.dataset.index);
      const book = itemsRef.current.get(index);
      return book ? { index, book, action: (e.target as Element).closest<HTMLElement>('[data-item-action]')?.dataset.itemAction } : null;
    };
    return {
      onClick(e: ReactMouseEvent) {
        const x = hit(e);
        if (!x) return;
        if (x.action === 'toggle') {
          e.stopPropagation();
          h.current.onToggle(e, x.book, x.index);
        } else if (x.action === 'favorite') {
          e.stopPropagation();
          void actions.favorite(x.book);
        } else h.current.onActivate(e, x.book, x.index);
      },
      onContextMenu(e: ReactMouseEvent) {
        const x = hit(e);
        if (x) h.current.onMenu(e, x.book);
      },
      onKeyDown(e: KeyboardEvent) {
        const x = hit(e);
        if (x) h.current.onKey(e, x.index);
      },
      onDragStart(e: DragEvent) {
        const x = hit(e);
        if (x) h.current.onDragStart(e, x.book);
      },
    };
  }, []);
  return (
    <div className="lib-window" {...on} style={{
      left: SIDE, right: SIDE,
      '--lib-cw': `${geo.columnWidth}px`,
      '--lib-ch': `${view === 'grid' ? geo.rowHeight - ROW_GAP : geo.rowHeight}px`,
    } as CSSProperties}>
      <CoverScope>{cells}</CoverScope>
    </div>
  );
});

export interface LibraryViewProps {
  /** The trash screen of the privacy area shows the same view in trash mode. */
  trashMode?: boolean;
  /** What the trash page puts in the header in place of adding files. */
  headActions?: ReactNode;
}

export function LibraryPage({ trashMode = false, headActions }: LibraryViewProps) {
  const t = useT();
  const app = useAppState();
  const settings = useUiSettings();
  const scope = useLibraryScope();
  const sel = useSelection();
  const filter = trashMode ? 'trash' : app.filter;
  const [{ sort, order }, setSortState] = useState(() =>
    scope.series !== null ? { sort: 'title' as Sort, order: 'asc' as Order } : initialSort(settings.librarySort, settings.librarySortOrder));
  const [items, setItems] = useState<BookList | null>(null);
  const [focus, setFocus] = useState(0);
  const view: 'grid' | 'list' = settings.libraryView === 'list' ? 'list' : 'grid';
  const coverSize = Math.min(230, Math.max(110, Number(settings.coverSize) || 150));
  const collection = useCollection(scope.collectionId, app.libraryVersion);
  const latest = useRef(latestOnly());
  const scroller = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  // The scroll position the window of cards is drawn for; only the window follows it.
  const [scrollTopStore] = useState(() => createStore(0));
  // The book at the top of the view, and how far into its row the view starts.
  const anchor = useRef<ScrollAnchor>({ index: 0, within: 0 });

  // A series scope starts by title; the saved sort stays as it is.
  const seriesRef = useRef(scope.series);
  useEffect(() => {
    if (seriesRef.current === scope.series) return;
    seriesRef.current = scope.series;
    setSortState(scope.series !== null ? { sort: 'title', order: 'asc' }
      : initialSort(settings.librarySort, settings.librarySortOrder));
  }, [scope.series]);

  const inputsKey = JSON.stringify([app.query.trim(), filter, sort, order, scope]);
  // Whether the items shown are the whole list (not only its first screen), and for which inputs.
  const [complete, setComplete] = useState(true);
  const listedKey = useRef<string | null>(null);
  // Changes shown in place while a list is on its way; its answer may predate them.
  const inflight = useRef<[ReadonlySet<string>, BookPatch][] | null>(null);
  useEffect(() => {
    const current = latest.current.next();
    const key = inputsKey;
    const patches: [ReadonlySet<string>, BookPatch][] = [];
    inflight.current = patches;
    const patched = (list: BookList) => patches.reduce((all, [ids, patch]) => all.patched(ids, patch), list);
    // New inputs show their first screen while the rest comes (the view is back at the top for
    // them); a list asked for again keeps its place until the whole of it is in.
    // Both are drawn at once, not in a task of React's scheduler: it wakes by a MessageChannel,
    // whose messages WebKit hands over late while it passes a long answer on.
    const first = listedKey.current === key ? undefined : (head: BookList) => {
      if (!current()) return;
      listedKey.current = key;
      flushSync(() => {
        setComplete(false);
        setItems(patched(head));
      });
    };
    const done = (list: BookList) => {
      if (!current()) return;
      inflight.current = null;
      listedKey.current = key;
      flushSync(() => {
        setComplete(true);
        setItems(patched(list));
      });
    };
    libraryApi.listInSlices(buildListQuery(app.query, filter, sort, order, scope), first).then(
      (list) => done(list),
      () => done(BookList.empty),
    );
  }, [inputsKey, app.libraryVersion]);
  // A star set from a card shows at once; only a list that depends on it is asked for again.
  useEffect(() => onBookPatch((ids, patch) => {
    if (!patchKeepsList(filter, patch)) return false;
    inflight.current?.push([ids, patch]);
    setItems((cur) => (cur ? cur.patched(ids, patch) : cur));
    return true;
  }), [filter]);

  // New inputs: back to the top, focus on the first item, no selection.
  const firstInputs = useRef(true);
  useEffect(() => {
    if (firstInputs.current) {
      firstInputs.current = false;
      return;
    }
    scroller.current?.scrollTo({ top: 0 });
    anchor.current = { index: 0, within: 0 };
    scrollTopStore.set(0);
    setFocus(0);
    clearSelection();
  }, [inputsKey]);
  useEffect(() => () => clearSelection(), []);

  useEffect(() => {
    if (!items || !complete) return;
    setFocus((f) => Math.max(0, Math.min(items.length - 1, f)));
    // The ids of a long list are made only when a selection needs them.
    if (selection().ids.size > 0) setSelection(pruneSelection(selection(), items.ids));
  }, [items, complete]);

  const [scrollEl, setScrollEl] = useState<HTMLDivElement | null>(null);
  const scrollRef = useCallback((el: HTMLDivElement | null) => {
    scroller.current = el;
    setScrollEl(el);
  }, []);
  useLayoutEffect(() => {
    const el = scrollEl;
    if (!el) return;
    const measure = () => setSize({ width: el.clientWidth, height: el.clientHeight });
    measure();
    const obs = new ResizeObserver(measure);
    obs.observe(el);
    return () => obs.disconnect();
  }, [scrollEl]);

  const count = items?.length ?? 0;
  const selecting = sel.ids.size > 0;
  const geo = useMemo(() => geometry(size.width, count, view, coverSize, selecting), [size.width, count, view, coverSize, selecting]);

  // A new layout (grid or list, another width or cover size) scrolls back to the book at the top.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || size.width === 0) return;
    const top = anchorTop(anchor.current, geo);
    if (Math.abs(el.scrollTop - top) >= 1) el.scrollTop = top;
    scrollTopStore.set(el.scrollTop);
  }, [geo.columns, geo.rowHeight]);

  const lastKey = useRef('');
  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    anchor.current = scrollAnchor(el.scrollTop, geo);
    const key = windowKey(el.scrollTop, el.clientHeight, geo.rowHeight);
    if (key !== lastKey.current) {
      lastKey.current = key;
      coversWaitForRest();
      scrollTopStore.set(el.scrollTop);
    }
  }, [geo.columns, geo.rowHeight]);

  const setSort = (next: Sort) => {
    const o = defaultOrder(next);
    setSortState({ sort: next, order: o });
    updateUiSettings({ librarySort: next, librarySortOrder: o });
  };
  const flipOrder = () => {
    const o: Order = order === 'asc' ? 'desc' : 'asc';
    setSortState({ sort, order: o });
    updateUiSettings({ librarySort: sort, librarySortOrder: o });
  };

  const itemsRef = useRef(items);
  itemsRef.current = items;
  const listedIds = () => (itemsRef.current ?? BookList.empty).ids;

  const focusIndex = useCallback((i: number) => {
    setFocus(i);
    const el = scroller.current;
    if (el) {
      const row = Math.floor(i / geo.columns);
      const top = row * geo.rowHeight;
      if (top < el.scrollTop) el.scrollTop = top;
      else if (top + geo.rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = top + geo.rowHeight - el.clientHeight;
    }
    requestAnimationFrame(() => scroller.current?.querySelector<HTMLElement>(`[data-index="${i}"]`)?.focus());
  }, [geo.columns, geo.rowHeight]);

  const onToggle = useCallback((e: ReactMouseEvent | KeyboardEvent, book: BookListItem, index: number) => {
    setFocus(index);
    const cur = selection();
    setSelection(e.shiftKey ? rangeSelection(cur, listedIds(), book.id, true) : toggleSelection(cur, book.id));
  }, []);

  const onActivate = useCallback((e: ReactMouseEvent, book: BookListItem, index: number) => {
    const ctrl = e.ctrlKey || e.metaKey;
    setFocus(index);
    if (clickSelects({ ctrl, shift: e.shiftKey }, selection().ids.size > 0, !!book.deletedAt || trashMode)) {
      const cur = selection();
      setSelection(e.shiftKey ? rangeSelection(cur, listedIds(), book.id, ctrl) : toggleSelection(cur, book.id));
    } else {
      actions.open(book.id);
    }
  }, [trashMode]);

  const menuContext = { collectionId: collection && !collection.smart ? collection.id : null };
  const ctxRef = useRef(menuContext);
  ctxRef.current = menuContext;

  const onMenu = useCallback((e: ReactMouseEvent, book: BookListItem) => {
    const cur = selection();
    if (cur.ids.size > 1 && cur.ids.has(book.id)) {
      e.preventDefault();
      document.dispatchEvent(new CustomEvent('lx-selection-menu', { detail: { x: e.clientX, y: e.clientY } }));
    } else {
      openBookMenu(e, book, ctxRef.current);
    }
  }, []);

  const onDragStart = useCallback((e: DragEvent, book: BookListItem) => {
    const cur = selection();
    const ids = cur.ids.has(book.id) ? [...cur.ids] : [book.id];
    e.dataTransfer.setData(BOOKS_MIME, JSON.stringify(ids));
    e.dataTransfer.effectAllowed = 'copyMove';
    const ghost = document.createElement('div');
    ghost.className = 'lib-drag-ghost';
    ghost.textContent = ids.length > 1 ? t('lib.nBooks', { count: ids.length }) : book.title;
    document.body.appendChild(ghost);
    e.dataTransfer.setDragImage(ghost, 16, 16);
    setTimeout(() => ghost.remove(), 0);
  }, []);

  const { marquee, onMarqueeDown } = useMarquee(scroller, itemsRef, geo, view);

  const pageRows = Math.max(1, Math.floor(size.height / Math.max(1, geo.rowHeight)));
  const focusRef = useRef(focus);
  focusRef.current = focus;
  const onKey = useLibraryKeys({ itemsRef, focusRef, ctxRef, columns: geo.columns, pageRows, trashMode, focusIndex, onToggle });

  // Title row.
  let title = t(`filter.title.${filter}`);
  let scopeIcon: string | null = null;
  if (scope.collectionId !== null) {
    title = collection?.name ?? '';
    scopeIcon = collection?.smart ? 'sparkle' : 'folder';
  } else if (scope.tag !== null) {
    title = `#${scope.tag}`;
    scopeIcon = 'note';
  } else if (scope.series !== null) {
    title = scope.series;
    scopeIcon = 'comic';
  } else if (scope.folder !== null) {
    title = folderName(scope.folder);
    scopeIcon = 'folder';
  }

  let empty: { title: string; text: string; action?: boolean } | null = null;
  if (items && items.length === 0) {
    if (app.query.trim()) empty = { title: t('library.noResults', { q: app.query.trim() }), text: t('library.noResultsBody') };
    else if (scope.collectionId !== null)
      empty = { title: t('lib.collectionEmpty'), text: t(collection?.smart ? 'lib.smartEmptyBody' : 'lib.collectionEmptyBody') };
    else if (trashMode) empty = { title: t('lib.trashEmpty'), text: t('lib.trashEmptyBody') };
    else if (filter === 'all' && !hasScope(scope)) empty = { title: t('library.emptyTitle'), text: t('library.emptyBody'), action: true };
    else empty = { title: t('library.emptyFilter'), text: t('library.emptyFilterBody') };
  }

  const listedBooks = items ?? BookList.empty;

  return (
    <div className={`page lib-page lib-${view}`}>
      <div className="lib-head">
        <div className="lib-title">
          {scopeIcon ? <Icon name={scopeIcon} size={20} /> : null}
          <h1>{title}</h1>
          {items && complete ? <span className="lib-count">{t('library.count', { count })}</span> : null}
          {scope.collectionId !== null && collection ? (
            <IconButton icon="note" label={t('lib.editCollection')}
              onClick={() => document.dispatchEvent(new CustomEvent('lx-edit-collection', { detail: collection.id }))} />
          ) : null}
          {scope.folder !== null ? <PathText className="lib-scope-path" path={scope.folder} /> : null}
          {hasScope(scope) ? <Button variant="ghost" icon="x" onClick={clearScope}>{t('lib.showAll')}</Button> : null}
        </div>
        <div className="lib-head-gap" />
        {!trashMode ? (
          <Button variant="default" icon="file-plus" title={t('imp.addFilesTip')} onClick={() => void addFilesFlow()}>
            {t('imp.addFiles')}
          </Button>
        ) : headActions ?? null}
        <SearchBox focusSignal={app.focusSearch} trashMode={trashMode} />
      </div>
      <div className="lib-controls">
        {!trashMode ? (
          <div className="lib-chips" role="tablist" aria-label={t('library.filters')}
            onKeyDown={(e) => {
              const i = FILTERS.indexOf(filter as (typeof FILTERS)[number]);
              const next = e.key === 'ArrowRight' ? (i + 1) % FILTERS.length : e.key === 'ArrowLeft' ? (i - 1 + FILTERS.length) % FILTERS.length : -1;
              if (next < 0) return;
              e.preventDefault();
              nav.library(FILTERS[next]);
              (e.currentTarget.children[next] as HTMLElement | undefined)?.focus();
            }}>
            {FILTERS.map((f) => (
              <button key={f} type="button" role="tab" aria-selected={f === filter} tabIndex={f === filter ? 0 : -1}
                className={`chip${f === filter ? ' on' : ''}`} onClick={() => nav.library(f)}>
                {t(`filter.${f}`)}
              </button>
            ))}
          </div>
        ) : null}
        <div className="lib-head-gap" />
        <SortButton sort={sort} onSort={setSort} />
        <IconButton icon={order === 'asc' ? 'sort-asc' : 'sort-desc'}
          label={t('lib.sortOrderTip', { order: t(order === 'asc' ? 'lib.sortAsc' : 'lib.sortDesc') })} onClick={flipOrder} />
        {view === 'grid' ? (
          <div className="lib-size" title={t('library.coverSize')}>
            <Slider value={coverSize} min={110} max={230} step={10} label={t('library.coverSize')}
              onChange={(v) => updateUiSettings({ coverSize: v })} format={() => ''} />
          </div>
        ) : null}
        <div className="segmented lib-view" role="radiogroup" aria-label={t('library.view')}>
          <IconButton icon="grid" label={t('library.viewGrid')} pressed={view === 'grid'} className={view === 'grid' ? 'on' : ''}
            onClick={() => updateUiSettings({ libraryView: 'grid' })} />
          <IconButton icon="list" label={t('library.viewList')} pressed={view === 'list'} className={view === 'list' ? 'on' : ''}
            onClick={() => updateUiSettings({ libraryView: 'list' })} />
        </div>
      </div>
      {empty ? (
        <div className="lib-empty">
          <EmptyState icon={trashMode ? 'trash' : 'library'} title={empty.title} text={empty.text}
            action={empty.action ? <Button variant="primary" icon="folder" onClick={() => void addFolderFlow()}>{t('home.pickFolder')}</Button> : undefined} />
        </div>
      ) : (
        <>
          {view === 'list' ? (
            <div className="lib-list-head" role="row" style={{ marginInline: SIDE }}>
              <span />
              <span>{t('list.title')}</span>
              <span>{t('list.format')}</span>
              <span>{t('list.progress')}</span>
              <span>{t('list.size')}</span>
              <span>{t(trashMode ? 'lib.trashedAt' : 'list.lastRead')}</span>
            </div>
          ) : null}
          {/* The scroller is there while the list is on its way, so the page is laid out and measured
              before the first cards come, and they are drawn alone when they do. */}
          <div ref={scrollRef} className="lib-scroller" onScroll={onScroll} role="grid" aria-label={title}
            aria-rowcount={items ? geo.rows : undefined} onPointerDown={onMarqueeDown}>
            {items === null ? <Skeleton /> : (
              <div className="lib-space" style={{ height: geo.contentHeight }}>
                {marquee ? (
                  <div className="lib-marquee" style={{
                    left: Math.min(marquee.x0, marquee.x1), top: Math.min(marquee.y0, marquee.y1),
                    width: Math.abs(marquee.x1 - marquee.x0), height: Math.abs(marquee.y1 - marquee.y0),
                  }} />
                ) : null}
                <GridWindow items={items} top={scrollTopStore} height={size.height} geo={geo} view={view} focus={focus}
                  selected={sel.ids} trashMode={trashMode} onActivate={onActivate} onMenu={onMenu} onToggle={onToggle} onKey={onKey}
                  onDragStart={onDragStart} />
              </div>
            )}
          </div>
        </>
      )}
      <SelectionBar books={listedBooks} trashMode={trashMode} collectionId={menuContext.collectionId} />
    </div>
  );
}

