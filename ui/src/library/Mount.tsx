// What the library area keeps on screen for as long as the interface runs: the dialogs, the
// undo snackbar, and the rule that leaving through the sidebar drops the library's scope.
import { useEffect } from 'react';
import { DialogHost } from '../controls/dialogs';
import { IconButton } from '../controls/controls';
import { useT } from '../i18n';
import { closeSnack, setDetailsOpener, useSnack } from './actions';
import { openBookDetails, setFindOnline } from './DetailsDialog';
import { clearScope } from './store';

function Snackbar() {
  const t = useT();
  const snack = useSnack();
  if (!snack) return null;
  return (
    <div className="snackbar" role="status">
      <span>{snack.message}</span>
      {snack.action ? (
        <button type="button" className="snack-action" onClick={() => { closeSnack(); snack.action!.run(); }}>
          {snack.action.label}
        </button>
      ) : null}
      <IconButton icon="x" size={14} label={t('lib.close')} onClick={closeSnack} />
    </div>
  );
}

export function LibraryMount() {
  useEffect(() => {
    setDetailsOpener(openBookDetails);
    setFindOnline((id, title, author) =>
      void import('./metaSearch/MetaSearchDialog').then((m) => m.openMetadataSearch(id, title, author)));
    // Any sidebar entry but a collection's shows the library unrestricted again.
    const onClick = (e: MouseEvent) => {
      const el = e.target as HTMLElement | null;
      const entry = el?.closest?.('.sidebar .nav-item');
      if (entry && !entry.closest('[data-collections]')) clearScope();
    };
    document.addEventListener('click', onClick, true);
    return () => document.removeEventListener('click', onClick, true);
  }, []);
  return (
    <>
      <DialogHost />
      <Snackbar />
    </>
  );
}
