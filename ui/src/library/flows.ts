// How books and folders enter the library from the interface; each flow refreshes on success.
import { libraryApi } from './api';
import { openDialog } from '../api/shell';
import { showToast } from '../controls/toasts';
import { handOver } from '../frame/intake';
import { t } from '../i18n';
import { nav } from '../stores/appState';

export const errorText = (e: unknown) => String(e).replace(/^Error: /, '');

export async function addFolderFlow() {
  let picked: string | string[] | null;
  try {
    picked = await openDialog({ directory: true, title: t('folders.pick') });
  } catch {
    return;
  }
  const path = Array.isArray(picked) ? picked[0] : picked;
  if (!path) return;
  showToast(t('folders.scanning'), 'info');
  try {
    const r = await libraryApi.addFolder<{ added?: number }>(path);
    const count = Number(r?.added ?? 0);
    showToast(t('folders.added', { count }), 'success');
    nav.refresh();
  } catch (e) {
    showToast(`${t('folders.addFailed')} (${errorText(e)})`, 'error');
  }
}

export async function rescanFlow() {
  showToast(t('folders.scanning'), 'info');
  try {
    const r = await libraryApi.rescan<{ added?: number; removed?: number }>();
    showToast(t('folders.rescanned', { added: Number(r?.added ?? 0), removed: Number(r?.removed ?? 0) }), 'success');
    nav.refresh();
  } catch (e) {
    showToast(errorText(e), 'error');
  }
}

export async function removeFolderFlow(path: string) {
  try {
    await libraryApi.removeFolder(path);
    showToast(t('settings.folderRemoved'), 'info');
    nav.refresh();
  } catch (e) {
    showToast(errorText(e), 'error');
  }
}

const TEXT_EXT = ['epub', 'txt', 'md', 'markdown', 'html', 'htm', 'xhtml', 'docx', 'fb2', 'mobi', 'azw', 'azw3', 'prc'];
const COMIC_EXT = ['cbz', 'zip', 'cbr', 'rar', 'cb7', '7z'];
let picking = false;

/** The file picker for book files; a second request while it is open is ignored. */
export async function addFilesFlow() {
  if (picking) return;
  picking = true;
  let picked: string | string[] | null = null;
  try {
    picked = await openDialog({
      multiple: true,
      title: t('imp.addFilesTitle'),
      filters: [
        { name: t('imp.filterBooks'), extensions: [...TEXT_EXT, 'pdf', ...COMIC_EXT] },
        { name: t('imp.filterText'), extensions: TEXT_EXT },
        { name: 'PDF', extensions: ['pdf'] },
        { name: t('imp.filterComics'), extensions: COMIC_EXT },
      ],
    });
  } catch {
    picked = null;
  } finally {
    picking = false;
  }
  const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
  if (paths.length > 0) await handOver(paths);
}
