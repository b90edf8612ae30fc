// The arithmetic of fixed-layout pages that needs no document: one page or two per view, the
// pairing of pages into spreads, the scale that fits a spread, zoom about a point and the location.

export type PageSide = 'left' | 'right' | 'center' | '';
export type BookSpread = string; // "auto", "none", "landscape", "portrait", "both" (others read as "auto")
export type UserSpread = 'auto' | 'single' | 'double' | string;

export interface Size {
  width: number;
  height: number;
}

export const DEFAULT_PAGE: Size = { width: 1200, height: 1700 };
export const MIN_ZOOM = 1;
export const MAX_ZOOM = 4;
export const MAX_PAGES_CACHED = 24;

/** Whether a window of this size shows two pages side by side. */
export function twoPages(width: number, height: number, book: BookSpread, user: UserSpread): boolean {
  if (user === 'double') return true;
  if (user === 'single') return false;
  if (book === 'none') return false;
  if (book === 'portrait' || book === 'both') return true;
  return width > 1.05 * height;
}

/**
 * The pages of the book grouped into spreads. With two pages per view the leading side is "left"
 * ("right" for right-to-left books); a page without a side fills the open spread's next place, page
 * 0 without a side and every "center" page stand alone.
 */
export function buildSpreads(count: number, sides: readonly string[], rtl: boolean, two: boolean): number[][] {
  const n = Math.max(1, Math.floor(count));
  if (!two) return Array.from({ length: n }, (_, i) => [i]);
  const leading = rtl ? 'right' : 'left';
  const out: number[][] = [];
  let open: number[] = [];
  const close = () => {
    if (open.length > 0) out.push(open);
    open = [];
  };
  for (let i = 0; i < n; i++) {
    let side = (sides[i] ?? '').toLowerCase();
    if (side !== 'left' && side !== 'right' && side !== 'center') side = '';
    if (i === 0 && side === '') side = 'center';
    if (side === 'center') {
      close();
      out.push([i]);
      continue;
    }
    if (side === '') side = open.length === 0 ? leading : leading === 'left' ? 'right' : 'left';
    if (side === leading) {
      close();
      open = [i];
    } else {
      open.push(i);
      close();
    }
  }
  close();
  return out;
}

/** Index of the spread that holds the page (the nearest one before it when none does). */
export function spreadOfPage(spreads: number[][], page: number): number {
  let at = 0;
  for (let i = 0; i < spreads.length; i++) {
    if (spreads[i].includes(page)) return i;
    if (spreads[i][0] <= page) at = i;
  }
  return at;
}

/** Scale of a spread in a viewport: fitted into the viewport less 16 px each side, times the zoom. */
export function fitScale(viewport: Size, pages: readonly Size[], zoom: number): number {
  const aw = Math.max(100, viewport.width - 32);
  const ah = Math.max(100, viewport.height - 32);
  const w = pages.reduce((s, p) => s + p.width, 0) || DEFAULT_PAGE.width;
  const h = pages.reduce((m, p) => Math.max(m, p.height), 0) || DEFAULT_PAGE.height;
  return Math.min(aw / w, ah / h) * zoom;
}

export const clampZoom = (z: number) => (Number.isFinite(z) ? Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z)) : MIN_ZOOM);

/**
 * Scroll offsets that keep the page point under the cursor in place after a rescale. The point is
 * `cursor - origin` on screen before (origin = the page's top left corner on screen at the old
 * scale), and lies at `newOrigin + (cursor - origin) × newScale / oldScale` after; the scroll moves
 * by the difference.
 */
export function scrollKeepingPoint(a: {
  cursor: number; origin: number; oldScale: number; newOrigin: number; newScale: number; scroll: number;
}): number {
  const unscaled = (a.cursor - a.origin) / a.oldScale;
  const after = a.newOrigin + unscaled * a.newScale;
  return Math.max(0, a.scroll + after - a.cursor);
}

/** A reading position's page: the number after the first ":" of "c:", "a:" or "o:" positions. */
export function pageOfPosition(position: string | null | undefined, count: number): number {
  const m = /^[cao]:(\d+)(?::|$)/.exec(position ?? '');
  if (!m) return 0;
  return Math.min(Math.max(0, count - 1), Number(m[1]));
}

/** Progress of a spread: its last page over the last page of the book. */
export function spreadProgress(spread: readonly number[], count: number): number {
  if (count <= 1) return 1;
  const last = spread[spread.length - 1] ?? 0;
  return Math.min(1, Math.max(0, last / (count - 1)));
}

/** The page a fraction of the book points at. */
export const pageOfFraction = (f: number, count: number) =>
  Math.max(0, Math.min(count - 1, Math.round(Math.min(1, Math.max(0, f)) * (count - 1))));

/** A first-in first-out store of at most `limit` entries (loaded pages). */
export class PageCache<T> {
  private held = new Map<number, T>();
  constructor(private limit = MAX_PAGES_CACHED) {}
  get(page: number): T | undefined {
    return this.held.get(page);
  }
  set(page: number, value: T) {
    this.held.set(page, value);
    while (this.held.size > this.limit) this.held.delete(this.held.keys().next().value as number);
  }
  delete(page: number) {
    this.held.delete(page);
  }
  get size() {
    return this.held.size;
  }
  keys() {
    return [...this.held.keys()];
  }
}
