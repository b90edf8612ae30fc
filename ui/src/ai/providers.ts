// The provider catalogue, asked for once and shared; a failed request is forgotten so that the
// next screen to need it asks again.
import { useSyncExternalStore } from 'react';
import { createStore } from '../stores/store';
import { aiApi } from './api';
import type { ProviderInfo } from './types';

const store = createStore<ProviderInfo[] | null>(null);
let pending: Promise<ProviderInfo[] | null> | null = null;

/** The catalogue, from the one request (made now when none is kept or under way); null on failure. */
export function loadProviders(): Promise<ProviderInfo[] | null> {
  const kept = store.get();
  if (kept) return Promise.resolve(kept);
  if (!pending) {
    pending = aiApi.providers().then(
      (list) => {
        pending = null;
        store.set(list);
        return list;
      },
      () => {
        pending = null;
        return null;
      },
    );
  }
  return pending;
}

function subscribe(listener: () => void) {
  const stop = store.subscribe(listener);
  if (store.get() === null) void loadProviders();
  return stop;
}

/** The catalogue, or null while it loads (or after a failed request). */
export const useProviders = (): ProviderInfo[] | null => useSyncExternalStore(subscribe, store.get, store.get);

/** Test hook: nothing kept, nothing under way. */
export function resetProvidersForTests() {
  pending = null;
  store.set(null);
}
