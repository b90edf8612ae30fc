// The search tabs' result cache in local storage ("orvel.discoverCache.v1"): one entry per source,
// filter and query, newest last, written a moment after the last change; and each tab's
// committed query and facets ("orvel.discoverState.v1").
import type { DiscoverBook } from '../api';
import { readStoredJson, writeStored } from './storage';

export const CACHE_KEY = 'orvel.discoverCache.v1';
export const STATE_KEY = 'orvel.discoverState.v1';

export const FRESH_MS = 6 * 3600_000;
export const MAX_AGE_MS = 14 * 24 * 3600_000;
export const MAX_ENTRIES = 30;
export const MAX_ROWS = 300;
export const WRITE_DELAY_MS = 300;

export interface CacheEntry {
  results: DiscoverBook[];
  count: number;
  hasNext: boolean;
  /** The highest page merged in. */
  page: number;
  /** When the first page was last fetched (ms since the epoch). */
  at: number;
}

export const cacheKey = (source: string, filter: string, query: string) => `${source}|${filter}|${query.trim().toLowerCase()}`;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' ? v : null);

const optionalText = (v: unknown) => v === null || typeof v === 'string';
const isFormat = (f: unknown): f is DiscoverBook['formats'][number] =>
  isObject(f) && typeof f.label === 'string' && typeof f.url === 'string';

function readRow(v: unknown): DiscoverBook | null {
  if (!isObject(v) || typeof v.id !== 'string' || typeof v.title !== 'string') return null;
  // A row as the cache wrote it is taken as it is; only a damaged one is rebuilt.
  if (optionalText(v.author) && optionalText(v.coverUrl) && optionalText(v.summary) && optionalText(v.language)
    && typeof v.source === 'string' && Array.isArray(v.formats) && v.formats.every((f) => isFormat(f) && typeof f.mime === 'string')) {
    return v as unknown as DiscoverBook;
  }
  const formats = Array.isArray(v.formats)
    ? v.formats.filter(isFormat).map((f) => ({ label: f.label, url: f.url, mime: typeof f.mime === 'string' ? f.mime : '' }))
    : [];
  return {
    id: v.id, title: v.title, author: text(v.author), coverUrl: text(v.coverUrl), summary: text(v.summary),
    language: text(v.language), formats, source: typeof v.source === 'string' ? v.source : '',
  };
}

function readEntry(v: unknown, now: number): CacheEntry | null {
  if (!isObject(v) || !Array.isArray(v.results)) return null;
  const at = typeof v.at === 'number' && Number.isFinite(v.at) ? v.at : 0;
  if (now - at >= MAX_AGE_MS) return null;
  const results = v.results.map(readRow).filter((r): r is DiscoverBook => r !== null);
  const page = typeof v.page === 'number' && v.page >= 1 ? Math.floor(v.page) : 1;
  return {
    results, at, page,
    count: typeof v.count === 'number' && v.count >= 0 ? v.count : results.length,
    hasNext: v.hasNext === true,
  };
}

let cache: Map<string, CacheEntry> | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;

function loaded(): Map<string, CacheEntry> {
  if (cache) return cache;
  const started = performance.now();
  cache = new Map();
  const now = Date.now();
  const raw = readStoredJson(CACHE_KEY);
  if (Array.isArray(raw)) {
    for (const pair of raw) {
      if (!Array.isArray(pair) || typeof pair[0] !== 'string') continue;
      const entry = readEntry(pair[1], now);
      if (entry) {
        cache.delete(pair[0]);
        cache.set(pair[0], entry);
      }
    }
    while (cache.size > MAX_ENTRIES) cache.delete(cache.keys().next().value!);
  }
  // The load's duration goes to the page's performance timeline, where the benchmark reads it.
  performance.measure?.('orvel.discoverCache.load', { start: started });
  return cache;
}

/** A list longer than the cache keeps is cut to whole pages, and has more pages again. */
export function cutToWholePages(entry: CacheEntry): CacheEntry {
  const rows = entry.results.length;
  if (rows <= MAX_ROWS) return entry;
  const perPage = Math.max(1, Math.ceil(rows / Math.max(1, entry.page)));
  const pages = Math.max(1, Math.floor(MAX_ROWS / perPage));
  return { ...entry, results: entry.results.slice(0, pages * perPage), page: pages, hasNext: true };
}

export function cachedEntry(key: string): CacheEntry | undefined {
  return loaded().get(key);
}

/** Stores an entry as the newest; the oldest beyond the limit drop out. */
export function storeEntry(key: string, entry: CacheEntry) {
  const map = loaded();
  map.delete(key);
  map.set(key, cutToWholePages(entry));
  while (map.size > MAX_ENTRIES) map.delete(map.keys().next().value!);
  if (timer !== undefined) clearTimeout(timer);
  timer = setTimeout(writeCache, WRITE_DELAY_MS);
}

function isQuotaError(e: unknown) {
  if (!(e instanceof DOMException)) return false;
  return e.name === 'QuotaExceededError' || e.name === 'NS_ERROR_DOM_QUOTA_REACHED' || e.code === 22 || e.code === 1014;
}

/** Writes the cache; when storage is full the oldest entries go until the rest fits. */
export function writeCache() {
  timer = undefined;
  const map = loaded();
  for (;;) {
    try {
      window.localStorage.setItem(CACHE_KEY, JSON.stringify([...map]));
      return;
    } catch (e) {
      if (!isQuotaError(e) || map.size === 0) return;
      map.delete(map.keys().next().value!);
    }
  }
}

/** The entries, oldest first (for tests and the benchmark). */
export const cacheEntries = () => [...loaded()];

export function resetDiscoverCacheForTests() {
  if (timer !== undefined) clearTimeout(timer);
  timer = undefined;
  cache = null;
}

export interface TabState {
  q: string;
  facets: Record<string, string>;
}

export function readTabState(source: string): TabState {
  const all = readStoredJson(STATE_KEY);
  const own = isObject(all) ? all[source] : null;
  if (!isObject(own)) return { q: '', facets: {} };
  const facets: Record<string, string> = {};
  if (isObject(own.facets)) {
    for (const [k, v] of Object.entries(own.facets)) if (typeof v === 'string') facets[k] = v;
  }
  return { q: typeof own.q === 'string' ? own.q : '', facets };
}

export function writeTabState(source: string, state: TabState) {
  const all = readStoredJson(STATE_KEY);
  writeStored(STATE_KEY, JSON.stringify({ ...(isObject(all) ? all : {}), [source]: state }));
}
