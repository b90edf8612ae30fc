// The library's book items: a cover card of the grid and a row of the list, with the selection
// check, the badges, the favourite star and the progress. The drawn items share one set of
// handlers on the window that holds them (see LibraryPage), so an item's props are its book, its
// place and its state only, and an item scrolled to another book renders nothing else anew. The
// window is a CoverScope, which its items' covers follow.
import { memo } from 'react';
import { Icon } from '../controls/icons';
import { formatters, useT } from '../i18n';
import { ScopedCover } from './BookCover';
import { Stars } from './Stars';
import type { BookListItem } from './types';

export interface ItemProps {
  book: BookListItem;
  index: number;
  /** Where the item is drawn in the window, in CSS pixels; its element need not be in index order. */
  x: number;
  y: number;
  selected: boolean;
  focused: boolean;
  trashMode: boolean;
}

// Elements that are the same for every item: React passes over an element it has seen before.
const CHECK_14 = <Icon name="check" size={14} />;
const CHECK_12 = <Icon name="check" size={12} />;
const STAR = <Icon name="star" size={15} />;
const STAR_FILLED = <Icon name="star-filled" size={15} />;
const LOCK_12 = <Icon name="lock" size={12} />;
const LOCK_13 = <Icon name="lock" size={13} />;
const FAV_13 = <Icon name="star-filled" size={13} className="fav" />;

const place = (x: number, y: number) => ({ transform: `translate(${x}px, ${y}px)` });

// memo's own comparison lists the keys of both props on every call, for every item of every frame
// of a scroll; these are all the props an item has.
const sameItem = (a: ItemProps, b: ItemProps) => a.book === b.book && a.index === b.index && a.x === b.x && a.y === b.y
  && a.selected === b.selected && a.focused === b.focused && a.trashMode === b.trashMode;

export const GridCard = memo(function GridCard({ book, index, x, y, selected, focused, trashMode }: ItemProps) {
  const t = useT();
  const showBar = book.progress > 0 && !book.finished;
  const favLabel = t(book.favorite ? 'book.unfavorite' : 'book.favorite');
  return (
    <div role="gridcell" className={`lib-card${selected ? ' selected' : ''}`} data-library-item data-index={index} style={place(x, y)}
      tabIndex={focused ? 0 : -1} aria-selected={selected} aria-label={book.title} title={book.title} draggable>
      <div className="lib-card-cover">
        <ScopedCover book={book} />
        <button type="button" className={`lib-check${selected ? ' on' : ''}`} tabIndex={-1} aria-pressed={selected}
          aria-label={t('lib.select', { title: book.title })} data-item-action="toggle">
          {CHECK_14}
        </button>
        {book.isNew || book.secret || book.finished ? (
          <div className="lib-badges">
            {book.isNew ? <span className="lib-badge new">{t('lib.newBadge')}</span> : null}
            {book.secret ? <span className="lib-badge icon" title={t('lib.secretBadge')}>{LOCK_12}</span> : null}
            {book.finished ? <span className="lib-badge icon done" title={t('book.finished')}>{CHECK_12}</span> : null}
          </div>
        ) : null}
        {!trashMode ? (
          <button type="button" className={`lib-fav${book.favorite ? ' on' : ''}`} tabIndex={-1}
            aria-label={favLabel} title={favLabel} data-item-action="favorite">
            {book.favorite ? STAR_FILLED : STAR}
          </button>
        ) : null}
        {showBar ? <div className="lib-progress"><div style={{ width: `${Math.round(book.progress * 100)}%` }} /></div> : null}
      </div>
      <div className="lib-card-title">{book.title}</div>
      <div className="lib-card-sub">
        {trashMode && book.deletedAt ? t('lib.trashedAgo', { when: formatters.relative(book.deletedAt) }) : (
          <>
            <span className="lib-card-author">{book.author || t('book.unknownAuthor')}</span>
            {book.rating ? <Stars value={book.rating} size={11} /> : null}
          </>
        )}
      </div>
    </div>
  );
}, sameItem);

export const ListRow = memo(function ListRow({ book, index, x, y, selected, focused, trashMode }: ItemProps) {
  const t = useT();
  const tags = (book.tags ?? []).slice(0, 3).map((x) => `#${x}`).join(' ');
  const when = trashMode ? book.deletedAt : book.lastOpened;
  return (
    <div role="row" className={`lib-row${selected ? ' selected' : ''}`} data-library-item data-index={index} style={place(x, y)}
      tabIndex={focused ? 0 : -1} aria-selected={selected} aria-label={book.title} draggable>
      <div className="lib-row-thumb">
        <ScopedCover book={book} />
        <button type="button" className={`lib-check${selected ? ' on' : ''}`} tabIndex={-1} aria-pressed={selected}
          aria-label={t('lib.select', { title: book.title })} data-item-action="toggle">
          {CHECK_12}
        </button>
      </div>
      <div className="lib-row-main">
        <div className="lib-row-title">
          {book.favorite ? FAV_13 : null}
          {book.secret ? LOCK_13 : null}
          <span>{book.title}</span>
          {book.isNew ? <span className="lib-badge new">{t('lib.newBadge')}</span> : null}
        </div>
        <div className="lib-row-sub">
          <span>{book.author || t('book.unknownAuthor')}</span>
          {book.rating ? <Stars value={book.rating} size={11} /> : null}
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
}, sameItem);
