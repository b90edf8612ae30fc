// The library views' pure rules: sorts, the list query, the grid geometry and its visible
// window, the selection, stale answers, folder names and the generated cover's hue.
import type { BookListItem } from './types';

export const SORTS = ['recent', 'title', 'author', 'added', 'progress', 'rating', 'tag'] as const;
export type Sort = (typeof SORTS)[number];
export type Order = 'asc' | 'desc';

export const SORT_LABELS: Record<Sort, string> = {
  recent: 'sort.recent',
  title: 'sort.title',
  author: 'sort.author',
  added: 'sort.added',
  progress: 'sort.progress',
  rating: 'lib.sortRating',
  tag: 'lib.sortTag',
};

const DEFAULT_ORDER: Record<Sort, Order> = {
  recent: 'desc', title: 'asc', author: 'asc', added: 'desc', progress: 'desc', rating: 'desc', tag: 'asc',
};

export const FILTERS = ['all', 'reading', 'unread', 'finished', 'favorite', 'text', 'comic', 'pdf'] as const;

export const defaultOrder = (sort: Sort): Order => DEFAULT_ORDER[sort];
export const isSort = (v: unknown): v is Sort => typeof v === 'string' && (SORTS as readonly string[]).includes(v);

/** The sort and order the page starts with, from the saved settings. */
export function initialSort(savedSort: unknown, savedOrder: unknown): { sort: Sort; order: Order } {
  if (!isSort(savedSort)) return { sort: 'recent', order: DEFAULT_ORDER.recent };
  const order = savedOrder === 'asc' || savedOrder === 'desc' ? savedOrder : DEFAULT_ORDER[savedSort];
  return { sort: savedSort, order };
}

export interface LibraryScope {
  collectionId: number | null;
  tag: string | null;
  series: string | null;
  folder: string | null;
}
export const emptyScope = (): LibraryScope => ({ collectionId: null, tag: null, series: null, folder: null });
export const hasScope = (s: LibraryScope) => s.collectionId !== null || s.tag !== null || s.series !== null || s.folder !== null;

/** The `q` argument of lib_list. */
export function buildListQuery(query: string, filter: string, sort: Sort, order: Order, scope: LibraryScope) {
  return {
    query: query.trim(), filter, sort, order,
    collectionId: scope.collectionId, tag: scope.tag, series: scope.series, folder: scope.folder,
  };
}

/** Hands out tickets; only the answer of the newest ticket is kept. */
export function latestOnly() {
  let current = 0;
  return {
    next() {
      const mine = ++current;
      return () => mine === current;
    },
  };
}

// Geometry of the virtual grid and list, in CSS pixels.
export const SIDE = 32;
export const GAP = 20;
export const ROW_GAP = 28;
export const TEXT_BLOCK = 50;
export const LIST_ROW = 60;
export const OVERSCAN = 3;

export interface Geometry {
  columns: number;
  columnWidth: number;
  rowHeight: number;
  rows: number;
  contentHeight: number;
}

export function geometry(width: number, count: number, view: 'grid' | 'list', coverSize: number, selecting: boolean): Geometry {
  const usable = Math.max(0, width - 2 * SIDE);
  let columns = 1;
  let columnWidth = usable;
  let rowHeight = LIST_ROW;
  if (view === 'grid') {
    columns = Math.max(1, Math.floor((usable + GAP) / (coverSize + GAP)));
    columnWidth = (usable - (columns - 1) * GAP) / columns;
    rowHeight = Math.round(columnWidth * 1.5 + TEXT_BLOCK + ROW_GAP);
  }
  const rows = Math.ceil(count / columns);
  return { columns, columnWidth, rowHeight, rows, contentHeight: rows * rowHeight + 24 + (selecting ? 72 : 0) };
}

/**
 * Where a view starts: the first item of the row nearest the top edge, and how much of a row
 * lies between the top of that row and the edge (negative when the row starts below it).
 */
export interface ScrollAnchor {
  index: number;
  within: number;
}

export function scrollAnchor(scrollTop: number, geo: Pick<Geometry, 'columns' | 'rowHeight'>): ScrollAnchor {
  if (geo.rowHeight <= 0) return { index: 0, within: 0 };
  const rows = Math.max(0, scrollTop) / geo.rowHeight;
  // A row mostly scrolled away is no longer the one in view: the next one is.
  const row = Math.round(rows);
  return { index: row * geo.columns, within: rows - row };
}

/** The scroll position that shows an anchor's item at the top in another layout. */
export const anchorTop = (a: ScrollAnchor, geo: Pick<Geometry, 'columns' | 'rowHeight'>) =>
  Math.round((Math.floor(a.index / Math.max(1, geo.columns)) + a.within) * geo.rowHeight);

/** The rows [first, last) drawn for a scroll position, three rows beyond each edge. */
export function visibleRows(scrollTop: number, height: number, rowHeight: number, rows: number) {
  if (rowHeight <= 0) return { first: 0, last: 0 };
  return {
    first: Math.max(0, Math.floor(scrollTop / rowHeight) - OVERSCAN),
    last: Math.min(rows, Math.ceil((scrollTop + height) / rowHeight) + OVERSCAN),
  };
}

/**
 * The rows [first, last) drawn for a scroll position when the drawn cards keep their elements:
 * always `windowRowCount` rows where there are that many, so that the same set of slots is in
 * use wherever the view is.
 */
export function slotRows(scrollTop: number, height: number, rowHeight: number, rows: number) {
  const w = visibleRows(scrollTop, height, rowHeight, rows);
  const count = Math.min(rows, windowRowCount(height, rowHeight));
  const first = Math.max(0, Math.min(w.first, rows - count));
  return { first, last: first + count };
}

/** The most rows visibleRows answers for a view of this height: those in view and three beyond each edge. */
export const windowRowCount = (height: number, rowHeight: number) =>
  rowHeight <= 0 ? 0 : Math.ceil(Math.max(0, height) / rowHeight) + 1 + 2 * OVERSCAN;

/** The rows [first, last) at least partly in view, with none drawn beyond the edges. */
export function rowsInView(scrollTop: number, height: number, rowHeight: number, rows: number) {
  if (rowHeight <= 0) return { first: 0, last: 0 };
  const first = Math.min(rows, Math.max(0, Math.floor(scrollTop / rowHeight)));
  return { first, last: Math.max(first, Math.min(rows, Math.ceil((scrollTop + height) / rowHeight))) };
}

/**
 * The rows drawn for a scroll position, each in its slot (the row's number modulo
 * `windowRowCount`). A view that moved a few rows since it was last drawn (at `prevTop`, with the
 * rows `prevRows`) draws the whole window; after a longer jump, as in a fast scroll, the rows
 * beyond the edges would be out of view again by the next frame, so only the rows in view are
 * drawn anew and the other slots keep the rows they had.
 */
export function drawnRows(scrollTop: number, prevTop: number, prevRows: readonly number[], height: number, rowHeight: number,
  rows: number): { rows: number[]; whole: boolean } {
  const range = (w: { first: number; last: number }) => Array.from({ length: w.last - w.first }, (_, k) => w.first + k);
  const whole = range(slotRows(scrollTop, height, rowHeight, rows));
  if (rowHeight <= 0 || Math.abs(Math.floor(scrollTop / rowHeight) - Math.floor(prevTop / rowHeight)) <= OVERSCAN)
    return { rows: whole, whole: true };
  const slots = windowRowCount(height, rowHeight);
  const seen = range(rowsInView(scrollTop, height, rowHeight, rows));
  const taken = new Set(seen.map((r) => r % slots));
  const kept = prevRows.filter((r) => r < rows && !taken.has(r % slots) && (taken.add(r % slots), true));
  return { rows: [...seen, ...kept], whole: false };
}

/** The pair that decides whether a scroll needs a new render. */
export const windowKey = (scrollTop: number, height: number, rowHeight: number) =>
  rowHeight <= 0 ? '0:0' : `${Math.floor(scrollTop / rowHeight)}:${Math.ceil((scrollTop + height) / rowHeight)}`;

// Selection: a set of ids and the anchor of ranges.
export interface Selection {
  ids: ReadonlySet<string>;
  anchor: string | null;
}
export const noSelection = (): Selection => ({ ids: new Set(), anchor: null });

export function toggleSelection(sel: Selection, id: string): Selection {
  const ids = new Set(sel.ids);
  if (ids.has(id)) ids.delete(id);
  else ids.add(id);
  return { ids, anchor: id };
}

/** Shift-selection; without a listed anchor it is a plain toggle. */
export function rangeSelection(sel: Selection, order: readonly string[], target: string, additive: boolean): Selection {
  const a = sel.anchor === null ? -1 : order.indexOf(sel.anchor);
  const b = order.indexOf(target);
  if (a < 0 || b < 0) return toggleSelection(sel, target);
  const ids = new Set(additive ? sel.ids : []);
  for (let i = Math.min(a, b); i <= Math.max(a, b); i++) ids.add(order[i]);
  return { ids, anchor: sel.anchor };
}

export const selectAll = (order: readonly string[]): Selection => ({ ids: new Set(order), anchor: order[0] ?? null });

/** Keeps only the ids still listed; the same object when nothing left. */
export function pruneSelection(sel: Selection, order: readonly string[]): Selection {
  // Nothing to prune: a long list is not looked through.
  if (sel.ids.size === 0) return sel;
  const listed = new Set(order);
  const kept = [...sel.ids].filter((id) => listed.has(id));
  if (kept.length === sel.ids.size) return sel;
  return { ids: new Set(kept), anchor: sel.anchor !== null && listed.has(sel.anchor) ? sel.anchor : null };
}

/** Whether a click selects rather than opens. */
export const clickSelects = (mods: { ctrl: boolean; shift: boolean }, selecting: boolean, trashed: boolean) =>
  mods.ctrl || mods.shift || selecting || trashed;

/** The focused index after a key, or null when the key does not move the focus. */
export function moveFocus(key: string, index: number, count: number, columns: number, pageRows: number): number | null {
  if (count === 0) return null;
  const clamp = (i: number) => Math.max(0, Math.min(count - 1, i));
  switch (key) {
    case 'ArrowRight': return clamp(index + 1);
    case 'ArrowLeft': return clamp(index - 1);
    case 'ArrowDown': return clamp(index + columns);
    case 'ArrowUp': return clamp(index - columns);
    case 'PageDown': return clamp(index + columns * Math.max(1, pageRows));
    case 'PageUp': return clamp(index - columns * Math.max(1, pageRows));
    case 'Home': return 0;
    case 'End': return count - 1;
    default: return null;
  }
}

/** The last segment of a folder path; the whole path when that is empty. */
export function folderName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '');
  const segment = trimmed.split(/[\\/]/).pop() ?? '';
  return segment || path;
}

/** Hue of the generated cover: FNV-1a over the title's UTF-16 units, as a signed 32-bit value. */
export function titleHue(title: string): number {
  let h = 2166136261;
  for (let i = 0; i < title.length; i++) {
    h ^= title.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return Math.abs(h | 0) % 360;
}

/** The random pick's next exclusion list and the history to keep with its answer. */
export const PICK_HISTORY = 40;
export function shuffleExclusion(history: readonly string[], currentId: string | null): string[] {
  return (currentId ? [...history, currentId] : [...history]).slice(-PICK_HISTORY);
}
export function historyAfterPick(history: readonly string[], currentId: string | null): string[] {
  return currentId ? [...history, currentId].slice(-PICK_HISTORY) : [...history];
}

/** Greeting key by the local hour. */
export function greetingKey(hour: number): string {
  if (hour < 5) return 'home.greetNight';
  if (hour < 12) return 'home.greetMorning';
  if (hour < 18) return 'home.greetAfternoon';
  return 'home.greetEvening';
}

/** The book to continue: the first recent one not finished, else the first recent one. */
export function heroBook<T extends { finished?: boolean }>(recent: readonly T[]): T | null {
  return recent.find((b) => !b.finished) ?? recent[0] ?? null;
}

/** Series cards kept by the search text. */
export function filterSeries<T extends { series: string }>(list: readonly T[], search: string): T[] {
  const q = search.trim().toLowerCase();
  return q ? list.filter((s) => s.series.toLowerCase().includes(q)) : [...list];
}

/** The volume field keeps digits and dots only. */
export const volumeText = (text: string) => text.replace(/[^0-9.]/g, '');
/** The patch volume part: a number, a clear, or nothing. */
export function volumePatch(text: string, hadVolume: boolean): { volume?: number; clearVolume?: true } {
  const trimmed = text.trim();
  if (trimmed === '') return hadVolume ? { clearVolume: true } : {};
  const n = Number(trimmed);
  return Number.isFinite(n) && /^\d+(\.\d+)?$|^\.\d+$|^\d+\.$/.test(trimmed) ? { volume: n } : {};
}

/** Tag changes between the stored list and the edited one. */
export function tagDiff(before: readonly string[], after: readonly string[]) {
  return { add: after.filter((t) => !before.includes(t)), remove: before.filter((t) => !after.includes(t)) };
}

/** Top of the first row inside the scroll content. */
export const CONTENT_TOP = 12;

/** Indexes of the items whose cells meet a rectangle given in scroll-content coordinates. */
export function marqueeHits(rect: { x0: number; y0: number; x1: number; y1: number }, geo: Geometry, count: number,
  view: 'grid' | 'list'): number[] {
  const left = Math.min(rect.x0, rect.x1);
  const right = Math.max(rect.x0, rect.x1);
  const top = Math.min(rect.y0, rect.y1);
  const bottom = Math.max(rect.y0, rect.y1);
  const gap = view === 'grid' ? GAP : 0;
  const cellH = view === 'grid' ? geo.rowHeight - ROW_GAP : LIST_ROW;
  const out: number[] = [];
  if (geo.rowHeight <= 0) return out;
  const firstRow = Math.max(0, Math.floor((top - CONTENT_TOP) / geo.rowHeight));
  const lastRow = Math.min(geo.rows - 1, Math.floor((bottom - CONTENT_TOP) / geo.rowHeight));
  for (let r = firstRow; r <= lastRow; r++) {
    const y0 = CONTENT_TOP + r * geo.rowHeight;
    if (y0 > bottom || y0 + cellH < top) continue;
    for (let c = 0; c < geo.columns; c++) {
      const i = r * geo.columns + c;
      if (i >= count) break;
      const x0 = SIDE + c * (geo.columnWidth + gap);
      if (x0 <= right && x0 + geo.columnWidth >= left) out.push(i);
    }
  }
  return out;
}

/** Auto-scroll step while a marquee is dragged past the 48 px edge lines; 0 inside. */
export function edgeScrollStep(pointerY: number, top: number, bottom: number): number {
  const d = pointerY < top + 48 ? pointerY - (top + 48) : pointerY > bottom - 48 ? pointerY - (bottom - 48) : 0;
  if (d === 0) return 0;
  return Math.sign(d) * Math.min(40, Math.ceil(Math.abs(d) / 3));
}

/** A change to a few books that a list can show in place. */
export type BookPatch = Partial<Pick<BookListItem, 'favorite'>>;

/** Whether a list of this filter keeps its books and their order under the change. */
export function patchKeepsList(filter: string, patch: BookPatch): boolean {
  return !('favorite' in patch && filter === 'favorite');
}
