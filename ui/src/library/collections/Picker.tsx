// The add-to-collection picker for chosen books: the manual collections, and a new one.
import { useEffect, useState } from 'react';
import { libraryApi } from '../api';
import { Button } from '../../controls/controls';
import { DialogShell, openDialog } from '../../controls/dialogs';
import { Icon } from '../../controls/icons';
import { showToast } from '../../controls/toasts';
import { useT } from '../../i18n';
import { nav } from '../../stores/appState';
import { errorText } from '../flows';
import { addBooksTo } from './CollectionsNav';
import { reloadCollections, useCollections } from './store';

function Picker({ ids, close }: { ids: string[]; close: () => void }) {
  const t = useT();
  const all = useCollections();
  const manual = all.filter((c) => !c.smart);
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    void reloadCollections();
  }, []);

  async function create() {
    const trimmed = name.trim();
    if (!trimmed || busy) return;
    setBusy(true);
    try {
      await libraryApi.createCollection(trimmed, null, ids);
    } catch (e) {
      showToast(errorText(e), 'error');
      setBusy(false);
      return;
    }
    await reloadCollections();
    nav.refresh();
    showToast(t('lib.createdWith', { name: trimmed, count: ids.length }), 'success');
    close();
  }

  return (
    <DialogShell title={t('lib.addToCollection')} subtitle={t('lib.nBooks', { count: ids.length })} icon="folder"
      width={440} onClose={close}>
      {manual.length === 0 ? (
        <p className="muted lx-picker-none">{t('lib.noCollections')}</p>
      ) : (
        <ul className="lx-picker-list">
          {manual.map((c) => (
            <li key={c.id}>
              <button type="button" className="lx-picker-item" disabled={busy}
                onClick={async () => {
                  setBusy(true);
                  if (await addBooksTo(c, ids, ids.length)) close();
                  else setBusy(false);
                }}>
                <Icon name={c.secret ? 'lock' : 'folder'} size={18} />
                <span className="lx-picker-name">{c.name}</span>
                <span className="lx-colnav-count">{c.count}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      <form className="lx-picker-new" onSubmit={(e) => { e.preventDefault(); void create(); }}>
        <input className="lx-input" value={name} placeholder={t('lib.newCollectionName')} aria-label={t('lib.newCollectionName')}
          onChange={(e) => setName(e.target.value)} />
        <Button type="submit" variant="primary" disabled={busy || name.trim() === ''}>{t('lib.create')}</Button>
      </form>
    </DialogShell>
  );
}

export function openCollectionPicker(ids: string[]) {
  if (ids.length === 0) return;
  openDialog((close) => <Picker ids={ids} close={close} />);
}
