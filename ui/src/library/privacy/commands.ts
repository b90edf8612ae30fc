// The palette's and the shortcut's privacy commands.
import { libraryApi } from '../api';
import { reloadSecretStatus, secretStatus } from '../collections/store';
import { openPasswordDialog } from './PasswordDialog';
import { incognito, refreshAfterLockChange, setIncognito } from './store';
import { openUnlockDialog } from './UnlockDialog';

export async function toggleSecretShelf() {
  await reloadSecretStatus();
  const s = secretStatus();
  if (!s.hasPassword) {
    void openPasswordDialog();
    return;
  }
  if (!s.unlocked) {
    openUnlockDialog();
    return;
  }
  try {
    await libraryApi.secretLock();
  } catch {
    // the refresh shows what the back end has
  }
  await refreshAfterLockChange();
}

export const toggleIncognito = () => setIncognito(!incognito());
