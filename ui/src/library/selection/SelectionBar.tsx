// The bar at the bottom of the library page while books are selected, with its "More" menu and
// the rating popover.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { openContextMenu, type MenuEntry } from '../../controls/contextMenu';
import { Button, IconButton } from '../../controls/controls';
import { useT } from '../../i18n';
import { actions, bookDialogs, canMarkUnread, selectionMenuItems } from '../actions';
import { selectAll } from '../logic';
import { StarPicker } from '../Stars';
import { clearSelection, setSelection, useSelection } from '../store';
import type { BookList } from '../bookList';
import './dialogs';
import './selection.css';

const at = (x: number, y: number) => ({ preventDefault() {}, clientX: x, clientY: y }) as unknown as MouseEvent;

/** Five stars under the rating button (above it when the window has no room below). */
function RatingPopover({ anchor, onPick, onClose }: {
  anchor: HTMLElement; onPick: (n: number) => void; onClose: (refocus: boolean) => void;
}) {
  const t = useT();
  const box = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    const a = anchor.getBoundingClientRect();
    const r = box.current!.getBoundingClientRect();
    const below = a.bottom + 8;
    const top = below + r.height + 8 <= window.innerHeight ? below : Math.max(8, a.top - 8 - r.height);
    const left = Math.max(8, Math.min(a.left + a.width / 2 - r.width / 2, window.innerWidth - r.width - 8));
    setPos({ left, top });
    box.current!.querySelector<HTMLElement>('button')?.focus();
  }, [anchor]);
  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      const target = e.target as Node;
      if (!box.current?.contains(target) && !anchor.contains(target)) onClose(false);
    };
    window.addEventListener('pointerdown', onDown, true);
    return () => window.removeEventListener('pointerdown', onDown, true);
  }, [anchor, onClose]);
  return createPortal(
    <div ref={box} className="rating-popover" role="dialog" aria-label={t('lib.rating')}
      style={pos ? { left: pos.left, top: pos.top } : { visibility: 'hidden' }}
      onKeyDown={(e) => {
        if (e.key !== 'Escape') return;
        e.preventDefault();
        e.stopPropagation();
        onClose(true);
      }}>
      <StarPicker value={0} onChange={onPick} />
      <button type="button" className="link-btn" onClick={() => onPick(0)}>{t('lib.clearRating')}</button>
    </div>,
    document.body,
  );
}

export function SelectionBar({ books, trashMode, collectionId }: {
  books: BookList; trashMode: boolean; collectionId: number | null;
}) {
  const t = useT();
  const sel = useSelection();
  const [rating, setRating] = useState(false);
  const ratingButton = useRef<HTMLButtonElement>(null);
  // Built once per selection and list: a selection of the whole library is 100,000 records.
  const chosen = useMemo(() => books.selected(sel.ids), [books, sel.ids]);
  const chosenRef = useRef(chosen);
  chosenRef.current = chosen;
  const ids = chosen.map((b) => b.id);

  useEffect(() => {
    const onDelete = (e: Event) => {
      const list = (e as CustomEvent<string[]>).detail ?? [];
      if (list.length === 0) return;
      if (trashMode) void actions.deleteForever(list);
      else void actions.trash(list, list.length === 1 ? books.get(books.indexOf(list[0]))?.title : undefined);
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

  useEffect(() => {
    if (chosen.length === 0) setRating(false);
  }, [chosen.length]);

  if (chosen.length === 0) return null;
  const dialogs = bookDialogs();
  const allFav = chosen.every((b) => b.favorite);
  const allDone = chosen.every((b) => b.finished);
  const closeRating = (refocus: boolean) => {
    setRating(false);
    if (refocus) ratingButton.current?.focus();
  };
  const more = (e: React.MouseEvent<HTMLButtonElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    const items: MenuEntry[] = [];
    if (!allDone && chosen.some(canMarkUnread)) items.push({ label: t('book.markUnread'), icon: 'refresh', onSelect: () => void actions.markUnread(ids) });
    if (dialogs.rename) {
      const rename = dialogs.rename;
      items.push({ label: `${t('lib.renameFiles')}…`, icon: 'text', onSelect: () => rename(ids) });
    }
    const allSecret = chosen.every((b) => b.secret);
    items.push({ label: t(allSecret ? 'lib.makePublic' : 'lib.makeSecret'), icon: allSecret ? 'eye-off' : 'lock',
      onSelect: () => void actions.setSecret(ids, !allSecret) });
    items.push('separator');
    items.push({ label: `${t('lib.deleteFileToo')}…`, icon: 'trash', danger: true, onSelect: () => void actions.deleteFiles(ids) });
    // The menu opens above the bar; the menu host keeps it inside the window.
    const height = items.reduce((h, i) => h + (i === 'separator' ? 9 : 36), 12);
    openContextMenu(at(r.left, r.top - 8 - height), items);
  };
  const label = (key: string) => <span className="btn-label">{t(key)}</span>;
  return (
    <div className="selection-bar" role="toolbar" aria-label={t('lib.selectionBar')}>
      <span className="sel-count">{t('lib.selectedN', { count: chosen.length })}</span>
      {chosen.length < books.length ? (
        <button type="button" className="link-btn" onClick={() => setSelection(selectAll(books.ids))}>
          {t('lib.selectAll', { count: books.length })}
        </button>
      ) : null}
      <span className="sel-gap" />
      {trashMode ? (
        <>
          <Button variant="ghost" icon="refresh" onClick={() => void actions.restore(ids)} title={t('lib.restore')}>{label('lib.restore')}</Button>
          <Button variant="danger" icon="trash" onClick={() => void actions.deleteForever(ids)} title={t('lib.deleteForever')}>{label('lib.deleteForever')}</Button>
          <Button variant="danger" icon="trash" onClick={() => void actions.deleteFiles(ids)} title={t('lib.deleteFileToo')}>{label('lib.deleteFileToo')}</Button>
        </>
      ) : (
        <>
          {dialogs.addToCollection ? (
            <Button variant="ghost" icon="plus" onClick={() => dialogs.addToCollection?.(ids)} title={t('lib.addToCollection')}>
              {label('lib.addToCollection')}
            </Button>
          ) : null}
          {collectionId !== null ? (
            <Button variant="ghost" icon="x" onClick={() => void actions.removeFromCollection(collectionId, ids)}
              title={t('lib.removeFromCollection')}>
              {label('lib.removeFromCollection')}
            </Button>
          ) : null}
          {dialogs.editTags ? (
            <Button variant="ghost" icon="tag" onClick={() => dialogs.editTags?.(chosen)} title={t('lib.tags')}>{label('lib.tags')}</Button>
          ) : null}
          <Button ref={ratingButton} variant="ghost" icon="rating" aria-expanded={rating} aria-haspopup="dialog"
            onClick={() => setRating((v) => !v)} title={t('lib.rating')}>
            {label('lib.rating')}
          </Button>
          {rating && ratingButton.current ? (
            <RatingPopover anchor={ratingButton.current} onClose={closeRating}
              onPick={(n) => { setRating(false); void actions.setRating(ids, n); }} />
          ) : null}
          <Button variant="ghost" icon={allFav ? 'star-filled' : 'star'}
            onClick={() => void actions.flagMany(ids, 'favorite', !allFav)} title={t(allFav ? 'book.unfavorite' : 'book.favorite')}>
            {label(allFav ? 'book.unfavorite' : 'book.favorite')}
          </Button>
          <Button variant="ghost" icon={allDone ? 'refresh' : 'check'}
            onClick={() => (allDone ? void actions.markUnread(ids) : void actions.flagMany(ids, 'finished', true))}
            title={t(allDone ? 'book.markUnread' : 'book.markFinished')}>
            {label(allDone ? 'book.markUnread' : 'book.markFinished')}
          </Button>
          <Button variant="ghost" icon="more" onClick={more} title={t('lib.more')} aria-haspopup="menu">{label('lib.more')}</Button>
          <Button variant="danger" icon="trash" onClick={() => void actions.trash(ids)} title={t('lib.moveToTrash')}>{label('lib.moveToTrash')}</Button>
        </>
      )}
      <IconButton icon="x" label={`${t('lib.clearSelection')} (Esc)`} onClick={clearSelection} />
    </div>
  );
}
