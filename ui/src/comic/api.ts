// What the comic viewer and the conversion panel use of the back end: the comic commands, one
// analysis request per page, and the address of an enlarged page.
import { invoke } from '../api/bridge';
import { contentUrl } from '../api/content';

export const comicApi = {
  analyze: (id: string, page: number) => invoke('comic_analyze', { id, page }),
  savePage: (id: string, page: number, path: string) => invoke('comic_save_page', { id, page, path }),
  copyPage: (id: string, page: number) => invoke('comic_copy_page', { id, page }),
  setCover: (id: string, page: number) => invoke('comic_set_cover', { id, page }),
  convert: (id: string, mode: string) => invoke<string>('comic_convert', { id, mode }),
  cancel: (jobId: string) => invoke('comic_convert_cancel', { jobId }),
  replaceOriginal: (bookId: string, newPath: string) => invoke('comic_replace_original', { bookId, newPath }),
  keepBoth: (newPath: string) => invoke('comic_keep_both', { newPath }),
};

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
