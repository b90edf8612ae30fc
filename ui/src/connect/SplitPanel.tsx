// The reader's "Side by side & tabs" panel: ends side-by-side reading, switches the progress
// coupling, and finds a book to read beside this one or in a new tab.
import { useEffect, useRef, useState } from 'react';
import { invokeList } from '../api/bridge';
import { coverUrl } from '../api/content';
import { Button, Switch } from '../controls/controls';
import { Icon } from '../controls/icons';
import { useT } from '../i18n';
import { nav, useAppState } from '../stores/appState';
import { useUiSettings } from '../stores/settings';
import type { ReaderContext } from '../reader/overlays';
import { paneSide } from './paging';
import { saveConnectSettings } from './settings';

export const SPLIT_SEARCH_DELAY_MS = 120;
export const SPLIT_LIST_MAX = 60;

export interface SplitBook {
  id: string;
  title: string;
  author: string | null;
}

/** Lists the library for a text; `first` may get the list's first items before the whole list is in. */
export type ListBooks = (query: string, first?: (items: unknown[]) => void) => Promise<unknown>;

const listBooks: ListBooks = (query, first) => invokeList('list_books', { query, filter: 'all', sort: 'recent' }, first);

const sameBooks = (a: SplitBook[] | null, b: SplitBook[]) =>
  !!a && a.length === b.length && a.every((x, i) => x.id === b[i].id && x.title === b[i].title && x.author === b[i].author);

/** The first books of a listing other than `exclude`; anything that is not a list gives none. */
export function pickSplitBooks(list: unknown, exclude: string): SplitBook[] {
  if (!Array.isArray(list)) return [];
  const out: SplitBook[] = [];
  for (const b of list) {
    if (out.length >= SPLIT_LIST_MAX) break;
    if (!b || typeof b !== 'object' || typeof b.id !== 'string' || b.id === exclude) continue;
    out.push({ id: b.id, title: typeof b.title === 'string' ? b.title : '', author: typeof b.author === 'string' && b.author ? b.author : null });
  }
  return out;
}

function Cover({ id }: { id: string }) {
  const [broken, setBroken] = useState(false);
  return (
    <span className="ct-split-cover" aria-hidden="true">
      {broken ? <Icon name="book" size={18} /> : (
        <img src={coverUrl(id)} alt="" loading="lazy" draggable={false} onError={() => setBroken(true)} />
      )}
    </span>
  );
}

export function SplitPanel({ ctx, list = listBooks }: { ctx: ReaderContext; list?: ListBooks }) {
  const t = useT();
  const { split } = useAppState();
  const { connect } = useUiSettings();
  const [query, setQuery] = useState('');
  const [books, setBooks] = useState<SplitBook[] | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const request = useRef(0);
  const own = ctx.opened.book.id;
  const side = paneSide(ctx.stage);

  const run = (text: string) => {
    const ticket = ++request.current;
    setBooks(null);
    // The list comes in the order shown: its first items already make the rows, long before a
    // broad search's whole answer is parsed.
    const show = (items: unknown) => {
      if (ticket !== request.current) return;
      const next = pickSplitBooks(items, own);
      setBooks((cur) => (sameBooks(cur, next) ? cur : next));
    };
    list(text, show).then(show, () => ticket === request.current && setBooks([]));
  };
  useEffect(() => {
    run('');
    return () => {
      clearTimeout(timer.current);
      request.current++;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const change = (text: string) => {
    setQuery(text);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => run(text), SPLIT_SEARCH_DELAY_MS);
  };

  const openBeside = (id: string) => {
    ctx.closePanel();
    // Beside this book: on the right of the left (or only) pane, on the left of the right pane.
    if (side === 'right') nav.openBook(id);
    else nav.openSplit(id);
  };
  const openTab = (id: string) => {
    ctx.closePanel();
    nav.openInNewTab(id);
  };

  return (
    <div className="ct-split-panel">
      {split !== null ? (
        <div className="ct-split-active">
          <Icon name="split" size={16} />
          <span>{t('connect.split.active')}</span>
          <Button variant="default" onClick={() => nav.closeSplit()}>{t('connect.split.end')}</Button>
        </div>
      ) : null}
      <div className="ov-row">
        <div className="ov-row-text">
          <span className="ov-row-label">{t('connect.split.sync')}</span>
          <span className="ov-row-hint">{t('connect.split.syncHint')}</span>
        </div>
        <div className="ov-row-control">
          <Switch checked={connect.splitSync} label={t('connect.split.sync')} onChange={(v) => saveConnectSettings({ splitSync: v })} />
        </div>
      </div>
      <label className="ov-search-form ct-split-search">
        <Icon name="search" size={16} />
        <input type="search" value={query} placeholder={t('connect.split.search')} aria-label={t('connect.split.search')}
          spellCheck={false} autoFocus onChange={(e) => change(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== 'Escape') e.stopPropagation();
          }} />
      </label>
      {books === null ? (
        <div className="ct-split-status" aria-live="polite"><span className="spinner small" /> {t('connect.loading')}</div>
      ) : books.length === 0 ? (
        <div className="ct-split-status">{t('connect.split.none')}</div>
      ) : (
        <ul className="ct-split-list" aria-label={t('connect.split.title')}>
          {books.map((b) => (
            <li key={b.id} className="ct-split-item" data-book-id={b.id}>
              <Cover id={b.id} />
              <span className="ct-split-text">
                <span className="ct-split-title" title={b.title}>{b.title}</span>
                <span className="ct-split-author">{b.author ?? t('connect.unknownAuthor')}</span>
              </span>
              <span className="ct-split-actions">
                <Button variant="default" icon="split" title={t('connect.split.openSide')} onClick={() => openBeside(b.id)}>
                  {t('connect.split.side')}
                </Button>
                <Button variant="ghost" icon="tabs" title={t('connect.tabs.openNew')} onClick={() => openTab(b.id)}>
                  {t('connect.tabs.tab')}
                </Button>
              </span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
