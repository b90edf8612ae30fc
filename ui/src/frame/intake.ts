// Where dropped, handed-over and launch files go: added to the library; one book opens at once.
import { libraryApi } from '../library/api';
import { showToast } from '../controls/toasts';
import { t } from '../i18n';
import { nav } from '../stores/appState';

type Intake = (paths: string[]) => void | Promise<void>;

async function addToLibrary(paths: string[]) {
  if (paths.length === 0) return;
  try {
    const books = await libraryApi.addPaths<{ id: string }[]>(paths);
    const list = Array.isArray(books) ? books : [];
    nav.refresh();
    if (list.length === 0) showToast(t('drop.nothing'), 'error');
    else if (list.length === 1) nav.openBook(list[0].id);
    else showToast(t('drop.added', { count: list.length }), 'success');
  } catch (e) {
    showToast(`${t('drop.failed')} (${String(e)})`, 'error');
  }
}

let intake: Intake = addToLibrary;

/** The library area may put a flow of its own in place of the plain one. */
export function setIntake(flow: Intake) {
  intake = flow;
}

export function handOver(paths: unknown) {
  const list = Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string') : [];
  return intake(list);
}
