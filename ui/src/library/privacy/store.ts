// Incognito and the refresh after the shelf is locked or unlocked.
import { libraryApi } from '../api';
import { nav } from '../../stores/appState';
import { createStore } from '../../stores/store';
import { reloadCollections, reloadSecretStatus } from '../collections/store';

const incognitoStore = createStore<boolean>(false);
export const incognito = () => incognitoStore.get();
export const useIncognito = () => incognitoStore.use();

export async function loadIncognito() {
  try {
    incognitoStore.set(!!(await libraryApi.incognito()));
  } catch {
    // keep what is shown
  }
}

/** Sets incognito and shows what the back end answered; a failure changes nothing. */
export async function setIncognito(value: boolean) {
  try {
    incognitoStore.set(!!(await libraryApi.setIncognito(value)));
  } catch {
    // keep what is shown
  }
}

/** After a lock or unlock: the status, the collections and the page's data. */
export async function refreshAfterLockChange() {
  await reloadSecretStatus();
  await reloadCollections();
  nav.refresh();
}
