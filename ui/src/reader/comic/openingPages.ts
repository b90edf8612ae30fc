// The pages a comic opens at travel and decode while the reader's screen is built: the view's
// images then find them in the browser's memory cache, already decoded.
import { pageUrl } from '../../api/content';
import { parseComicPosition } from './layout';
import { effectiveComicOptions } from './options';

// Long enough for the view to mount and take the pictures over; the cache keeps them after.
const HOLD_MS = 10_000;

/** The pages shown first for a saved position: the page, and the one after it in two-page mode. */
export function openingPages(position: string | null | undefined, count: number, double: boolean): number[] {
  if (!(count > 0)) return [];
  const { page } = parseComicPosition(position, count);
  return double && page + 1 < count ? [page, page + 1] : [page];
}

export function fetchOpeningPages(bookId: string, position: string | null | undefined, count: number) {
  const opts = effectiveComicOptions(bookId);
  // Enlarged pages come from other addresses, sized from the view.
  if (opts.upscale) return;
  const held = openingPages(position, count, opts.spread === 'double' && opts.direction !== 'vertical').map((p) => {
    const img = new Image();
    img.decoding = 'async';
    img.src = pageUrl(bookId, p);
    img.decode().catch(() => {});
    return img;
  });
  if (held.length > 0) setTimeout(() => held.length = 0, HOLD_MS);
}
