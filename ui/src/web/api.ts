// The web area's commands: the two book searches, fetched texts, book downloads, web pages and
// feeds. Each function only names its command and its argument keys; the promise rejects with the
// back end's error text unchanged.
import { invoke } from '../api/bridge';

/** One downloadable form of a found book. */
export interface DiscoverFormat {
  label: string;
  url: string;
  mime: string;
}

/** One found book, as both searches and the catalogue browser give it. */
export interface DiscoverBook {
  id: string;
  title: string;
  author: string | null;
  coverUrl: string | null;
  summary: string | null;
  language: string | null;
  formats: DiscoverFormat[];
  source: string;
}

/** One page of search results. */
export interface DiscoverPage {
  count: number;
  hasNext: boolean;
  results: DiscoverBook[];
}

export const webApi = {
  gutendexSearch: (query: string, page: number, filter = '') => invoke<DiscoverPage>('gutendex_search', { query, filter, page }),
  wikisourceSearch: (query: string, page: number, filter = '') => invoke<DiscoverPage>('wikisource_search', { query, filter, page }),
  fetchText: (url: string) => invoke<string>('fetch_text', { url }),
  downloadBook: (url: string, fileName: string | null) => invoke<string>('download_book', { url, fileName }),
  defaultDownloadDir: () => invoke<string>('default_download_dir', {}),
  webPreview: <T = unknown>(url: string) => invoke<T>('web_preview', { url }),
  webSave: <T = { id: string; title: string }>(url: string, series: string | null) => invoke<T>('web_save', { url, series }),
  feedFetch: <T = unknown>(url: string) => invoke<T>('feed_fetch', { url }),
  feedCheck: <T = unknown[]>(urls: string[]) => invoke<T>('feed_check', { urls }),
  feedForget: (url: string) => invoke('feed_forget', { url }),
};
