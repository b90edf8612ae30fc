// The library page's code, fetched ahead of the first click on "Library". Once it is in, the page
// is drawn at once rather than through a lazy component, which would show its fallback first and
// hold the page back while the fallback is throttled.
import type { ComponentType } from 'react';

let loaded: ComponentType | null = null;
let loading: Promise<ComponentType> | null = null;

export function loadLibraryPage(): Promise<ComponentType> {
  loading ??= import('./LibraryPage').then(
    (m) => (loaded = () => <m.LibraryPage />),
    (e) => {
      loading = null;
      throw e;
    },
  );
  return loading;
}

export const loadedLibraryPage = () => loaded;
