// What the comic viewer and the conversion panel use of the back end: the comic commands, one
// analysis request per page, and the address of an enlarged page.
import { comicApi, contentUrl } from '../api';

export { comicApi };

/** A rectangle as fractions of the page's width and height: [x, y, w, h]. */
export type PageRect = [number, number, number, number];

/** A page's size, its advised crop ([left, top, right, bottom] to cut away) and its panels in both reading orders. */
export interface PageAnalysis {
  width: number;
  height: number;
  crop: [number, number, number, number] | null;
  panelsLtr: PageRect[];
  panelsRtl: PageRect[];
}

// Kept for the lifetime of the page: a failed analysis stays null and is not asked for again.
const analyses = new Map<string, Promise<PageAnalysis | null>>();

/** The analysis of one page, asked for once; two callers of the same page share the request. */
export function cachedAnalysis(id: string, page: number): Promise<PageAnalysis | null> {
  const key = `${id}:${page}`;
  let hit = analyses.get(key);
  if (!hit) {
    hit = (comicApi.analyze(id, page) as Promise<PageAnalysis>).then(
      (a) => a ?? null,
      () => null,
    );
    analyses.set(key, hit);
  }
  return hit;
}

/** The address of page `page` re-rendered `width` pixels wide. */
export const hqPageUrl = (id: string, page: number, width: number) => contentUrl(`hq/${id}/${page}/${width}`);
