// One subscribed feed: its posts, their book files, and saving web posts as books one by one or
// all at once, optionally as a numbered series.
import { useCallback, useEffect, useRef, useState } from 'react';
import { openUrl } from '../../api/shell';
import { Button } from '../../controls/controls';
import { startDownload } from '../../controls/downloads';
import { Icon } from '../../controls/icons';
import { showToast } from '../../controls/toasts';
import { formatters, useT } from '../../i18n';
import { nav } from '../../stores/appState';
import { downloadFileName } from '../discover/files';
import { feedApi, type FeedItem, type ParsedFeed } from '../feedApi';
import { setFeedUnread } from '../feeds';
import type { Source } from './sources';

const SKELETON_ITEMS = 5;

const saveable = (item: FeedItem) => item.link !== null && item.files.length === 0;

// The date forms feeds and pages use: RFC 822 ("Wed, 01 Apr 2026 08:00:00 GMT") and ISO 8601. The
// engine's own parser also reads prose such as "spring of 2026" as a date, which it is not.
const DATE_SHAPE = /^\s*(\d{4}-\d{2}-\d{2}|([A-Za-z]{3},?\s+)?\d{1,2}\s+[A-Za-z]{3,}\s+\d{2,4}\b)/;

/** Milliseconds of a feed or page date, or NaN when the text is no date. */
export const parseFeedDate = (text: string) => (DATE_SHAPE.test(text) ? Date.parse(text) : NaN);

export function postDate(date: string | null): string {
  if (!date) return '';
  const ms = parseFeedDate(date);
  return Number.isNaN(ms) ? date.slice(0, 16) : formatters.date(ms);
}

function Thumb({ src }: { src: string | null }) {
  const [failed, setFailed] = useState(false);
  return (
    <div className="opds-post-thumb" aria-hidden="true">
      {src && !failed ? (
        <img src={src} alt="" loading="lazy" decoding="async" referrerPolicy="no-referrer" draggable={false}
          onError={() => setFailed(true)} />
      ) : (
        <Icon name="rss" size={20} />
      )}
    </div>
  );
}

function Post({ item, bookId, busy, savingAll, onSave }: {
  item: FeedItem; bookId: string | undefined; busy: boolean; savingAll: boolean; onSave: () => void;
}) {
  const t = useT();
  const meta = [postDate(item.date), item.author ?? ''].filter(Boolean).join(' · ');
  return (
    <li className="opds-post">
      <Thumb src={item.image} />
      <div className="opds-post-body">
        {item.link ? (
          <button type="button" className="opds-post-title as-link" title={item.link}
            onClick={() => void openUrl(item.link!).catch(() => {})}>
            {item.title || item.link}
          </button>
        ) : (
          <span className="opds-post-title">{item.title}</span>
        )}
        {meta ? <div className="opds-post-meta">{meta}</div> : null}
        {item.summary ? <p className="opds-post-summary">{item.summary}</p> : null}
        <div className="opds-post-actions">
          {item.files.map((f, fi) => (
            <Button key={`${fi}|${f.url}`} variant={fi === 0 ? 'primary' : 'default'} icon={fi === 0 ? 'download' : undefined}
              onClick={() => void startDownload(f.url, downloadFileName(item.title, item.author, f))}>
              {t('discover.getFormat', { format: f.label })}
            </Button>
          ))}
          {saveable(item) ? (
            bookId ? (
              <Button icon="book" onClick={() => nav.openBook(bookId)}>{t('imp.openSaved')}</Button>
            ) : item.saved ? (
              <span className="opds-saved"><Icon name="check" size={15} />{t('imp.alreadySaved')}</span>
            ) : (
              <Button icon="book" disabled={busy || savingAll} onClick={onSave}>
                {busy ? t('imp.saving') : t('imp.saveAsBook')}
              </Button>
            )
          ) : null}
        </div>
      </div>
    </li>
  );
}

export function FeedView({ source }: { source: Source }) {
  const t = useT();
  const [feed, setFeed] = useState<ParsedFeed | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [savedIds, setSavedIds] = useState<ReadonlyMap<string, string>>(new Map());
  const [saving, setSaving] = useState<ReadonlySet<string>>(new Set());
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [group, setGroup] = useState(false);
  const counter = useRef(0);
  const alive = useRef(true);
  const stop = useRef(false);

  const load = useCallback(async () => {
    const n = ++counter.current;
    setLoading(true);
    try {
      const listing = await feedApi.feedFetch(source.url);
      if (n !== counter.current) return;
      if (listing.kind === 'feed') {
        setFeed(listing.feed);
        setError(null);
        setFeedUnread(source.url, 0);
      } else {
        setFeed(null);
        setError(t('imp.notFeedAnymore'));
      }
    } catch (e) {
      if (n !== counter.current) return;
      setFeed(null);
      setError(String(e));
    } finally {
      if (n === counter.current) setLoading(false);
    }
  }, [source.url, t]);

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
      stop.current = true;
      counter.current++;
    };
  }, [load]);

  const feedName = feed?.title.trim() || source.name;
  const seriesName = () => (group ? feedName : null);

  const saveOne = async (item: FeedItem, quiet: boolean): Promise<boolean> => {
    if (!item.link) return false;
    const key = item.id;
    setSaving((s) => new Set(s).add(key));
    try {
      const book = await feedApi.webSave(item.link, seriesName());
      if (!alive.current) return true;
      setSavedIds((m) => new Map(m).set(key, book.id));
      if (!quiet) showToast(t('imp.savedAsBook', { title: book.title }), 'success');
      return true;
    } catch (e) {
      if (alive.current) showToast(`${t('imp.saveFailed', { title: item.title })} (${String(e)})`, 'error');
      return false;
    } finally {
      if (alive.current) {
        setSaving((s) => {
          const next = new Set(s);
          next.delete(key);
          return next;
        });
      }
    }
  };

  const items = feed?.items ?? [];
  const pendingPosts = items.filter((i) => saveable(i) && !i.saved && !savedIds.has(i.id));

  const saveAll = async () => {
    const list = pendingPosts;
    stop.current = false;
    let saved = 0;
    setProgress({ done: 0, total: list.length });
    for (let i = 0; i < list.length; i++) {
      if (stop.current || !alive.current) break;
      if (await saveOne(list[i], true)) saved++;
      if (alive.current) setProgress({ done: i + 1, total: list.length });
    }
    if (!alive.current) return;
    setProgress(null);
    if (saved > 0) showToast(t('imp.savedMany', { count: saved }), 'success');
  };

  if (loading && feed === null) {
    return (
      <div className="opds-feed" aria-busy="true">
        <div className="opds-posts">
          {Array.from({ length: SKELETON_ITEMS }, (_, i) => (
            <div key={i} className="opds-post opds-post-skeleton" aria-hidden="true">
              <div className="opds-post-thumb" />
              <div className="opds-post-body"><span /><span /><span /></div>
            </div>
          ))}
        </div>
      </div>
    );
  }

  if (error !== null || feed === null) {
    return (
      <div className="opds-state" role="alert">
        <Icon name="info" size={36} />
        <div className="opds-state-title">{t('discover.errorTitle')}</div>
        <p className="opds-state-text">{error}</p>
        <Button icon="refresh" onClick={() => void load()} disabled={loading}>{t('discover.retry')}</Button>
      </div>
    );
  }

  const anySaveable = items.some(saveable);
  return (
    <div className="opds-feed">
      <header className="opds-feed-head">
        <Icon name="rss" size={22} />
        <div className="opds-feed-titles">
          <h2 className="opds-feed-title">{feed.title.trim() || source.name}</h2>
          {feed.description ? <p className="opds-feed-desc">{feed.description}</p> : null}
        </div>
        <div className="opds-feed-actions">
          {feed.link ? (
            <Button icon="external" onClick={() => void openUrl(feed.link!).catch(() => {})}>{t('imp.openSite')}</Button>
          ) : null}
          <Button icon="refresh" onClick={() => void load()} disabled={loading}>{t('imp.refresh')}</Button>
        </div>
      </header>

      {anySaveable ? (
        <div className="opds-feed-toolbar">
          <label className="opds-check" title={t('imp.groupHint')}>
            <input type="checkbox" checked={group} onChange={(e) => setGroup(e.target.checked)} />
            <span>{t('imp.groupAsSeries', { name: feedName })}</span>
          </label>
          {progress ? (
            <div className="opds-save-progress" role="status">
              <span>{t('imp.savingProgress', { done: progress.done, total: progress.total })}</span>
              <Button icon="stop" onClick={() => { stop.current = true; }}>{t('imp.stop')}</Button>
            </div>
          ) : (
            <Button variant="primary" icon="download" disabled={pendingPosts.length === 0}
              onClick={() => void saveAll()}>
              {t('imp.saveAll', { count: pendingPosts.length })}
            </Button>
          )}
        </div>
      ) : null}

      {items.length === 0 ? (
        <p className="opds-empty">{t('imp.feedEmpty')}</p>
      ) : (
        <ul className="opds-posts">
          {items.map((item, i) => (
            <Post key={`${i}|${item.id}`} item={item} bookId={savedIds.get(item.id)} busy={saving.has(item.id)}
              savingAll={progress !== null} onSave={() => void saveOne(item, false)} />
          ))}
        </ul>
      )}
      <p className="opds-legal">{t('imp.legal')}</p>
    </div>
  );
}
