// The arithmetic of the reflowable engine that does not need a laid-out page: positions, progress,
// chapter titles, the contents list, page geometry, vertical page breaks and the wheel.

export type Target =
  | { kind: 'ratio'; value: number }
  | { kind: 'offset'; value: number }
  | { kind: 'last' }
  | { kind: 'anchor'; id: string }
  | { kind: 'search'; query: string; occurrence: number };

export interface TocEntry {
  title: string;
  chapter: number;
  anchor: string | null;
  level: number;
}

export interface ContentsItem {
  title: string;
  level: number;
  target: string;
  order: number;
}

/** "c:<chapter>:<fraction with 5 decimals>". */
export const formatPosition = (chapter: number, fraction: number) =>
  `c:${chapter}:${Math.min(1, Math.max(0, fraction)).toFixed(5)}`;

/**
 * A position text as a chapter and a target: "c:" with a fraction, "a:" with an element id
 * (everything after the second ":"), "o:" with a text offset. Unparsable numbers open chapter 0
 * (or fraction 0); anything else is null.
 */
export function parsePosition(text: unknown): { chapter: number; target: Target } | null {
  if (typeof text !== 'string') return null;
  const m = /^([cao]):([^:]*):(.*)$/s.exec(text);
  if (!m) return null;
  const n = Number(m[2]);
  const chapter = m[2] !== '' && Number.isInteger(n) && n >= 0 ? n : 0;
  if (m[1] === 'a') return { chapter, target: { kind: 'anchor', id: m[3] } };
  const v = Number(m[3]);
  const value = m[3].trim() !== '' && Number.isFinite(v) ? v : 0;
  if (m[1] === 'o') return { chapter, target: { kind: 'offset', value: Math.max(0, Math.floor(value)) } };
  return { chapter, target: { kind: 'ratio', value: Math.min(1, Math.max(0, value)) } };
}

/**
 * The share of the book before each chapter and the share each holds, by the chapters' sizes;
 * null when the sizes do not describe these chapters (then every chapter weighs the same).
 */
function chapterShares(count: number, sizes: readonly number[] | undefined): { before: number[]; own: number[] } | null {
  if (!sizes || sizes.length !== count) return null;
  const total = sizes.reduce((a, b) => a + (Number.isFinite(b) && b > 0 ? b : 0), 0);
  if (total <= 0) return null;
  const before: number[] = [];
  const own: number[] = [];
  let sum = 0;
  for (const s of sizes) {
    const w = Number.isFinite(s) && s > 0 ? s / total : 0;
    before.push(sum);
    own.push(w);
    sum += w;
  }
  return { before, own };
}

/** Progress through the book: by the chapters' sizes when known, else every chapter alike. */
export function progressOf(chapter: number, fraction: number, count: number, sizes?: readonly number[]): number {
  const shares = chapterShares(count, sizes);
  const p = shares && chapter >= 0 && chapter < count
    ? shares.before[chapter] + fraction * shares.own[chapter]
    : (chapter + fraction) / Math.max(1, count);
  return Math.min(1, Math.max(0, p));
}
export const orderOf = (chapter: number, fraction: number) => chapter + fraction * 0.999;

/**
 * How far below a chapter's start a fraction of the book still counts as that start: the progress
 * of a chapter's first page, multiplied back by the chapter count, can fall a rounding error short
 * of it (8 / 49 × 49 < 8), which would open the chapter before at its end.
 */
const CHAPTER_EDGE = 1e-9;

/** The chapter and fraction of a fraction of the whole book. */
export function seekTarget(f: number, count: number, sizes?: readonly number[]): { chapter: number; fraction: number } {
  const shares = chapterShares(count, sizes);
  if (shares) {
    const at = Math.min(1, Math.max(0, f));
    let chapter = 0;
    for (let i = 0; i < count; i++) if (shares.own[i] > 0 && shares.before[i] <= at + CHAPTER_EDGE) chapter = i;
    const own = shares.own[chapter];
    return { chapter, fraction: own > 0 ? Math.min(1, Math.max(0, (at - shares.before[chapter]) / own)) : 0 };
  }
  const t = Math.min(1, Math.max(0, f)) * count;
  const chapter = Math.max(0, Math.min(count - 1, Math.floor(t + CHAPTER_EDGE)));
  return { chapter, fraction: Math.min(1, Math.max(0, t - chapter)) };
}

/** One title per chapter: its first contents entry, else the nearest earlier chapter's title. */
export function chapterTitles(toc: TocEntry[], count: number, fallback: (n: number) => string): string[] {
  const own = new Map<number, string>();
  for (const e of toc) if (!own.has(e.chapter) && e.title.trim() !== '') own.set(e.chapter, e.title);
  const out: string[] = [];
  let last: string | null = null;
  for (let i = 0; i < count; i++) {
    const t = own.get(i);
    if (t !== undefined) last = t;
    out.push(last ?? fallback(i + 1));
  }
  return out;
}

export function contentsList(toc: TocEntry[], titles: string[]): ContentsItem[] {
  if (toc.length > 0) {
    return toc.map((e) => ({
      title: e.title,
      level: e.level,
      target: e.anchor ? `a:${e.chapter}:${e.anchor}` : formatPosition(e.chapter, 0),
      order: e.chapter,
    }));
  }
  if (titles.length > 400) return [];
  return titles.map((title, i) => ({ title, level: 0, target: formatPosition(i, 0), order: i }));
}

/** The current contents entry: the last whose order is at most the location's. */
export function currentEntry(items: ContentsItem[], order: number | null): number {
  if (order === null) return -1;
  let at = -1;
  for (let i = 0; i < items.length; i++) if (items[i].order <= order + 0.000001) at = i;
  return at;
}

export interface PagedGeometry {
  columns: number;
  padY: number;
  gap: number;
  frameWidth: number;
  frameHeight: number;
  columnWidth: number;
  left: number;
  step: number;
  justify: boolean;
}

/** The page frame of horizontal paged mode for a viewport of W × H. */
export function pagedGeometry(W: number, H: number, s: { margin: number; maxWidth: number; spread: string; fontSize: number }, pictureOnly = false): PagedGeometry {
  const columns = !pictureOnly && (s.spread === 'double' || (s.spread === 'auto' && W >= 1100)) ? 2 : 1;
  const padY = Math.min(72, Math.max(28, Math.round(H * 0.07)));
  const gap = Math.max(16, 2 * s.margin);
  const available = Math.max(200, W - 2 * s.margin);
  const frameWidth = Math.floor(columns === 2 ? Math.min(available, 2 * s.maxWidth + gap) : Math.min(available, s.maxWidth));
  const frameHeight = Math.max(120, H - 2 * padY);
  const columnWidth = Math.floor((frameWidth - (columns - 1) * gap) / columns);
  return {
    columns, padY, gap, frameWidth, frameHeight, columnWidth,
    left: Math.round((W - frameWidth) / 2),
    step: frameWidth + gap,
    justify: columnWidth >= 22 * s.fontSize,
  };
}

/** Page count from the end marker's left offset within the content. */
export const pagesFromMarker = (markerLeft: number, step: number) =>
  Math.max(1, Math.floor((markerLeft + 1) / step) + 1);

/** The page of a rectangle's left edge in horizontal paged mode. */
export const pageOfLeft = (left: number, contentLeft: number, step: number, pages: number) =>
  Math.max(0, Math.min(pages - 1, Math.floor((left - contentLeft + 1) / step)));

/** The page of a distance from the content's right edge in vertical paged mode. */
export function pageOfBreak(distance: number, breaks: number[]): number {
  let page = 0;
  for (let i = 0; i < breaks.length; i++) if (breaks[i] <= distance) page = i;
  return page;
}

export interface Extent {
  start: number;
  end: number;
  ruby?: boolean;
}

/**
 * Page starts of vertical paged mode, in pixels leftwards from the content's right edge: lines
 * and blocks stay whole on a page, a ruby reading never parts from its base.
 */
export function verticalBreaks(entries: Extent[], pageWidth: number, contentWidth: number, limit = 10000): number[] {
  const list = entries.map((e) => ({ ...e }));
  list.sort((a, b) => a.start - b.start);
  for (const r of list.filter((e) => e.ruby)) {
    for (const e of list) if (!e.ruby && e.start >= r.start && e.start <= r.end + 4) e.start = Math.min(e.start, r.start);
  }
  list.sort((a, b) => a.start - b.start);
  const breaks = [0];
  let c = 0;
  for (const e of list) {
    if (breaks.length >= limit) break;
    if (Math.abs(e.start - c) <= 0.5 || e.end <= c + pageWidth + 0.5) continue;
    c = Math.max(c + 1, e.start - 3);
    breaks.push(c);
    while (e.end > c + pageWidth + 0.5 && breaks.length < limit) {
      c += pageWidth;
      breaks.push(c);
    }
  }
  while (c + pageWidth < contentWidth - 0.5 && breaks.length < limit) {
    c += pageWidth;
    breaks.push(c);
  }
  return breaks;
}

/** Paged wheel: movements summed, a turn at 30 units and at most one per 180 ms. */
export class WheelPager {
  private sum = 0;
  private lastTurn = -Infinity;
  private lastMove = -Infinity;
  feed(dx: number, dy: number, now: number): 1 | -1 | 0 {
    // A pause resets the sum, so slow small movements still add up while they continue.
    if (now - Math.max(this.lastTurn, this.lastMove) > 400) this.sum = 0;
    this.lastMove = now;
    this.sum += Math.abs(dy) > Math.abs(dx) ? dy : dx;
    if (Math.abs(this.sum) >= 30 && now - this.lastTurn >= 180) {
      const dir = this.sum > 0 ? 1 : -1;
      this.sum = 0;
      this.lastTurn = now;
      return dir;
    }
    return 0;
  }
}

/** The cached chapter to drop: the one farthest from the current chapter, never the newest. */
export function chapterToEvict(held: number[], current: number, newest: number, limit = 12): number | null {
  if (held.length <= limit) return null;
  let pick: number | null = null;
  for (const c of held) {
    if (c === newest) continue;
    if (pick === null || Math.abs(c - current) > Math.abs(pick - current)) pick = c;
  }
  return pick;
}

/** "Chapter title · snippet" for a bookmark. */
export function snippetOf(text: string): string {
  const s = text.slice(0, 80).replace(/\s+/g, ' ').trim();
  return s.length > 48 ? `${s.slice(0, 48)}…` : s;
}
