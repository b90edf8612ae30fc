// Where the comic pages are on screen and where each translated bubble goes over its page.
import { contentUrl } from '../../api/content';

/** The longest side of a page image sent to the vision model. */
export const MAX_IMAGE_SIDE = 1568;
/** Narrower page images (thumbnails, pages still loading) are not pages being read. */
export const MIN_PAGE_WIDTH = 40;

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Bubble {
  x: number;
  y: number;
  w: number;
  h: number;
  text: string;
  translation: string;
}

export interface BubbleBox {
  left: number;
  top: number;
  width: number;
  minHeight: number;
  fontSize: number;
  translation: string;
  text: string;
}

/** The page image's size once scaled so that its longer side is at most 1568 px (never enlarged). */
export function scaledSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, MAX_IMAGE_SIDE / Math.max(width, height, 1));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/** Only a translation that says something new is laid over the artwork. */
export const needsBox = (b: Bubble) => b.translation.trim() !== '' && b.translation !== b.text;

/** The box of one bubble (x, y, w, h as fractions of the image), padded a little and kept on the image. */
export function bubbleBox(image: Rect, b: Bubble): BubbleBox {
  const right = image.left + image.width;
  const bottom = image.top + image.height;
  const padX = Math.min(b.w * 0.08, 0.03) * image.width;
  const padY = Math.min(b.h * 0.1, 0.02) * image.height;
  const left = Math.max(image.left, image.left + b.x * image.width - padX);
  const top = Math.max(image.top, image.top + b.y * image.height - padY);
  const width = Math.min(right - left, Math.max(28, b.w * image.width + 2 * padX));
  const minHeight = Math.min(bottom - top, Math.max(18, b.h * image.height + 2 * padY));
  const chars = Array.from(b.translation).length;
  const fontSize = Math.max(10, Math.min(18, 0.62 * Math.sqrt((width * minHeight) / Math.max(8, chars))));
  return { left, top, width, minHeight, fontSize, translation: b.translation, text: b.text };
}

/**
 * The picture's own rectangle inside the element: with contain fitting the picture is centred
 * at its aspect ratio, leaving bands that belong to no page.
 */
export function drawnRect(box: Rect, naturalWidth: number, naturalHeight: number, fit: string): Rect {
  if (fit !== 'contain' || !(naturalWidth > 0 && naturalHeight > 0) || !(box.width > 0 && box.height > 0)) return box;
  const scale = Math.min(box.width / naturalWidth, box.height / naturalHeight);
  const width = naturalWidth * scale;
  const height = naturalHeight * scale;
  return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
}

const absolute = (url: string) => new URL(url, document.baseURI).href;

const prefixes = new Map<string, [string, RegExp][]>();
/** The addresses this book's page images start with (the overlay asks every frame, so they are kept). */
function routesOf(bookId: string): [string, RegExp][] {
  let routes = prefixes.get(bookId);
  if (!routes) {
    routes = [
      [absolute(contentUrl(`page/${bookId}/`)), /^(\d+)(?:[?#].*)?$/],
      [absolute(contentUrl(`hq/${bookId}/`)), /^(\d+)\/\d+(?:[?#].*)?$/],
    ];
    if (prefixes.size > 16) prefixes.clear();
    prefixes.set(bookId, routes);
  }
  return routes;
}

/**
 * Reads a page index from an image address of this book: its page image or its enlarged form.
 * Null for anything else (covers, another book's pages).
 */
export function pageOfSource(src: string, bookId: string): number | null {
  if (!src) return null;
  let url: string;
  try {
    url = absolute(src);
  } catch {
    return null;
  }
  for (const [prefix, rest] of routesOf(bookId)) {
    if (!url.startsWith(prefix)) continue;
    const m = rest.exec(url.slice(prefix.length));
    if (m) return Number(m[1]);
  }
  return null;
}

// The page of each image element, read again only when its address changes.
const known = new WeakMap<HTMLImageElement, { src: string; bookId: string; page: number | null }>();
function pageOfImage(el: HTMLImageElement, bookId: string): number | null {
  const src = el.currentSrc || el.getAttribute('src') || '';
  const hit = known.get(el);
  if (hit && hit.src === src && hit.bookId === bookId) return hit.page;
  const page = pageOfSource(src, bookId);
  known.set(el, { src, bookId, page });
  return page;
}

export interface PageImage {
  page: number;
  el: HTMLImageElement;
}

const rectOf = (r: DOMRect): Rect => ({ left: r.left, top: r.top, width: r.width, height: r.height });

/** The book's page images in the page area, thumbnails left out. */
export function pageImages(area: ParentNode, bookId: string): PageImage[] {
  const out: PageImage[] = [];
  for (const el of area.querySelectorAll('img')) {
    const page = pageOfImage(el, bookId);
    if (page !== null && !el.closest('.cx-thumbs')) out.push({ page, el });
  }
  return out;
}

export interface Viewport {
  width: number;
  height: number;
}

const windowSize = (): Viewport => ({ width: window.innerWidth, height: window.innerHeight });

/** Whether an image box counts as a page on screen: wide enough and inside the window. */
export function onScreen(r: Rect, view: Viewport, horizontal = true): boolean {
  if (r.width <= MIN_PAGE_WIDTH) return false;
  if (r.top >= view.height || r.top + r.height <= 0) return false;
  return !horizontal || (r.left < view.width && r.left + r.width > 0);
}

/** The pages on screen, in page order; the current page when none is. */
export function visiblePages(area: ParentNode | null, bookId: string, current: number, view: Viewport = windowSize()): number[] {
  const pages = new Set<number>();
  if (area) {
    for (const { page, el } of pageImages(area, bookId)) {
      if (onScreen(rectOf(el.getBoundingClientRect()), view)) pages.add(page);
    }
  }
  if (pages.size === 0) pages.add(current);
  return [...pages].sort((a, b) => a - b);
}

/** The page number after "i:" in a comic position, else 0. */
export function currentPage(position: string | null | undefined): number {
  const m = /^i:(\d+)/.exec(position ?? '');
  return m ? Number(m[1]) : 0;
}

export interface PlacedPage {
  page: number;
  /** The picture on screen. */
  rect: Rect;
  /** What of it can be seen: a split page or a cropped margin is cut off by its frame. */
  clip: Rect;
}

/** Where each page image of the book lies on screen now, for the pages that count as visible. */
export function placedPages(area: ParentNode, bookId: string, view: Viewport = windowSize()): PlacedPage[] {
  const out: PlacedPage[] = [];
  for (const { page, el } of pageImages(area, bookId)) {
    const box = rectOf(el.getBoundingClientRect());
    if (!onScreen(box, view, false)) continue;
    // Only a picture whose shape differs from its element can be fitted inside it.
    const { naturalWidth: nw, naturalHeight: nh } = el;
    const fitted = nw > 0 && nh > 0 && box.height > 0 && Math.abs((box.width * nh) / (box.height * nw) - 1) > 0.002;
    const rect = fitted ? drawnRect(box, nw, nh, getComputedStyle(el).objectFit) : box;
    const frame = el.closest('.cx-item');
    out.push({ page, rect, clip: frame ? rectOf(frame.getBoundingClientRect()) : rect });
  }
  return out;
}

/** The boxes of one placed page: bubbles with a new translation whose centre can be seen. */
export function pageBoxes(placed: PlacedPage, bubbles: readonly Bubble[]): BubbleBox[] {
  const { clip } = placed;
  const out: BubbleBox[] = [];
  for (const b of bubbles) {
    if (!needsBox(b)) continue;
    const cx = placed.rect.left + (b.x + b.w / 2) * placed.rect.width;
    const cy = placed.rect.top + (b.y + b.h / 2) * placed.rect.height;
    if (cx < clip.left || cx > clip.left + clip.width || cy < clip.top || cy > clip.top + clip.height) continue;
    out.push(bubbleBox(placed.rect, b));
  }
  return out;
}

/** Whole-pixel positions and sizes of the boxes, to tell whether they moved. */
export const boxesKey = (boxes: readonly BubbleBox[]) =>
  boxes.map((b) => `${Math.round(b.left)},${Math.round(b.top)},${Math.round(b.width)},${Math.round(b.minHeight)}`).join(';');

/** What the boxes show, apart from where: when only this stays, moving them is enough. */
export const boxesShape = (boxes: readonly BubbleBox[]) =>
  boxes.map((b) => `${Math.round(b.width)},${Math.round(b.minHeight)},${b.fontSize.toFixed(1)},${b.translation}\u0000${b.text}`).join('\u0001');
