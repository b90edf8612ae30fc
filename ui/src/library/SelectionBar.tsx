// The bar at the bottom of the library page while books are selected.
import { useEffect, useRef, useState } from 'react';
import { openContextMenu, type MenuEntry } from '../controls/contextMenu';
import { Button, IconButton } from '../controls/controls';
import { useT } from '../i18n';
import { actions, canMarkUnread, selectionMenuItems } from './actions';
import { selectAll } from './logic';
import { StarPicker } from './Stars';
import { clearSelection, setSelection, useSelection } from './store';
import type { BookListItem } from './types';

const at = (x: number, y: number) => ({ preventDefault() {}, clientX: x, clientY: y }) as unknown as MouseEvent;

export function SelectionBar({ books, trashMode, collectionId }: {
  books: BookListItem[]; trashMode: boolean; collectionId: number | null;
}) {
  const t = useT();
  const sel = useSelection();
  const [rating, setRating] = useState(false);
  const ratingButton = useRef<HTMLButtonElement>(null);
  const chosen = sel.ids.size === 0 ? [] : books.filter((b) => sel.ids.has(b.id));
  const chosenRef = useRef(chosen);
  chosenRef.current = chosen;
  const ids = chosen.map((b) => b.id);

  useEffect(() => {
    const onDelete = (e: Event) => {
      const list = (e as CustomEvent<string[]>).detail ?? [];
      if (list.length === 0) return;
      if (trashMode) void actions.deleteForever(list);
      else void actions.trash(list, list.length === 1 ? books.find((b) => b.id === list[0])?.title : undefined);
    };
    const onMenu = (e: Event) => {
      const { x, y } = (e as CustomEvent<{ x: number; y: number }>).detail;
      openContextMenu(at(x, y), selectionMenuItems(chosenRef.current, trashMode, { collectionId }));
    };
    document.addEventListener('lx-delete', onDelete);
    document.addEventListener('lx-selection-menu', onMenu);
    return () => {
      document.removeEventListener('lx-delete', onDelete);
      document.removeEventListener('lx-selection-menu', onMenu);
    };
  }, [trashMode, collectionId, books]);

  if (chosen.length === 0) return null;
  const allFav = chosen.every((b) => b.favorite);
  const allDone = chosen.every((b) => b.finished);
  const more = (e: React.MouseEvent<HTMLButtonElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    const items: MenuEntry[] = [];
    if (!allDone && chosen.some(canMarkUnread)) items.push({ label: t('book.markUnread'), icon: 'refresh', onSelect: () => void actions.markUnread(ids) });
    const allSecret = chosen.every((b) => b.secret);
    items.push({ label: t(allSecret ? 'lib.makePublic' : 'lib.makeSecret'), icon: allSecret ? 'eye-off' : 'lock',
      onSelect: () => void actions.setSecret(ids, !allSecret) });
    items.push('separator');
    items.push({ label: `${t('lib.deleteFileToo')}…`, icon: 'trash', danger: true, onSelect: () => void actions.deleteFiles(ids) });
    openContextMenu(at(r.left, r.top - 8 - items.length * 36), items);
  };
  return (
    <div className="selection-bar" role="toolbar" aria-label={t('lib.selectionBar')}>
      <span className="sel-count">{t('lib.selectedN', { count: chosen.length })}</span>
      {chosen.length < books.length ? (
        <button type="button" className="link-btn" onClick={() => setSelection(selectAll(books.map((b) => b.id)))}>
          {t('lib.selectAll', { count: books.length })}
        </button>
      ) : null}
      <span className="sel-gap" />
      {trashMode ? (
        <>
          <Button variant="ghost" icon="refresh" onClick={() => void actions.restore(ids)} title={t('lib.restore')}><span className="btn-label">{t('lib.restore')}</span></Button>
          <Button variant="danger" icon="trash" onClick={() => void actions.deleteForever(ids)} title={t('lib.deleteForever')}><span className="btn-label">{t('lib.deleteForever')}</span></Button>
          <Button variant="danger" icon="trash" onClick={() => void actions.deleteFiles(ids)} title={t('lib.deleteFileToo')}><span className="btn-label">{t('lib.deleteFileToo')}</span></Button>
        </>
      ) : (
        <>
          {collectionId !== null ? (
            <Button variant="ghost" icon="x" onClick={() => void actions.removeFromCollection(collectionId, ids)}
              title={t('lib.removeFromCollection')}>
              <span className="btn-label">{t('lib.removeFromCollection')}</span>
            </Button>
          ) : null}
          <span className="sel-rating">
            <Button ref={ratingButton} variant="ghost" icon="star" aria-expanded={rating} onClick={() => setRating((v) => !v)}
              title={t('lib.rating')}>
              <span className="btn-label">{t('lib.rating')}</span>
            </Button>
            {rating ? (
              <div className="rating-pop" onKeyDown={(e) => {
                if (e.key === 'Escape') {
                  e.preventDefault();
                  e.stopPropagation();
                  setRating(false);
                  ratingButton.current?.focus();
                }
              }}>
                <StarPicker value={0} onChange={(n) => { setRating(false); void actions.setRating(ids, n); }} />
                <button type="button" className="link-btn" onClick={() => { setRating(false); void actions.setRating(ids, 0); }}>
                  {t('lib.clearRating')}
                </button>
              </div>
            ) : null}
          </span>
          <Button variant="ghost" icon={allFav ? 'star-filled' : 'star'}
            onClick={() => void actions.flagMany(ids, 'favorite', !allFav)} title={t(allFav ? 'book.unfavorite' : 'book.favorite')}>
            <span className="btn-label">{t(allFav ? 'book.unfavorite' : 'book.favorite')}</span>
          </Button>
          <Button variant="ghost" icon="check"
            onClick={() => (allDone ? void actions.markUnread(ids) : void actions.flagMany(ids, 'finished', true))}
            title={t(allDone ? 'book.markUnread' : 'book.markFinished')}>
            <span className="btn-label">{t(allDone ? 'book.markUnread' : 'book.markFinished')}</span>
          </Button>
          <Button variant="ghost" icon="more" onClick={more} title={t('lib.more')}><span className="btn-label">{t('lib.more')}</span></Button>
          <Button variant="danger" icon="trash" onClick={() => void actions.trash(ids)} title={t('lib.moveToTrash')}><span className="btn-label">{t('lib.moveToTrash')}</span></Button>
        </>
      )}
      <IconButton icon="x" label={`${t('lib.clearSelection')} (Esc)`} onClick={clearSelection} />
    </div>
  );
}
