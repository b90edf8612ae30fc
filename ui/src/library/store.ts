// The library area's shared state: the scope of the library page, the selection and the cover
// time stamps that make changed covers load again.
import { useSyncExternalStore } from 'react';
import { setAppState } from '../stores/appState';
import { createStore } from '../stores/store';
import { emptyScope, noSelection, type BookPatch, type LibraryScope, type Selection } from './logic';
import { pdfCoverQueue } from './pdfCovers';

const scopeStore = createStore<LibraryScope>(emptyScope());
export const libraryScope = () => scopeStore.get();
export const useLibraryScope = () => scopeStore.use();

/** Shows the library restricted to one scope (exactly one field set). */
export function openScope(patch: Partial<LibraryScope>) {
  scopeStore.set({ ...emptyScope(), ...patch });
  setAppState({ page: 'library', filter: 'all', query: '', palette: false });
}
export function clearScope() {
  const s = scopeStore.get();
  if (s.collectionId !== null || s.tag !== null || s.series !== null || s.folder !== null) scopeStore.set(emptyScope());
}

const selectionStore = createStore<Selection>(noSelection());
export const selection = () => selectionStore.get();
export const useSelection = () => selectionStore.use();
export function setSelection(next: Selection) {
  const cur = selectionStore.get();
  if (cur === next) return;
  if (cur.anchor === next.anchor && cur.ids.size === next.ids.size && [...next.ids].every((id) => cur.ids.has(id))) return;
  selectionStore.set(next);
}
export const clearSelection = () => setSelection(noSelection());

// A change to a few books made from a library view, shown where those books are listed without
// listing the library again. Each view answers whether it could show it in place.
type PatchListener = (ids: ReadonlySet<string>, patch: BookPatch) => boolean;
const patchListeners = new Set<PatchListener>();
export function onBookPatch(l: PatchListener) {
  patchListeners.add(l);
  return () => {
    patchListeners.delete(l);
  };
}
/** Shows the change in the views that list books; false when none does or one must list again. */
export function patchBooks(ids: Iterable<string>, patch: BookPatch): boolean {
  if (patchListeners.size === 0) return false;
  const set = new Set(ids);
  let shown = true;
  for (const l of [...patchListeners]) shown = l(set, patch) && shown;
  return shown;
}

// Cover time stamps and failed covers, for the rest of the run.
const stamps = new Map<string, number>();
const failed = new Set<string>();
let coverVersion = 0;
const coverListeners = new Set<() => void>();
const subscribeCovers = (l: () => void) => {
  coverListeners.add(l);
  return () => coverListeners.delete(l);
};
export function bumpCover(id: string) {
  stamps.set(id, Date.now());
  failed.delete(id);
  coverVersion++;
  for (const l of [...coverListeners]) l();
}
export const coverStamp = (id: string) => stamps.get(id) ?? 0;
export const coverFailed = (id: string) => failed.has(id);
export const markCoverFailed = (id: string) => failed.add(id);
export const useCoverVersion = () => useSyncExternalStore(subscribeCovers, () => coverVersion, () => coverVersion);

/** Draws a cover for a PDF whose image failed; once drawn, its tiles load it. */
export const queuePdfCover = pdfCoverQueue(() => import('../reader/pdf/cover').then((m) => m.generatePdfCover), bumpCover);

// While the library scrolls its cards come and go from frame to frame: their covers are asked
// for once it rests, not for every card that passes by.
const restingStore = createStore(true);
let restTimer: ReturnType<typeof setTimeout> | undefined;
export function coversWaitForRest() {
  if (restingStore.get()) restingStore.set(false);
  clearTimeout(restTimer);
  restTimer = setTimeout(() => restingStore.set(true), 200);
}
export const useCoversResting = () => restingStore.use();
