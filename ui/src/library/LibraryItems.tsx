// The library's book items: a cover card of the grid and a row of the list, with the selection
// check, the badges, the favourite star and the progress.
import { memo, type DragEvent, type KeyboardEvent, type MouseEvent as ReactMouseEvent } from 'react';
import { Icon } from '../controls/icons';
import { formatters, useT } from '../i18n';
import { actions } from './actions';
import { BookCover } from './BookCover';
import { Stars } from './Stars';
import type { BookListItem } from './types';

export interface ItemProps {
  book: BookListItem;
  index: number;
  /** Its place among the items drawn, which need not be in document order. */
  order: number;
  selected: boolean;
  focused: boolean;
  trashMode: boolean;
  onActivate: (e: ReactMouseEvent, book: BookListItem, index: number) => void;
  onMenu: (e: ReactMouseEvent, book: BookListItem) => void;
  onToggle: (e: ReactMouseEvent, book: BookListItem, index: number) => void;
  onKey: (e: KeyboardEvent, index: number) => void;
  onDragStart: (e: DragEvent, book: BookListItem) => void;
}

export const GridCard = memo(function GridCard({ book, index, order, selected, focused, trashMode, onActivate, onMenu, onToggle, onKey, onDragStart }: ItemProps) {
  const t = useT();
  const showBar = book.progress > 0 && !book.finished;
  return (
    <div role="gridcell" className={`lib-card${selected ? ' selected' : ''}`} data-library-item data-index={index} style={{ order }}
      tabIndex={focused ? 0 : -1} aria-selected={selected} aria-label={book.title} title={book.title}
      draggable onDragStart={(e) => onDragStart(e, book)}
      onClick={(e) => onActivate(e, book, index)} onContextMenu={(e) => onMenu(e, book)} onKeyDown={(e) => onKey(e, index)}>
      <div className="lib-card-cover">
        <BookCover book={book} />
        <button type="button" className={`lib-check${selected ? ' on' : ''}`} tabIndex={-1} aria-pressed={selected}
          aria-label={t('lib.select', { title: book.title })} onClick={(e) => { e.stopPropagation(); onToggle(e, book, index); }}>
          <Icon name="check" size={14} />
        </button>
        <div className="lib-badges">
          {book.isNew ? <span className="lib-badge new">{t('lib.newBadge')}</span> : null}
          {book.secret ? <span className="lib-badge icon" title={t('lib.secretBadge')}><Icon name="lock" size={12} /></span> : null}
          {book.finished ? <span className="lib-badge icon done" title={t('book.finished')}><Icon name="check" size={12} /></span> : null}
        </div>
        {!trashMode ? (
          <button type="button" className={`lib-fav${book.favorite ? ' on' : ''}`} tabIndex={-1}
            aria-label={t(book.favorite ? 'book.unfavorite' : 'book.favorite')} title={t(book.favorite ? 'book.unfavorite' : 'book.favorite')}
            onClick={(e) => { e.stopPropagation(); void actions.favorite(book); }}>
            <Icon name={book.favorite ? 'star-filled' : 'star'} size={15} />
          </button>
        ) : null}
        {showBar ? <div className="lib-progress"><div style={{ width: `${Math.round(book.progress * 100)}%` }} /></div> : null}
      </div>
      <div className="lib-card-title">{book.title}</div>
      <div className="lib-card-sub">
        {trashMode && book.deletedAt ? t('lib.trashedAgo', { when: formatters.relative(book.deletedAt) }) : (
          <>
            <span className="lib-card-author">{book.author || t('book.unknownAuthor')}</span>
            <Stars value={book.rating ?? 0} size={11} />
          </>
        )}
      </div>
    </div>
  );
});

export const ListRow = memo(function ListRow({ book, index, order, selected, focused, trashMode, onActivate, onMenu, onToggle, onKey, onDragStart }: ItemProps) {
  const t = useT();
  const tags = (book.tags ?? []).slice(0, 3).map((x) => `#${x}`).join(' ');
  const when = trashMode ? book.deletedAt : book.lastOpened;
  return (
    <div role="row" className={`lib-row${selected ? ' selected' : ''}`} data-library-item data-index={index} style={{ order }}
      tabIndex={focused ? 0 : -1} aria-selected={selected} aria-label={book.title}
      draggable onDragStart={(e) => onDragStart(e, book)}
      onClick={(e) => onActivate(e, book, index)} onContextMenu={(e) => onMenu(e, book)} onKeyDown={(e) => onKey(e, index)}>
      <div className="lib-row-thumb">
        <BookCover book={book} />
        <button type="button" className={`lib-check${selected ? ' on' : ''}`} tabIndex={-1} aria-pressed={selected}
          aria-label={t('lib.select', { title: book.title })} onClick={(e) => { e.stopPropagation(); onToggle(e, book, index); }}>
          <Icon name="check" size={12} />
        </button>
      </div>
      <div className="lib-row-main">
        <div className="lib-row-title">
          {book.favorite ? <Icon name="star-filled" size={13} className="fav" /> : null}
          {book.secret ? <Icon name="lock" size={13} /> : null}
          <span>{book.title}</span>
          {book.isNew ? <span className="lib-badge new">{t('lib.newBadge')}</span> : null}
        </div>
        <div className="lib-row-sub">
          <span>{book.author || t('book.unknownAuthor')}</span>
          <Stars value={book.rating ?? 0} size={11} />
          {tags ? <span className="lib-row-tags">{tags}</span> : null}
        </div>
      </div>
      <div className="lib-col-format">{book.format === 'folder' ? t('format.folder') : book.format.toUpperCase()}</div>
      <div className="lib-col-progress">
        {book.finished ? <span className="done"><Icon name="check" size={13} />{t('book.finished')}</span>
          : book.progress > 0 ? (
            <span className="bar-pct"><span className="lib-progress inline"><span style={{ width: `${Math.round(book.progress * 100)}%` }} /></span>
              {formatters.percent(book.progress)}</span>
          ) : <span className="muted">{t('book.unread')}</span>}
      </div>
      <div className="lib-col-size">{formatters.bytes(book.size)}</div>
      <div className="lib-col-date">{when ? formatters.relative(when) : '—'}</div>
    </div>
  );
});
