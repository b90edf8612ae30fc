// The all-highlights page: every highlight of the library, searched, grouped by book, opened in
// its book, and exported together as one Markdown file.
import { useEffect, useRef, useState } from 'react';
import { annotationsApi, type BookHighlight } from './api';
import { coverUrl } from '../api/content';
import { Button, EmptyState } from '../controls/controls';
import { Icon } from '../controls/icons';
import { showToast } from '../controls/toasts';
import { formatters, useT } from '../i18n';
import { nav } from '../stores/appState';
import { countText } from './dictSettings';
import { highlightsToMarkdown, saveTextExport } from './export';
import { setRevealTarget } from './store';
import './layer.css';
import './vocab.css';

export const SEARCH_DELAY_MS = 150;

export interface BookGroup {
  bookId: string;
  title: string;
  author: string | null;
  items: BookHighlight[];
}

/** Groups in the order their first highlight comes; highlights keep the result's order. */
export function groupByBook(list: BookHighlight[]): BookGroup[] {
  const groups = new Map<string, BookGroup>();
  for (const h of list) {
    let g = groups.get(h.bookId);
    if (!g) groups.set(h.bookId, (g = { bookId: h.bookId, title: h.bookTitle, author: h.bookAuthor, items: [] }));
    g.items.push(h);
  }
  return [...groups.values()];
}

/** One Markdown text for all groups, each book's highlights in reading order. */
export function allHighlightsMarkdown(groups: BookGroup[], label: (h: BookHighlight) => string): string {
  return groups
    .map((g) => {
      const sorted = [...g.items].sort((a, b) => a.chapter - b.chapter || a.start - b.start);
      return highlightsToMarkdown({ title: g.title, author: g.author }, sorted, label);
    })
    .join('\n---\n\n');
}

function Cover({ id, title }: { id: string; title: string }) {
  const [failed, setFailed] = useState(false);
  return (
    <span className="an-hp-cover">
      {failed ? <span className="an-hp-letter">{Array.from(title.trim())[0] ?? '?'}</span>
        : <img src={coverUrl(id)} alt="" loading="lazy" draggable={false} onError={() => setFailed(true)} />}
    </span>
  );
}

export function HighlightsPage() {
  const t = useT();
  const [query, setQuery] = useState('');
  const [result, setResult] = useState<BookHighlight[] | null>(null);
  const ask = useRef(0);

  useEffect(() => {
    const mine = ++ask.current;
    const timer = setTimeout(() => {
      annotationsApi.allHighlights(query).then(
        (list) => mine === ask.current && setResult(Array.isArray(list) ? list : []),
        () => mine === ask.current && setResult([]),
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query]);

  const groups = result ? groupByBook(result) : [];
  const label = (h: BookHighlight) => t(h.kind === 'pdf' ? 'reader.pageN' : 'reader.chapterN', { n: h.chapter + 1 });
  const exportAll = async () => {
    try {
      if (await saveTextExport(t('annotations.allHighlightsFile'), 'md', allHighlightsMarkdown(groups, label))) {
        showToast(t('annotations.exported'), 'success');
      }
    } catch (e) {
      showToast(String(e), 'error');
    }
  };
  const open = (h: BookHighlight) => {
    setRevealTarget(h.bookId, h.id);
    nav.openBook(h.bookId);
  };

  return (
    <div className="page an-hp-page">
      <header className="an-hp-head">
        <div className="an-hp-titles">
          <h1 className="page-title">{t('annotations.pageTitle')}</h1>
          <p className="an-hp-sub">
            {result === null ? '\u00a0' : countText('annotations.pageSub', result.length, { books: formatters.number(groups.length) })}
          </p>
        </div>
        <div className="an-hp-actions">
          <Button icon="dictionary" onClick={() => nav.go('annotations-vocab')}>{t('annotations.vocabTitle')}</Button>
          <Button icon="download" disabled={!result || result.length === 0} onClick={() => void exportAll()}>
            {t('annotations.exportAll')}
          </Button>
        </div>
      </header>
      <div className="an-vocab-search an-hp-search">
        <Icon name="search" size={15} />
        <input type="search" value={query} placeholder={t('annotations.searchPlaceholder')} aria-label={t('annotations.searchPlaceholder')}
          onChange={(e) => setQuery(e.target.value)} />
      </div>
      {result === null ? (
        <div className="an-skeleton an-hp-skeleton" aria-label={t('annotations.loading')} role="status"><span /><span /><span /></div>
      ) : result.length === 0 ? (
        query !== ''
          ? <EmptyState icon="highlighter" title={t('annotations.noMatch')} />
          : <EmptyState icon="highlighter" title={t('annotations.pageEmptyTitle')} text={t('annotations.pageEmptyBody')} />
      ) : groups.map((g) => (
        <section key={g.bookId} className="an-hp-group">
          <header className="an-hp-group-head">
            <Cover id={g.bookId} title={g.title} />
            <div className="an-hp-book">
              <div className="an-hp-book-title">{g.title}</div>
              <div className="an-hp-book-meta">
                {g.author ?? t('annotations.unknownAuthor')} · {t('annotations.countItems', { count: g.items.length })}
              </div>
            </div>
          </header>
          <div className="an-hp-cards">
            {g.items.map((h) => (
              <button key={h.id} type="button" className="an-hp-card" data-color={h.color} onClick={() => open(h)}>
                <span className="an-hp-text">{h.text}</span>
                {h.note.trim() ? <span className="an-hp-note"><Icon name="note" size={13} />{h.note}</span> : null}
                <span className="an-hp-date">{formatters.date(h.updatedAt)}</span>
              </button>
            ))}
          </div>
        </section>
      ))}
    </div>
  );
}
