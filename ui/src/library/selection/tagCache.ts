// The last list of tags in use: loaded on first use, loaded again after a tag change and when the
// sidebar's tag menu opens. A failed load leaves an empty list.
import { useEffect } from 'react';
import { libraryApi } from '../api';
import { createStore } from '../../stores/store';
import type { TagCount } from './rules';

const store = createStore<TagCount[] | null>(null);
let pending: Promise<TagCount[]> | null = null;

export function reloadTags(): Promise<TagCount[]> {
  const run = libraryApi.allTags<TagCount[]>().then(
    (list) => (Array.isArray(list) ? list : []),
    () => [],
  );
  pending = run;
  return run.then((list) => {
    // An older answer never overwrites a newer one.
    if (pending === run) {
      store.set(list);
      pending = null;
    }
    return list;
  });
}

export const cachedTags = () => store.get() ?? [];

/** The cached tags, loading them the first time a field asks. */
export function useTagCache(): TagCount[] {
  const list = store.use();
  useEffect(() => {
    if (store.get() === null && pending === null) void reloadTags();
  }, []);
  return list ?? [];
}
