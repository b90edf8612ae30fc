// The tags and shelf dialogs for one book or a selection, offered to the book and selection menus.
import { useState, type ReactNode } from 'react';
import { libraryApi } from '../api';
import { Button, Segmented } from '../../controls/controls';
import { DialogShell, openDialog } from '../../controls/dialogs';
import { showToast } from '../../controls/toasts';
import { useT } from '../../i18n';
import { nav } from '../../stores/appState';
import { setBookDialogs } from '../actions';
import { errorMessage as errorText } from './rules';
import type { BookListItem } from '../types';
import { reloadTags } from './tagCache';
import { TagField } from './TagField';
import { SHELF_CHOICES, commonShelf, shelfArg, splitTags, tagsDialogChange, type ShelfChoice } from './rules';

/** A dialog that changes the books it was opened for: Save runs `change`, then the library refreshes. */
function BulkDialog({ title, icon, books, close, change, children }: {
  title: string; icon: 'note' | 'library'; books: BookListItem[]; close: () => void;
  change: (bookIds: string[]) => Promise<unknown>; children: ReactNode;
}) {
  const t = useT();
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    try {
      await change(books.map((b) => b.id));
    } catch (e) {
      showToast(errorText(e), 'error');
      setSaving(false);
      return;
    }
    nav.refresh();
    close();
  };
  return (
    <DialogShell title={title} icon={icon} subtitle={t('lib.nBooks', { count: books.length })} width={480}
      onClose={close}
      actions={
        <>
          <span className="dialog-gap" />
          <Button variant="ghost" onClick={close}>{t('lib.cancel')}</Button>
          <Button variant="primary" disabled={saving} onClick={() => void save()}>{t('lib.save')}</Button>
        </>
      }>
      {children}
    </DialogShell>
  );
}

function TagsDialog({ books, close }: { books: BookListItem[]; close: () => void }) {
  const t = useT();
  const [{ common, partial }] = useState(() => splitTags(books));
  const [field, setField] = useState<string[]>(common);
  const [struck, setStruck] = useState<string[]>([]);
  const change = async (bookIds: string[]) => {
    const { add, remove } = tagsDialogChange(common, field, struck);
    await libraryApi.setTags(bookIds, add, remove);
    void reloadTags();
  };
  return (
    <BulkDialog title={t('lib.editTags')} icon="note" books={books} close={close} change={change}>
      <div className="tags-dialog">
        <TagField tags={field} onChange={setField} />
        {partial.length > 0 ? (
          <div className="tag-partial">
            <span className="tag-palette-title">{t('lib.partialTags')}</span>
            <div className="tag-palette-list">
              {partial.map((p) => {
                const off = struck.includes(p);
                return (
                  <button key={p} type="button" className={`tag-pill partial${off ? ' struck' : ''}`} aria-pressed={off}
                    title={t('lib.toggleRemove')}
                    onClick={() => setStruck((s) => (off ? s.filter((x) => x !== p) : [...s, p]))}>
                    #{p}
                  </button>
                );
              })}
            </div>
          </div>
        ) : null}
      </div>
    </BulkDialog>
  );
}

function ShelfDialog({ books, close }: { books: BookListItem[]; close: () => void }) {
  const t = useT();
  const [choice, setChoice] = useState<ShelfChoice>(() => commonShelf(books));
  const change = (bookIds: string[]) => libraryApi.setShelf(bookIds, shelfArg(choice));
  return (
    <BulkDialog title={t('lib.shelf')} icon="library" books={books} close={close} change={change}>
      <div className="shelf-dialog">
        <Segmented value={choice} label={t('lib.shelf')} onChange={setChoice}
          options={SHELF_CHOICES.map((c) => ({ value: c.value, label: t(c.label) }))} />
        <p className="details-hint">{t('lib.shelf.hint')}</p>
      </div>
    </BulkDialog>
  );
}

export const openTagsDialog = (books: BookListItem[]) => void openDialog((close) => <TagsDialog books={books} close={close} />);
export const openShelfDialog = (books: BookListItem[]) => void openDialog((close) => <ShelfDialog books={books} close={close} />);

setBookDialogs({ editTags: openTagsDialog, changeShelf: openShelfDialog });
