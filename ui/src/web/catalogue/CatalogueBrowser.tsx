// The "opds" tab of the Discover screen: the user's catalogues and feeds on the left, the opened
// catalogue path or feed on the right.
import { Fragment, memo, useEffect, useMemo, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { Button, IconButton } from '../../controls/controls';
import { DialogShell, openDialog } from '../../controls/dialogs';
import { Icon } from '../../controls/icons';
import { showToast } from '../../controls/toasts';
import { t as translate, useT } from '../../i18n';
import { DiscoverBookCard, SkeletonCard } from '../discover/DiscoverBookCard';
import { openDiscoverTab } from '../discover/tabs';
import { feedApi, type DiscoveredFeed } from '../feedApi';
import { setFeedUnread, useFeedUnread } from '../feeds';
import { acceptNotice, hostName, normalizeSourceAddress, noticeAccepted } from './adding';
import { FeedView } from './FeedView';
import { expandSearchTemplate, loadOpdsPage, OpdsError, type OpdsBook, type OpdsPage } from './opds';
import { addSource, currentSources, newSourceId, removeSource, useSources, type Source } from './sources';
import './catalogue.css';
import { failureText } from '../failure';

const SKELETON_CARDS = 6;
/** Cards added to the grid each time its end scrolls into view. */
const GRID_STEP = 60;

interface FoundFeeds {
  source: Source;
  userNamed: boolean;
  url: string;
  feeds: DiscoveredFeed[];
}

export const unreadBadge = (count: number) => (count > 99 ? '99+' : String(count));

function showNotice(onAccept: () => void) {
  openDialog((close) => (
    <DialogShell title={translate('opds.noticeTitle')} icon="info" width={460} onClose={close}
      actions={
        <>
          <Button variant="ghost" onClick={close}>{translate('common.cancel')}</Button>
          <Button variant="primary" autoFocus onClick={() => { acceptNotice(); close(); onAccept(); }}>
            {translate('opds.noticeAccept')}
          </Button>
        </>
      }>
      <div role="alert" className="opds-notice">
        <p>{translate('opds.noticeBody1')}</p>
        <p>{translate('opds.noticeBody2')}</p>
      </div>
    </DialogShell>
  ));
}

const GridChunk = memo(function GridChunk({ books, first }: { books: OpdsBook[]; first: number }) {
  return (
    <div className="dc-grid opds-grid opds-chunk">
      {books.map((b, i) => <DiscoverBookCard key={`${first + i}|${b.id}`} book={b} />)}
    </div>
  );
});

/**
 * The books of a page, added a step at a time as the list is scrolled. Each step is a grid of its
 * own (60 cards fill whole rows for one to six columns), so that the browser skips laying out
 * the steps out of view and a new step leaves the others untouched.
 */
function BookGrid({ books }: { books: OpdsBook[] }) {
  const [steps, setSteps] = useState(1);
  const end = useRef<HTMLDivElement>(null);
  const chunks = useMemo(() => {
    const out: OpdsBook[][] = [];
    for (let i = 0; i < books.length; i += GRID_STEP) out.push(books.slice(i, i + GRID_STEP));
    return out;
  }, [books]);
  useEffect(() => {
    const el = end.current;
    if (!el || steps >= chunks.length) return;
    if (typeof IntersectionObserver === 'undefined') {
      setSteps(chunks.length);
      return;
    }
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setSteps((n) => n + 1);
    }, { rootMargin: '600px' });
    seen.observe(el);
    return () => seen.disconnect();
  }, [steps, chunks.length]);
  return (
    <div className="opds-chunks">
      {chunks.slice(0, steps).map((c, i) => <GridChunk key={i} books={c} first={i * GRID_STEP} />)}
      {steps < chunks.length ? <div ref={end} className="opds-grid-end" aria-hidden="true" /> : null}
    </div>
  );
}

function StateBox({ icon, title, text, alert, children }: {
  icon: string; title: string; text: string; alert?: boolean; children?: ReactNode;
}) {
  return (
    <div className="opds-state" role={alert ? 'alert' : undefined}>
      <Icon name={icon} size={36} />
      <div className="opds-state-title">{title}</div>
      <p className="opds-state-text">{text}</p>
      {children}
    </div>
  );
}

function FoundFeeds({ found, busy, onSubscribe }: { found: FoundFeeds; busy: boolean; onSubscribe: (feed: DiscoveredFeed) => void }) {
  const t = useT();
  if (found.feeds.length === 0) {
    return (
      <StateBox icon="rss" title={t('imp.noFeedTitle')} text={t('imp.noFeedBody')}>
        <Button variant="primary" icon="book" onClick={() => openDiscoverTab('link', found.url)}>{t('imp.saveThisPage')}</Button>
      </StateBox>
    );
  }
  return (
    <div className="opds-found">
      <h2 className="opds-found-title">{t('imp.foundFeeds')}</h2>
      <div className="opds-found-url">{found.url}</div>
      <ul className="opds-found-list">
        {found.feeds.map((f, i) => (
          <li key={`${i}|${f.url}`} className="opds-found-item">
            <Icon name="rss" size={18} />
            <div className="opds-found-text">
              <div className="opds-found-name">{f.title || f.url}</div>
              <div className="opds-found-addr">{f.url}</div>
            </div>
            <Button variant="primary" disabled={busy} onClick={() => onSubscribe(f)}>{t('imp.subscribe')}</Button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function CataloguePage({ page, loading, moreLoading, onOpen, onMore }: {
  page: OpdsPage; loading: boolean; moreLoading: boolean; onOpen: (url: string) => void; onMore: () => void;
}) {
  const t = useT();
  return (
    <div className="opds-page" aria-busy={loading}>
      {page.navigation.length > 0 ? (
        <ul className="opds-nav">
          {page.navigation.map((n, i) => (
            <li key={`${i}|${n.url}`}>
              <button type="button" className="opds-nav-item" onClick={() => onOpen(n.url)}>
                <Icon name="folder" size={20} />
                <span className="opds-nav-text">
                  <span className="opds-nav-title">{n.title}</span>
                  {n.summary ? <span className="opds-nav-summary">{n.summary}</span> : null}
                </span>
                <Icon name="chevron-right" size={16} />
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {page.books.length > 0 ? <BookGrid key={page.url} books={page.books} /> : null}
      {page.navigation.length === 0 && page.books.length === 0 ? <p className="opds-empty">{t('opds.emptyFeed')}</p> : null}
      {page.next ? (
        <div className="opds-more">
          <Button onClick={onMore} disabled={moreLoading || loading}>
            {moreLoading ? t('discover.loading') : t('discover.more')}
          </Button>
        </div>
      ) : null}
    </div>
  );
}

function SourceList({ sources, unread, activeId, onOpen, onRemove }: {
  sources: Source[]; unread: ReadonlyMap<string, number>; activeId: string | null;
  onOpen: (s: Source) => void; onRemove: (s: Source) => void;
}) {
  const t = useT();
  return (
    <div className="opds-side-list">
      <h2 className="opds-side-title">{t('opds.sources')}</h2>
      {sources.length === 0 ? (
        <p className="opds-none">{t('opds.noSources')}</p>
      ) : (
        <ul className="opds-sources">
          {sources.map((s) => {
            const count = s.kind === 'feed' ? unread.get(s.url) ?? 0 : 0;
            return (
              <li key={s.id} className={`opds-source${s.id === activeId ? ' active' : ''}`}>
                <button type="button" className="opds-source-open" title={s.url}
                  aria-current={s.id === activeId ? 'true' : undefined} onClick={() => onOpen(s)}>
                  <Icon name={s.kind === 'feed' ? 'rss' : 'globe'} size={16} />
                  <span className="opds-source-name">{s.name}</span>
                  {count > 0 ? (
                    <span className="opds-badge" aria-label={t('imp.unread', { count })}>{unreadBadge(count)}</span>
                  ) : null}
                </button>
                <IconButton icon="trash" size={15} className="opds-source-remove" label={t('opds.remove', { name: s.name })}
                  onClick={() => onRemove(s)} />
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

export function CatalogueBrowser() {
  const t = useT();
  const sources = useSources();
  const unread = useFeedUnread();
  const [stack, setStack] = useState<OpdsPage[]>([]);
  const [loading, setLoading] = useState(false);
  // A failed page: what happened, and the page to ask for again.
  const [error, setError] = useState<{ text: string; url: string; fresh: boolean } | null>(null);
  const [moreLoading, setMoreLoading] = useState(false);
  const [query, setQuery] = useState('');
  const [activeId, setActiveId] = useState<string | null>(null);
  const [feedSource, setFeedSource] = useState<Source | null>(null);
  const [found, setFound] = useState<FoundFeeds | null>(null);
  const [nameField, setNameField] = useState('');
  const [urlField, setUrlField] = useState('');
  const [probing, setProbing] = useState(false);
  const counter = useRef(0);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      counter.current++;
    };
  }, []);

  const loadPage = async (url: string, fresh: boolean) => {
    const n = ++counter.current;
    setLoading(true);
    setError(null);
    setFeedSource(null);
    setFound(null);
    if (fresh) setStack([]);
    // A long page shows its start while the rest is read; the whole page then takes its place.
    let started = false;
    const show = (page: OpdsPage) => {
      const replace = started;
      started = true;
      setStack((s) => (replace ? [...s.slice(0, -1), page] : fresh ? [page] : [...s, page]));
    };
    try {
      const page = await loadOpdsPage(url, (start) => {
        if (n === counter.current) show(start);
      });
      if (n !== counter.current) return;
      show(page);
      setQuery('');
    } catch (e) {
      if (n !== counter.current) return;
      const invalid = e instanceof OpdsError && e.code === 'invalid-feed';
      setError({ text: invalid ? t('opds.invalidFeed') : failureText(e, t), url, fresh });
    } finally {
      if (n === counter.current) setLoading(false);
    }
  };

  const openSource = (source: Source) => {
    setActiveId(source.id);
    if (source.kind === 'feed') {
      counter.current++;
      setLoading(false);
      setError(null);
      setStack([]);
      setFound(null);
      setFeedSource(source);
    } else {
      void loadPage(source.url, true);
    }
  };

  const cutPath = (index: number) => {
    counter.current++;
    setLoading(false);
    setError(null);
    setStack((s) => s.slice(0, index + 1));
  };

  const loadMore = async () => {
    const shown = stack[stack.length - 1];
    if (!shown?.next) return;
    setMoreLoading(true);
    try {
      const page = await loadOpdsPage(shown.next);
      if (!alive.current) return;
      setStack((s) => {
        if (s[s.length - 1] !== shown) return s;
        const merged: OpdsPage = {
          ...shown, books: [...shown.books, ...page.books], navigation: [...shown.navigation, ...page.navigation], next: page.next,
        };
        return [...s.slice(0, -1), merged];
      });
    } catch (e) {
      if (alive.current) showToast(failureText(e, t), 'error');
    } finally {
      if (alive.current) setMoreLoading(false);
    }
  };

  const search = async (e: FormEvent) => {
    e.preventDefault();
    const page = stack[stack.length - 1];
    const terms = query.trim();
    if (!page?.searchTemplate || terms === '') return;
    let address: string;
    try {
      address = await expandSearchTemplate(page.searchTemplate, terms);
    } catch {
      if (alive.current) showToast(t('opds.searchUnsupported'), 'error');
      return;
    }
    if (alive.current) void loadPage(address, false);
  };

  const add = (source: Source) => {
    addSource(source);
    setNameField('');
    setUrlField('');
    setFound(null);
    showToast(t(source.kind === 'feed' ? 'imp.feedAdded' : 'opds.added', { name: source.name }), 'success');
    openSource(source);
  };

  const probe = async (source: Source, userNamed: boolean) => {
    setProbing(true);
    const listing = await feedApi.feedFetch(source.url).catch(() => null);
    if (!alive.current) return;
    setProbing(false);
    if (listing?.kind === 'feed') {
      add({ ...source, kind: 'feed', name: userNamed ? source.name : listing.feed.title.trim() || source.name });
    } else if (listing?.kind === 'html') {
      counter.current++;
      setLoading(false);
      setError(null);
      setStack([]);
      setFeedSource(null);
      setFound({ source, userNamed, url: listing.url, feeds: listing.feeds });
    } else {
      add({ ...source, kind: 'opds' });
    }
  };

  /** False when the address is a source already (which is then opened). */
  const isNew = (url: string) => {
    const existing = currentSources().find((s) => s.url === url);
    if (!existing) return true;
    showToast(t('imp.alreadyAdded'), 'info');
    openSource(existing);
    return false;
  };

  const submitAdd = (e: FormEvent) => {
    e.preventDefault();
    if (probing) return;
    const url = normalizeSourceAddress(urlField);
    if (url === null) {
      showToast(t('opds.badUrl'), 'error');
      return;
    }
    if (!isNew(url)) return;
    const host = hostName(url);
    const source: Source = { id: newSourceId(), name: nameField.trim() || host, url, kind: 'opds' };
    const userNamed = source.name !== host;
    if (noticeAccepted()) void probe(source, userNamed);
    else showNotice(() => void probe(source, userNamed));
  };

  const subscribe = (feed: DiscoveredFeed) => {
    if (!found || probing || !isNew(feed.url)) return;
    const name = found.userNamed ? found.source.name : hostName(feed.url);
    void probe({ id: newSourceId(), name, url: feed.url, kind: 'opds' }, found.userNamed);
  };

  const remove = (source: Source) => {
    removeSource(source.id);
    if (source.kind === 'feed') {
      setFeedUnread(source.url, 0);
      void feedApi.feedForget(source.url).catch(() => {});
    }
    if (activeId === source.id) {
      counter.current++;
      setActiveId(null);
      setLoading(false);
      setError(null);
      setStack([]);
      setFeedSource(null);
      setFound(null);
    }
  };

  const page = stack[stack.length - 1] ?? null;

  const body = () => {
    if (feedSource) return <FeedView key={feedSource.id} source={feedSource} />;
    if (found) return <FoundFeeds found={found} busy={probing} onSubscribe={subscribe} />;
    if (error) {
      return (
        <StateBox icon="info" alert title={t('discover.errorTitle')} text={error.text}>
          <Button icon="refresh" onClick={() => void loadPage(error.url, error.fresh)}>{t('discover.retry')}</Button>
        </StateBox>
      );
    }
    if (loading && !page) {
      return (
        <div className="dc-grid opds-grid" aria-busy="true">
          {Array.from({ length: SKELETON_CARDS }, (_, i) => <SkeletonCard key={i} />)}
        </div>
      );
    }
    if (!page) return <StateBox icon="globe" title={t('opds.pickTitle')} text={t('opds.pickBody')} />;
    return (
      <CataloguePage page={page} loading={loading} moreLoading={moreLoading}
        onOpen={(url) => void loadPage(url, false)} onMore={() => void loadMore()} />
    );
  };

  return (
    <div className="opds-browser">
      <aside className="opds-side">
        <SourceList sources={sources} unread={unread} activeId={activeId} onOpen={openSource} onRemove={remove} />
        <form className="opds-add" onSubmit={submitAdd}>
          <h3 className="opds-add-title">{t('opds.addTitle')}</h3>
          <input className="opds-input" value={nameField} placeholder={t('opds.namePlaceholder')}
            aria-label={t('opds.namePlaceholder')} onChange={(e) => setNameField(e.target.value)} />
          <label className="opds-label" htmlFor="opds-add-url">{t('opds.urlLabel')}</label>
          <input id="opds-add-url" className="opds-input" value={urlField} placeholder={t('imp.sourcePlaceholder')}
            inputMode="url" spellCheck={false} onChange={(e) => setUrlField(e.target.value)} />
          <Button type="submit" variant="primary" icon={probing ? undefined : 'plus'} disabled={probing || urlField.trim() === ''}>
            {probing ? t('imp.checking') : t('opds.add')}
          </Button>
          <p className="opds-hint">{t('opds.hint')}</p>
        </form>
      </aside>
      <section className="opds-main">
        {stack.length > 0 && !feedSource && !found ? (
          <div className="opds-head">
            <nav className="opds-crumbs" aria-label={t('opds.breadcrumbs')}>
              {stack.map((p, i) => (
                <Fragment key={i}>
                  {i > 0 ? <Icon name="chevron-right" size={14} className="opds-crumb-sep" /> : null}
                  {/* Under a failed page the page it was opened from is the way back. */}
                  <button type="button" className="opds-crumb" disabled={i === stack.length - 1 && !error}
                    aria-current={i === stack.length - 1 && !error ? 'page' : undefined} onClick={() => cutPath(i)}>
                    {p.title}
                  </button>
                </Fragment>
              ))}
            </nav>
            {page?.searchTemplate ? (
              <form className="opds-search" role="search" onSubmit={(e) => void search(e)}>
                <Icon name="search" size={16} />
                <input type="search" value={query} placeholder={t('opds.searchPlaceholder')}
                  aria-label={t('opds.searchPlaceholder')} onChange={(e) => setQuery(e.target.value)} />
              </form>
            ) : null}
          </div>
        ) : null}
        {loading && page ? <div className="opds-loading-bar" role="progressbar" aria-label={t('discover.loading')} /> : null}
        {body()}
      </section>
    </div>
  );
}

export default CatalogueBrowser;
