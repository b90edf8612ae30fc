// The command palette: one search over the library's books and the commands of the frame and the
// areas. Keys stay in the search field; Arrow keys move, Enter runs, Escape closes.
import { useEffect, useMemo, useRef, useState } from 'react';
import { libraryApi } from '../library/api';
import { KeyCap } from '../controls/controls';
import { useFocusTrap } from '../controls/useFocusTrap';
import { Icon } from '../controls/icons';
import { formatters, useT } from '../i18n';
import { BookCover } from '../library/BookCover';
import type { Book } from '../library/types';
import { nav, setAppState } from '../stores/appState';
import { paletteCommands, rankCommands, type PaletteCommand } from './palette';
import './palette.css';

export const BOOK_SEARCH_DELAY_MS = 80;

type Row = { type: 'book'; book: Book } | { type: 'cmd'; command: PaletteCommand };

const close = () => setAppState({ palette: false });

/**
 * Books for the search text, 80 ms after its last change; an answer for an older text is dropped,
 * and the books of an older text are not shown while the new one is asked for, so that Enter
 * never runs a row the text no longer lists.
 */
function useBooks(query: string) {
  const [found, setFound] = useState<{ text: string; books: Book[] }>({ text: '', books: [] });
  const latest = useRef(0);
  useEffect(() => {
    const mine = ++latest.current;
    const text = query.trim();
    const timer = setTimeout(() => {
      libraryApi.listBooks(text, 'all', 'recent').then(
        (answer) => {
          if (mine !== latest.current) return;
          const list = Array.isArray(answer) ? (answer as Book[]) : [];
          setFound({ text, books: list.slice(0, text === '' ? 5 : 8) });
        },
        () => mine === latest.current && setFound({ text, books: [] }),
      );
    }, BOOK_SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query]);
  return found.text === query.trim() ? found.books : NO_BOOKS;
}

const NO_BOOKS: Book[] = [];

export function CommandPalette() {
  const t = useT();
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const commands = useMemo(() => paletteCommands(), []);
  const books = useBooks(query);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  useFocusTrap(box);

  const rows: Row[] = useMemo(() => [
    ...books.map((book): Row => ({ type: 'book', book })),
    ...rankCommands(commands, query).map((command): Row => ({ type: 'cmd', command })),
  ], [books, commands, query]);

  useEffect(() => {
    list.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.scrollIntoView?.({ block: 'nearest' });
  }, [selected, rows]);

  const run = (row: Row | undefined) => {
    if (!row) return;
    close();
    if (row.type === 'book') nav.openBook(row.book.id);
    else row.command.run();
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      setSelected((s) => Math.min(s + 1, Math.max(0, rows.length - 1)));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setSelected((s) => Math.max(0, s - 1));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      run(rows[Math.min(selected, rows.length - 1)]);
    }
  };

  const firstCmd = books.length;
  const rowId = (i: number) => `palette-row-${i}`;
  return (
    <div className="dialog-backdrop palette-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div ref={box} className="palette" role="dialog" aria-modal="true" aria-label={t('palette.title')} tabIndex={-1}
        onKeyDown={onKey}>
        <div className="palette-search">
          <Icon name="search" size={18} />
          <input autoFocus value={query} placeholder={t('palette.placeholder')} aria-label={t('palette.placeholder')}
            role="combobox" aria-expanded="true" aria-controls="palette-list"
            aria-activedescendant={rows.length > 0 ? rowId(Math.min(selected, rows.length - 1)) : undefined}
            onChange={(e) => {
              setQuery(e.target.value);
              setSelected(0);
            }} />
          <KeyCap>Esc</KeyCap>
        </div>
        <div ref={list} id="palette-list" className="palette-list" role="listbox" aria-label={t('palette.title')}>
          {rows.length === 0 ? <div className="palette-empty">{t('palette.noResults')}</div> : null}
          {rows.map((row, i) => (
            <div key={row.type === 'book' ? `b:${row.book.id}` : `c:${row.command.id}`} role="presentation">
              {i === 0 && row.type === 'book' ? <div className="palette-heading" role="presentation">{t('palette.books')}</div> : null}
              {i === firstCmd && row.type === 'cmd' ? <div className="palette-heading" role="presentation">{t('palette.commands')}</div> : null}
              <div id={rowId(i)} role="option" aria-selected={i === selected}
                className={`palette-row${i === selected ? ' on' : ''}`}
                onMouseMove={() => i !== selected && setSelected(i)}
                onClick={() => run(row)}>
                {row.type === 'book' ? <BookRow book={row.book} /> : <CommandRow command={row.command} />}
              </div>
            </div>
          ))}
        </div>
        <div className="palette-footer">
          <span><KeyCap>↑</KeyCap><KeyCap>↓</KeyCap> {t('palette.move')}</span>
          <span><KeyCap>Enter</KeyCap> {t('palette.run')}</span>
        </div>
      </div>
    </div>
  );
}

function BookRow({ book }: { book: Book }) {
  const t = useT();
  return (
    <>
      <span className="palette-cover"><BookCover book={book} /></span>
      <span className="palette-text">
        <span className="palette-label">{book.title}</span>
        <span className="palette-sub">{book.author || t('book.unknownAuthor')}</span>
      </span>
      {book.progress > 0 ? <span className="palette-hint">{formatters.percent(book.progress)}</span> : null}
    </>
  );
}

function CommandRow({ command }: { command: PaletteCommand }) {
  return (
    <>
      <span className="palette-icon"><Icon name={command.icon} size={18} /></span>
      <span className="palette-text"><span className="palette-label">{command.label}</span></span>
      {command.hint ? <span className="palette-hint">{command.hint}</span> : null}
    </>
  );
}
