// The collections the sidebar, the dialog and the picker show, and the private shelf's status.
import { libraryApi } from '../api';
import { createStore } from '../../stores/store';
import type { CollectionInfo } from './rules';

const collectionsStore = createStore<CollectionInfo[]>([]);
export const collections = () => collectionsStore.get();
export const useCollections = () => collectionsStore.use();

let loadSeq = 0;
/** Loads the list again; a failed load keeps what was shown, an older answer never wins. */
export async function reloadCollections(): Promise<CollectionInfo[]> {
  const seq = ++loadSeq;
  try {
    const list = await libraryApi.collections<CollectionInfo[]>();
    if (seq === loadSeq && Array.isArray(list)) collectionsStore.set(list);
  } catch {
    // keep the last list
  }
  return collectionsStore.get();
}

export interface SecretStatus {
  hasPassword: boolean;
  unlocked: boolean;
  secretBooks: number;
}
const secretStore = createStore<SecretStatus>({ hasPassword: false, unlocked: false, secretBooks: 0 });
export const secretStatus = () => secretStore.get();
export const useSecretStatus = () => secretStore.use();
let secretLoad: Promise<void> | null = null;
/** Loads the status again; calls made in one turn (the views of one change) share one request. */
export function reloadSecretStatus(): Promise<void> {
  secretLoad ??= Promise.resolve().then(async () => {
    secretLoad = null;
    try {
      const s = await libraryApi.secretStatus<Partial<SecretStatus>>();
      secretStore.set({ hasPassword: !!s?.hasPassword, unlocked: !!s?.unlocked, secretBooks: Number(s?.secretBooks ?? 0) });
    } catch {
      // keep the last status
    }
  });
  return secretLoad;
}
