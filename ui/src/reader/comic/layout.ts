// The arithmetic of the comic viewer that needs no page: view items and spreads, positions and
// location reports, crops, panels, zoom, the hq width and the image filter.
import type { PageAnalysis } from '../../comic/api';

export type Direction = 'ltr' | 'rtl' | 'vertical';
export type Fit = 'screen' | 'width' | 'height' | 'original';

export interface Size {
  width: number;
  height: number;
}

/** A page, or one half of it: 0 whole, 1 left half, 2 right half. */
export interface ViewItem {
  page: number;
  half: 0 | 1 | 2;
}
export const itemKey = (i: ViewItem) => `${i.page}:${i.half}`;

/** Fractions of the page to hide: [left, top, right, bottom]. */
export type Crop = [number, number, number, number];
export const NO_CROP: Crop = [0, 0, 0, 0];

/** A rectangle in pixels. */
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface ViewState {
  scale: number;
  x: number;
  y: number;
  animate: boolean;
}
export const RESET_VIEW: ViewState = { scale: 1, x: 0, y: 0, animate: false };

export const MIN_SCALE = 1;
export const MAX_SCALE = 6;
export const PANEL_MAX_SCALE = 5;
const WIDE = 1.1;

export const isWideSize = (s: Size | undefined) => !!s && s.width > WIDE * s.height;

/** Each page once, or its two halves in reading order when splitting and the page is wide. */
export function buildViewItems(count: number, sizes: ReadonlyMap<number, Size>, split: boolean, direction: Direction): ViewItem[] {
  const out: ViewItem[] = [];
  const halves = split && direction !== 'vertical';
  for (let p = 0; p < count; p++) {
    if (halves && isWideSize(sizes.get(p))) {
      if (direction === 'rtl') out.push({ page: p, half: 2 }, { page: p, half: 1 });
      else out.push({ page: p, half: 1 }, { page: p, half: 2 });
    } else out.push({ page: p, half: 0 });
  }
  return out;
}

/** The crop of an item: the advised crop when cropping, and the hidden half of a half page. */
export function itemCrop(item: ViewItem, crop: readonly number[] | null | undefined, cropping: boolean): Crop {
  const c: Crop = cropping && crop && crop.length === 4 ? [crop[0], crop[1], crop[2], crop[3]] : [0, 0, 0, 0];
  if (item.half === 1) c[2] = Math.max(c[2], 0.5);
  if (item.half === 2) c[0] = Math.max(c[0], 0.5);
  return c;
}

/** The CSS inset that shows only the uncropped part, or null when nothing is hidden. */
export function cropInset(c: Crop): string | null {
  if (!c.some((f) => f > 0.0005)) return null;
  const p = (f: number) => `${(f * 100).toFixed(3)}%`;
  return `inset(${p(c[1])} ${p(c[2])} ${p(c[3])} ${p(c[0])})`;
}

/** Width over height of what an item shows; null when the size is unknown or nothing is left. */
export function croppedAspect(size: Size | undefined, c: Crop): number | null {
  if (!size || size.width <= 0 || size.height <= 0) return null;
  const w = size.width * (1 - c[0] - c[2]);
  const h = size.height * (1 - c[1] - c[3]);
  if (w <= 0 || h <= 0) return null;
  return w / h;
}

/**
 * Items grouped into what is shown together. In two-page mode an item stands alone when it is
 * the first and exactly one of cover-alone and offset is on, when it or the next one is wide, or
 * when it is the last.
 */
export function groupSpreads(items: readonly ViewItem[], two: boolean, coverAlone: boolean, offset: boolean,
  aspectOf: (i: ViewItem) => number | null): ViewItem[][] {
  const out: ViewItem[][] = [];
  const wide = (i: ViewItem) => (aspectOf(i) ?? 0) > WIDE;
  let i = 0;
  while (i < items.length) {
    const alone = !two || (i === 0 && coverAlone !== offset) || wide(items[i]) || i === items.length - 1 || wide(items[i + 1]);
    if (alone) {
      out.push([items[i]]);
      i += 1;
    } else {
      out.push([items[i], items[i + 1]]);
      i += 2;
    }
  }
  return out;
}

/** The spread showing (page, half); failing that the whole page, then its halves, then spread 0. */
export function spreadIndexOf(spreads: readonly ViewItem[][], page: number, half: number, direction: Direction): number {
  const find = (h: number) => spreads.findIndex((s) => s.some((i) => i.page === page && i.half === h));
  const firstHalf = direction === 'rtl' ? 2 : 1;
  for (const h of [half, 0, firstHalf, 3 - firstHalf]) {
    const at = find(h);
    if (at >= 0) return at;
  }
  return 0;
}

/** The page and half a position names; any other text opens page 0. */
export function parseComicPosition(position: string | null | undefined, count: number): { page: number; half: 0 | 1 | 2 } {
  const m = /^i:(\d+)(?::([12]))?$/.exec(position ?? '');
  if (!m) return { page: 0, half: 0 };
  const page = Math.max(0, Math.min(Math.max(0, count - 1), Number(m[1])));
  return { page, half: m[2] ? (Number(m[2]) as 1 | 2) : 0 };
}

export interface ComicLocation {
  position: string;
  progress: number;
  order: number;
  pageText: string;
}

/** What the reader frame saves and shows for a spread (paged) or the current page (vertical). */
export function comicLocation(spread: readonly ViewItem[] | null, current: number, count: number): ComicLocation {
  const first = spread?.[0];
  const firstPage = first ? first.page : current;
  const lastPage = spread && spread.length > 0 ? spread[spread.length - 1].page : current;
  const position = first ? `i:${first.page}${first.half ? `:${first.half}` : ''}` : `i:${current}`;
  const progress = count <= 1 ? 1 : Math.min(1, Math.max(0, lastPage / (count - 1)));
  const pageText = firstPage === lastPage ? `${firstPage + 1} / ${count}` : `${firstPage + 1}–${lastPage + 1} / ${count}`;
  return { position, progress, order: firstPage, pageText };
}

/** The page a fraction of the book points at. */
export const pageOfRatio = (f: number, count: number) =>
  Math.max(0, Math.min(count - 1, Math.round(Math.min(1, Math.max(0, Number.isFinite(f) ? f : 0)) * (count - 1))));

export interface PlacedItem {
  item: ViewItem;
  crop: Crop;
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface SpreadLayout {
  items: PlacedItem[];
  /** The laid-out area: at least the view, more when the spread is larger. */
  width: number;
  height: number;
}

const FALLBACK_ASPECT = 0.7;

/**
 * Places a spread's items in a view by the fit: screen fits the spread whole (two images meet in
 * the middle), width fills the width, height the height, original is the natural size. The first
 * item in reading order stands on the right in right-to-left books.
 */
export function layoutSpread(spread: readonly ViewItem[], view: Size, fit: Fit, rtl: boolean,
  sizeOf: (page: number) => Size | undefined, cropOf: (i: ViewItem) => Crop): SpreadLayout {
  const n = Math.max(1, spread.length);
  const vw = Math.max(1, view.width);
  const vh = Math.max(1, view.height);
  const dims = spread.map((item) => {
    const crop = cropOf(item);
    const size = sizeOf(item.page);
    const aspect = croppedAspect(size, crop) ?? FALLBACK_ASPECT;
    let w: number;
    let h: number;
    if (fit === 'width') {
      w = vw / n;
      h = w / aspect;
    } else if (fit === 'height') {
      h = vh;
      w = h * aspect;
    } else if (fit === 'original' && size) {
      w = size.width * (1 - crop[0] - crop[2]);
      h = size.height * (1 - crop[1] - crop[3]);
    } else {
      h = Math.min(vh, vw / n / aspect);
      w = h * aspect;
    }
    return { item, crop, w, h };
  });
  const ordered = rtl ? [...dims].reverse() : dims;
  const total = ordered.reduce((s, d) => s + d.w, 0);
  const tallest = ordered.reduce((m, d) => Math.max(m, d.h), 0);
  const width = Math.max(vw, total);
  const height = Math.max(vh, tallest);
  let x: number;
  if (fit === 'screen' && ordered.length === 2) x = vw / 2 - ordered[0].w;
  else x = (width - total) / 2;
  const top = fit === 'width' ? 0 : undefined;
  const items = ordered.map((d) => {
    const placed = { item: d.item, crop: d.crop, x, y: top ?? (height - d.h) / 2, w: d.w, h: d.h };
    x += d.w;
    return placed;
  });
  return { items, width, height };
}

/** Zoom about a point of the view, keeping it still; at most 1.001 is no zoom. */
export function zoomAbout(v: ViewState, factor: number, px: number, py: number, animate = false): ViewState {
  const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, v.scale * factor));
  if (scale <= 1.001) return { ...RESET_VIEW, animate };
  const cx = (px - v.x) / v.scale;
  const cy = (py - v.y) / v.scale;
  return { scale, x: px - cx * scale, y: py - cy * scale, animate };
}

/** The scale and translation that centre a panel in the view. */
export function zoomToPanel(r: Rect, vw: number, vh: number, spreadLeft: number, spreadTop: number): ViewState {
  const scale = Math.max(0.5, Math.min((vw * 0.96) / r.w, (vh * 0.96) / r.h, PANEL_MAX_SCALE));
  return {
    scale,
    x: vw / 2 - spreadLeft - scale * (r.x + r.w / 2),
    y: vh / 2 - spreadTop - scale * (r.y + r.h / 2),
    animate: true,
  };
}

/**
 * An item's panels in the view's pixels: those of the reading direction whose centre lies in
 * the visible band, clipped to it and mapped onto the placed image. A half page contributes only
 * when it holds two or more.
 */
export function visiblePanels(a: PageAnalysis | null | undefined, placed: PlacedItem, rtl: boolean): Rect[] {
  if (!a) return [];
  const list = (rtl ? a.panelsRtl : a.panelsLtr) ?? [];
  const [l, t, r, b] = placed.crop;
  const vw = 1 - l - r;
  const vh = 1 - t - b;
  if (vw <= 0 || vh <= 0) return [];
  const out: Rect[] = [];
  for (const p of list) {
    if (!Array.isArray(p) || p.length !== 4) continue;
    const [x, y, w, h] = p;
    const cx = x + w / 2;
    if (cx < l || cx > 1 - r) continue;
    const x0 = Math.max(x, l);
    const y0 = Math.max(y, t);
    const x1 = Math.min(x + w, 1 - r);
    const y1 = Math.min(y + h, 1 - b);
    if (x1 <= x0 || y1 <= y0) continue;
    out.push({
      x: placed.x + ((x0 - l) / vw) * placed.w,
      y: placed.y + ((y0 - t) / vh) * placed.h,
      w: ((x1 - x0) / vw) * placed.w,
      h: ((y1 - y0) / vh) * placed.h,
    });
  }
  if (placed.item.half !== 0 && out.length < 2) return [];
  return out;
}

/**
 * The panels of a laid-out spread in reading order: page by page as the spread is read (the
 * right-hand page first in right-to-left books, although the layout lists its items from left to
 * right), each page's panels in the reading direction.
 */
export function spreadPanels(layout: SpreadLayout, analysisOf: (page: number) => PageAnalysis | null | undefined, rtl: boolean): Rect[] {
  const reading = rtl ? [...layout.items].reverse() : layout.items;
  return reading.flatMap((placed) => visiblePanels(analysisOf(placed.item.page), placed, rtl));
}

/**
 * The width to ask the hq route for, or null for the page as stored: only when the display needs
 * more than 1.3 × the scan's width, rounded up to 128 and at most 4096.
 */
export function upscaleWidth(o: {
  natural: Size | undefined; crop: Crop; view: Size; dpr: number; fit: Fit; itemsInSpread: number;
  vertical: boolean; verticalZoom: number;
}): number | null {
  const { natural, crop, view } = o;
  if (!natural || natural.width <= 0 || natural.height <= 0 || view.width <= 0) return null;
  let target: number;
  if (o.vertical) target = Math.min(view.width, 860 * o.verticalZoom) * o.dpr;
  else {
    if (o.fit === 'original') return null;
    const aspect = croppedAspect(natural, crop) ?? natural.width / natural.height;
    const byWidth = view.width / Math.max(1, o.itemsInSpread);
    const byHeight = view.height * aspect;
    const shown = o.fit === 'width' ? byWidth : o.fit === 'height' ? byHeight : Math.min(byWidth, byHeight);
    const visible = 1 - crop[0] - crop[2];
    if (visible <= 0) return null;
    target = (shown / visible) * o.dpr;
  }
  if (target <= 1.3 * natural.width) return null;
  return Math.min(4096, Math.ceil(target / 128) * 128);
}

/** The CSS filter of the image adjustments, or "" when they change nothing. */
export function imageFilter(o: { brightness: number; contrast: number; saturation: number; sharpness: number; grayscale: boolean }, bookId: string): string {
  const parts: string[] = [];
  if (o.brightness !== 1) parts.push(`brightness(${o.brightness})`);
  if (o.contrast !== 1) parts.push(`contrast(${o.contrast})`);
  if (o.saturation !== 1) parts.push(`saturate(${o.saturation})`);
  if (o.grayscale) parts.push('grayscale(1)');
  if (o.sharpness > 0.01) parts.push(`url(#${sharpenId(bookId)})`);
  return parts.join(' ');
}

export const sharpenId = (bookId: string) => `ov-sharpen-${bookId}`;

/** The 3 × 3 sharpening kernel: 1 + 4k in the centre, −k beside it. */
export function sharpenKernel(sharpness: number): string {
  const k = Math.round(sharpness * 0.9 * 1000) / 1000;
  return [0, -k, 0, -k, 1 + 4 * k, -k, 0, -k, 0].map((v) => String(Object.is(v, -0) ? 0 : v)).join(' ');
}

/**
 * Pages to hold decoded: the next two spreads, the four pages after the current spread and the
 * previous spread.
 */
export function preloadPages(spreads: readonly ViewItem[][], at: number, count: number): number[] {
  const pages = new Set<number>();
  for (const s of [spreads[at + 1], spreads[at + 2], spreads[at - 1]]) s?.forEach((i) => pages.add(i.page));
  const last = spreads[at]?.[spreads[at].length - 1]?.page ?? 0;
  for (let p = last + 1; p <= last + 4 && p < count; p++) pages.add(p);
  for (const i of spreads[at] ?? []) pages.delete(i.page);
  return [...pages];
}

/** A page number the jump dialog accepts: a whole number from 1 to the count. */
export function jumpTarget(text: string, count: number): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 && n <= count ? n - 1 : null;
}

/** The name the save dialog proposes, and its filter's extension. */
export function saveName(name: string | undefined, page: number): { file: string; ext: string } {
  if (!name) return { file: `${page + 1}.jpg`, ext: 'jpg' };
  const file = name.split('/').pop() || `${page + 1}.jpg`;
  const dot = file.lastIndexOf('.');
  const ext = dot > 0 ? file.slice(dot + 1).toLowerCase() : 'jpg';
  return { file, ext: ext || 'jpg' };
}
