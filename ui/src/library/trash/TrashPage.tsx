// The trash: the library view of trashed books, with the 30-day note and emptying the trash.
import { lazy, Suspense, useEffect, useState } from 'react';
import { libraryApi } from '../api';
import { Button } from '../../controls/controls';
import { Icon } from '../../controls/icons';
import { confirmDialog } from '../../controls/dialogs';
import { showToast } from '../../controls/toasts';
import { t as text, useT } from '../../i18n';
import { nav, useAppState } from '../../stores/appState';
import '../stats/stats.css';

const LibraryPage = lazy(() => import('../LibraryPage').then((m) => ({ default: m.LibraryPage })));


export async function emptyTrashFlow() {
  const t = text;
  const ok = await confirmDialog({ title: t('lib.emptyTrashTitle'), body: t('lib.emptyTrashBody'), confirm: t('lib.emptyTrash'), danger: true });
  if (!ok) return;
  try {
    const count = Number(await libraryApi.emptyTrash());
    showToast(t('lib.trashEmptied', { count }), 'success');
  } catch (e) {
    showToast(String(e), 'error');
  }
  nav.refresh();
}

export function TrashPage() {
  const t = useT();
  const { libraryVersion } = useAppState();
  const [count, setCount] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    libraryApi.list({ filter: 'trash' }).then(
      (list) => live && setCount(Array.isArray(list) ? list.length : 0),
      () => live && setCount(0),
    );
    return () => { live = false; };
  }, [libraryVersion]);
  return (
    <Suspense fallback={null}>
      <LibraryPage trashMode headActions={
        <>
          <span className="lx-trash-note"><Icon name="info" size={16} />{t('lib.trashNote')}</span>
          <Button variant="danger" icon="trash" disabled={!count} onClick={() => void emptyTrashFlow()}>{t('lib.emptyTrash')}</Button>
        </>
      } />
    </Suspense>
  );
}
