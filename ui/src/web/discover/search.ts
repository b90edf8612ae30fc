// One search tab's searches: the cache first, the back end when the cached list is stale or
// missing, and pages merged into what is shown. Only the latest search's answer is applied.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { DiscoverPage } from '../api';
import { cachedEntry, cacheKey, FRESH_MS, storeEntry, type CacheEntry } from './cache';
import type { CatalogueDescriptor } from './catalogues';

/** What is shown after an answer for `page` arrives while `shown` is on screen. */
export function mergeAnswer(shown: CacheEntry | null, answer: DiscoverPage, page: number, forced: boolean, now: number): CacheEntry {
  if (page <= 1) {
    if (!forced && shown && shown.page > 1) {
      const fresh = new Set(answer.results.map((r) => r.id));
      return {
        results: [...answer.results, ...shown.results.filter((r) => !fresh.has(r.id))],
        count: answer.count, at: now, page: shown.page, hasNext: shown.hasNext,
      };
    }
    return { results: answer.results, count: answer.count, hasNext: answer.hasNext, page: 1, at: now };
  }
  const base = shown ?? { results: [], count: 0, hasNext: false, page: 0, at: now };
  const known = new Set(base.results.map((r) => r.id));
  return {
    results: [...base.results, ...answer.results.filter((r) => !known.has(r.id))],
    count: answer.count, hasNext: answer.hasNext, page, at: base.at,
  };
}

export interface SearchView {
  /** What is shown; null while nothing is (the skeleton). */
  entry: CacheEntry | null;
  loading: boolean;
  error: string | null;
}

/** Runs the searches of one tab for the committed query and filter. */
export function useCatalogueSearch(catalogue: CatalogueDescriptor, query: string, filter: string) {
  const [view, setView] = useState<SearchView>({ entry: null, loading: false, error: null });
  const shown = useRef<CacheEntry | null>(null);
  const latest = useRef(0);

  const show = useCallback((patch: Partial<SearchView>) => {
    if (patch.entry !== undefined) shown.current = patch.entry;
    setView((v) => ({ ...v, ...patch }));
  }, []);

  const search = useCallback(async (page: number, forced: boolean) => {
    const ticket = ++latest.current;
    const key = cacheKey(catalogue.source, filter, query);
    if (page <= 1 && !forced) {
      const cached = cachedEntry(key);
      if (cached) {
        show({ entry: cached, error: null });
        if (Date.now() - cached.at < FRESH_MS) {
          show({ loading: false });
          return;
        }
      } else show({ entry: null, error: null });
    }
    show({ loading: true });
    try {
      const answer = await catalogue.search(query, page, filter);
      if (ticket !== latest.current) return;
      const merged = mergeAnswer(shown.current, answer, page, forced, Date.now());
      storeEntry(key, merged);
      show({ entry: merged, loading: false, error: null });
    } catch (e) {
      if (ticket !== latest.current) return;
      const error = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
      show(shown.current ? { loading: false, error } : { entry: { results: [], count: 0, hasNext: false, page: 1, at: 0 }, loading: false, error });
    }
  }, [catalogue, query, filter, show]);

  useEffect(() => {
    void search(1, false);
  }, [search]);

  // A search still running when the tab goes away must not write into a view that is gone.
  useEffect(() => () => void ++latest.current, []);

  return {
    ...view,
    refresh: () => void search(1, true),
    more: () => void search((shown.current?.page ?? 0) + 1, false),
  };
}
