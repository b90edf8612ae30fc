// The typed answers of the feed, preview and save commands, for the feed browser and the link tab.
import { webApi } from './api';

export interface FeedFile {
  url: string;
  mime: string;
  label: string;
}

export interface FeedItem {
  id: string;
  title: string;
  link: string | null;
  date: string | null;
  summary: string | null;
  image: string | null;
  author: string | null;
  files: FeedFile[];
  saved: boolean;
}

export interface ParsedFeed {
  title: string;
  link: string | null;
  description: string | null;
  items: FeedItem[];
}

export interface DiscoveredFeed {
  title: string;
  url: string;
  kind: string;
}

export type FeedListing =
  | { kind: 'feed'; url: string; feed: ParsedFeed }
  | { kind: 'opds'; url: string }
  | { kind: 'html'; url: string; feeds: DiscoveredFeed[] };

export interface FeedCheckResult {
  url: string;
  newCount: number;
  unread: number;
}

export interface WebPreview {
  kind: 'page' | 'book';
  url: string;
  fileName: string | null;
  title: string;
  site: string | null;
  author: string | null;
  published: string | null;
  excerpt: string | null;
  image: string | null;
  words: number;
  minutes: number;
  lang: string | null;
  savedBookId: string | null;
}

/** The fields of a saved book's record that these screens read. */
export interface SavedBook {
  id: string;
  title: string;
  [key: string]: unknown;
}

export const feedApi = {
  feedFetch: (url: string) => webApi.feedFetch<FeedListing>(url),
  feedCheck: (urls: string[]) => webApi.feedCheck<FeedCheckResult[]>(urls),
  feedForget: (url: string) => webApi.feedForget(url),
  webPreview: (url: string) => webApi.webPreview<WebPreview>(url),
  webSave: (url: string, series: string | null) => webApi.webSave<SavedBook>(url, series),
  fetchText: (url: string) => webApi.fetchText(url),
};
