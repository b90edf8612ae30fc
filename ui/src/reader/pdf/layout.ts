// The PDF viewer's arithmetic: which pages a spread shows, how big a page is drawn, what a
// position text means, and how a page's loose lines become paragraphs. No document model here.

export type PdfFit = 'page' | 'width';
export type PdfLayout = 'scroll' | 'paged';
export type PdfSpread = 'single' | 'double';

export interface PdfSettings {
  fit: PdfFit;
  layout: PdfLayout;
  spread: PdfSpread;
  coverAlone: boolean;
}

export const PDF_DEFAULTS: PdfSettings = { fit: 'page', layout: 'scroll', spread: 'single', coverAlone: true };

/** The stored `pdf` settings group with every unknown or missing value replaced by its default. */
export function normalizePdf(raw: unknown): PdfSettings {
  const o = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  return {
    fit: o.fit === 'width' ? 'width' : 'page',
    layout: o.layout === 'paged' ? 'paged' : 'scroll',
    spread: o.spread === 'double' ? 'double' : 'single',
    coverAlone: typeof o.coverAlone === 'boolean' ? o.coverAlone : true,
  };
}

export const MAX_CANVASES = 12;
/** How far above and below the view (in view heights) column pages are drawn ahead. */
export const NEAR_MARGIN = 1.2;
export const PAGE_GAP = 16;
export const SPREAD_GAP = 2;
export const FIT_ROOM_X = 48;
export const FIT_ROOM_Y = 32;
export const MAX_CANVAS_PIXELS = 16_000_000;
export const RANGE_CHUNK = 262144;
/**
 * What is fetched up front, side by side, before PDF.js asks for anything: the file's start (its
 * first page's objects in most files, a picture on it included) and its end, the last two chunks,
 * where the cross-reference table, the trailer and often the fonts sit.
 */
export const HEAD_BYTES = 2 * RANGE_CHUNK;
export const TAIL_BYTES = 2 * RANGE_CHUNK;
export const ZOOM_MIN = 0.25;
export const ZOOM_MAX = 5;

export const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));

/** The pages shown together with `page`: one page, or a pair of a two-page spread. */
export function spreadPages(page: number, count: number, coverAlone: boolean): number[] {
  if (count <= 0) return [];
  const p = Math.min(count - 1, Math.max(0, Math.floor(page)));
  if (coverAlone && p === 0) return [0];
  const first = coverAlone ? (p % 2 === 1 ? p : p - 1) : p - (p % 2);
  return first + 1 < count ? [first, first + 1] : [first];
}

/**
 * Which of the pages waiting to be drawn comes next: the one nearest the page in the middle of the
 * view, those ahead in the direction of the scroll before those behind at the same distance.
 */
export function nextToDraw(waiting: Iterable<number>, middle: number, down: boolean): number | null {
  let best: number | null = null;
  let bestCost = Infinity;
  for (const i of waiting) {
    const cost = Math.abs(i - middle) * 2 + (i < middle === down ? 1 : 0);
    if (cost < bestCost) {
      best = i;
      bestCost = cost;
    }
  }
  return best;
}

/** The scale at which a page of the given size fits the view. */
export function fitScale(
  page: { width: number; height: number },
  view: { width: number; height: number },
  fit: PdfFit, zoom: number, spread: boolean,
): number {
  let availW = Math.max(100, view.width - FIT_ROOM_X);
  if (spread) availW = Math.max(50, (availW - SPREAD_GAP) / 2);
  const availH = Math.max(100, view.height - FIT_ROOM_Y);
  const w = Math.max(1, page.width);
  const h = Math.max(1, page.height);
  const s = fit === 'width' ? availW / w : Math.min(availW / w, availH / h);
  return s * zoom;
}

/** The device-pixel ratio a canvas is drawn at, lowered so that it stays under the pixel cap. */
export function canvasRatio(cssWidth: number, cssHeight: number, dpr: number): number {
  const area = Math.max(1, cssWidth * cssHeight);
  return Math.min(dpr, Math.sqrt(MAX_CANVAS_PIXELS / area));
}

export interface PdfPosition {
  page: number;
  ratio: number;
}

/** Reads `p:<page>:<ratio>`; anything else is null. */
export function parsePdfPosition(text: string | null | undefined): PdfPosition | null {
  const m = /^p:(\d{1,7}):(\d+(?:\.\d+)?|\.\d+)$/.exec((text ?? '').trim());
  if (!m) return null;
  const ratio = Number(m[2]);
  if (!Number.isFinite(ratio)) return null;
  return { page: Number(m[1]), ratio: Math.min(1, Math.max(0, ratio)) };
}

export const formatPdfPosition = (page: number, ratio: number) =>
  `p:${Math.max(0, Math.floor(page))}:${Math.min(1, Math.max(0, ratio)).toFixed(4)}`;

/** The share of the document read, from the page and the ratio within it. */
export function pdfProgress(opts: { page: number; lastShown: number; ratio: number; count: number; paged: boolean }): number {
  const { lastShown, ratio, count, paged } = opts;
  if (count <= 0) return 0;
  const v = paged ? lastShown / Math.max(1, count - 1) : (lastShown + ratio) / Math.max(1, count);
  return Math.min(1, Math.max(0, v));
}

const PARA_END = /[.!?。！？:"”')\]]$/;
const HAS_WORD = /[\p{L}\p{N}]/u;

/** A page's text laid out as paragraphs: lines joined, hyphens mended, short closing lines end one. */
export function reflowParagraphs(text: string): string[] {
  const lines = text.split(/\r\n|\r|\n/).map((l) => l.replace(/\s+/g, ' ').trim());
  const lengths = lines.filter((l) => l !== '').map((l) => l.length).sort((a, b) => a - b);
  const typical = lengths.length ? lengths[Math.min(lengths.length - 1, Math.floor(lengths.length * 0.75))] : 0;
  const out: string[] = [];
  let cur = '';
  const end = () => {
    if (cur !== '') out.push(cur);
    cur = '';
  };
  for (const line of lines) {
    if (line === '') {
      end();
      continue;
    }
    if (cur === '') cur = line;
    else if (cur.endsWith('-') && /^\p{Ll}/u.test(line)) cur = cur.slice(0, -1) + line;
    else cur = `${cur} ${line}`;
    if (typical > 20 && line.length < 0.6 * typical && PARA_END.test(line)) end();
  }
  end();
  return out.filter((p) => HAS_WORD.test(p));
}

/** A page's text made ready for read-aloud: hyphenated line ends joined, line breaks as spaces. */
export function speakableText(text: string): string {
  return text.replace(/-\r?\n(?=\p{Ll})/gu, '').replace(/[ \t]*(?:\r\n|\r|\n)\s*/g, ' ');
}

/**
 * Where a stored highlight lies in a page's text now: its own range when that still holds its
 * characters, else the occurrence of them (white space free between them) nearest the stored
 * start. Null when the characters are not on the page.
 */
export function locateHighlight(text: string, h: { start: number; end: number; text: string }): [number, number] | null {
  const squeeze = (s: string) => s.replace(/\s+/g, '');
  const want = squeeze(h.text);
  if (!want) return null;
  if (h.start >= 0 && h.end > h.start && h.end <= text.length && squeeze(text.slice(h.start, h.end)) === want) {
    return [h.start, h.end];
  }
  const chars = [...want].map((c) => c.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&'));
  if (chars.length > 2000) return null;
  const re = new RegExp(chars.join('\\s*'), 'gu');
  let best: [number, number] | null = null;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const span: [number, number] = [m.index, m.index + m[0].length];
    if (!best || Math.abs(span[0] - h.start) < Math.abs(best[0] - h.start)) best = span;
    if (m[0].length === 0) re.lastIndex++;
  }
  return best;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** Line boxes of a range merged into one box per run of a line; slivers are dropped. */
export function mergeRects(rects: Box[]): Box[] {
  const out: Box[] = [];
  for (const r of rects) {
    if (r.right - r.left < 0.5 || r.bottom - r.top < 0.5) continue;
    const prev = out[out.length - 1];
    if (prev) {
      const h = prev.bottom - prev.top;
      if (Math.abs(r.top - prev.top) < h / 2 && Math.abs(r.bottom - prev.bottom) < h / 2 && r.left <= prev.right + h) {
        prev.left = Math.min(prev.left, r.left);
        prev.right = Math.max(prev.right, r.right);
        prev.top = Math.min(prev.top, r.top);
        prev.bottom = Math.max(prev.bottom, r.bottom);
        continue;
      }
    }
    out.push({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
  }
  return out;
}

/** Occurrences of `query` in `text` (both already lower-cased), not overlapping, at most `limit`. */
export function findAll(text: string, query: string, limit: number): number[] {
  const out: number[] = [];
  if (!query) return out;
  for (let at = text.indexOf(query); at >= 0 && out.length < limit; at = text.indexOf(query, at + query.length)) out.push(at);
  return out;
}
