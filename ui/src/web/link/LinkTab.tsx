// The "link" tab of the Discover screen: one address, downloaded when it is a book file, else
// previewed and saved as a book.
import { useEffect, useRef, useState, type ClipboardEvent, type FormEvent } from 'react';
import { Button } from '../../controls/controls';
import { startDownload } from '../../controls/downloads';
import { Icon } from '../../controls/icons';
import { showToast } from '../../controls/toasts';
import { formatters, useT } from '../../i18n';
import { nav } from '../../stores/appState';
import { parseFeedDate } from '../catalogue/FeedView';
import { pendingLinkUrl, takeLinkUrl } from '../discover/tabs';
import { feedApi, type WebPreview } from '../feedApi';
import './link.css';

export interface LinkTabProps {
  /** An address handed over by openDiscoverTab; checked once on mount. */
  initialUrl?: string | null;
}

const WEB_SCHEME = /^https?:\/\//i;
const BARE_HOST = /^[\w-]+(\.[\w-]+)+(\/|$)/;

/** Whether typed text can be checked: an http(s) address or a host name with an optional path. */
export const acceptsAddress = (text: string) => WEB_SCHEME.test(text) || BARE_HOST.test(text);

/** A bare host name and path as the check read it: over https. */
export const withScheme = (text: string) => (text.includes('://') ? text : `https://${text}`);

function publishedDate(text: string | null): string | null {
  if (!text) return null;
  const ms = parseFeedDate(text);
  return Number.isNaN(ms) ? null : formatters.date(ms);
}

function PreviewImage({ src }: { src: string }) {
  const [failed, setFailed] = useState(false);
  if (failed) return null;
  return (
    <img className="lk-card-image" src={src} alt="" loading="lazy" decoding="async" referrerPolicy="no-referrer"
      draggable={false} onError={() => setFailed(true)} />
  );
}

export function LinkTab({ initialUrl }: LinkTabProps) {
  const t = useT();
  const [handed] = useState(() => initialUrl ?? pendingLinkUrl());
  const [field, setField] = useState(handed ?? '');
  const [name, setName] = useState('');
  const [checking, setChecking] = useState(false);
  const [preview, setPreview] = useState<WebPreview | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [group, setGroup] = useState(false);
  const [series, setSeries] = useState('');
  const [saving, setSaving] = useState(false);
  const [savedId, setSavedId] = useState<string | null>(null);
  const counter = useRef(0);
  const alive = useRef(true);

  const clear = () => {
    counter.current++;
    setField('');
    setName('');
    setChecking(false);
    setPreview(null);
    setFailure(null);
    setGroup(false);
    setSeries('');
    setSavedId(null);
  };

  const check = async (text: string) => {
    const url = text.trim();
    if (url === '') return;
    if (!acceptsAddress(url)) {
      showToast(t('opds.badUrl'), 'error');
      return;
    }
    const n = ++counter.current;
    setChecking(true);
    setPreview(null);
    setFailure(null);
    try {
      const answer = await feedApi.webPreview(url);
      if (n !== counter.current) return;
      setPreview(answer);
      setSavedId(answer.savedBookId);
      setGroup(false);
      setSeries(answer.site ?? '');
    } catch (e) {
      if (n !== counter.current) return;
      setFailure(String(e));
    } finally {
      if (n === counter.current) setChecking(false);
    }
  };

  useEffect(() => {
    alive.current = true;
    if (handed) {
      takeLinkUrl(handed);
      void check(handed);
    }
    return () => {
      alive.current = false;
      counter.current++;
    };
    // The handed address is taken once, on mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const edit = (value: string) => {
    setField(value);
    if (preview || failure) {
      counter.current++;
      setPreview(null);
      setFailure(null);
      setChecking(false);
    }
  };

  const paste = (e: ClipboardEvent<HTMLInputElement>) => {
    const text = e.clipboardData.getData('text').trim();
    if (text === '') return;
    e.preventDefault();
    edit(text);
    if (acceptsAddress(text)) void check(text);
  };

  const download = async (url: string, fileName: string | null) => {
    const id = await startDownload(url, fileName);
    if (id !== null && alive.current) clear();
  };

  const save = async () => {
    if (!preview || saving) return;
    const seriesName = group ? series.trim() || preview.site || null : null;
    setSaving(true);
    try {
      const book = await feedApi.webSave(preview.url, seriesName);
      if (!alive.current) return;
      setSavedId(book.id);
      showToast(t('imp.savedAsBook', { title: book.title }), 'success');
    } catch (e) {
      if (alive.current) showToast(`${t('imp.saveFailed', { title: preview.title })} (${String(e)})`, 'error');
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    void check(field);
  };

  const nameField = (
    <label className="lk-field">
      <span className="lk-label">{t('link.nameLabel')}</span>
      <input className="lk-input" value={name} placeholder={t('link.namePlaceholder')} spellCheck={false}
        onChange={(e) => setName(e.target.value)} />
    </label>
  );

  const pageCard = (p: WebPreview) => {
    const byline = [p.site, p.author].filter(Boolean).join(' · ');
    const date = publishedDate(p.published);
    const facts = [
      t('imp.words', { count: p.words, n: formatters.number(p.words) }),
      t('imp.minutes', { count: p.minutes }),
      ...(date ? [date] : []),
    ].join(' · ');
    return (
      <article className="lk-card">
        {p.image ? <PreviewImage key={p.image} src={p.image} /> : null}
        <div className="lk-card-body">
          {byline ? <div className="lk-card-byline">{byline}</div> : null}
          <h3 className="lk-card-title">{p.title}</h3>
          {p.excerpt ? <p className="lk-card-excerpt">{p.excerpt}</p> : null}
          <div className="lk-card-facts">{facts}</div>
          <label className="lk-check">
            <input type="checkbox" checked={group} onChange={(e) => setGroup(e.target.checked)} />
            <span>{t('imp.groupSeries')}</span>
          </label>
          {group ? (
            <label className="lk-field">
              <span className="lk-label">{t('imp.seriesName')}</span>
              <input className="lk-input" value={series} onChange={(e) => setSeries(e.target.value)} />
              <span className="lk-hint">{t('imp.seriesHint')}</span>
            </label>
          ) : null}
          <div className="lk-actions">
            {savedId ? (
              <>
                <Button variant="primary" icon="book" onClick={() => nav.openBook(savedId)}>{t('imp.openSaved')}</Button>
                <Button icon="download" disabled={saving} onClick={() => void save()}>
                  {saving ? t('imp.saving') : t('imp.saveAgain')}
                </Button>
              </>
            ) : (
              <Button variant="primary" icon="download" disabled={saving} onClick={() => void save()}>
                {saving ? t('imp.saving') : t('imp.saveAsBook')}
              </Button>
            )}
            <Button variant="ghost" onClick={clear}>{t('imp.clear')}</Button>
          </div>
        </div>
      </article>
    );
  };

  return (
    <div className="lk-tab">
      <div className="lk-intro">
        <h2 className="lk-title">{t('link.title')}</h2>
        <p className="lk-body">{t('link.body')}</p>
      </div>
      <form className="lk-form" onSubmit={submit}>
        <label className="lk-label" htmlFor="lk-url">{t('link.urlLabel')}</label>
        <div className="lk-row">
          <div className="lk-url">
            <Icon name="link" size={16} />
            <input id="lk-url" value={field} placeholder="https://…" inputMode="url" spellCheck={false} autoComplete="off"
              onChange={(e) => edit(e.target.value)} onPaste={paste} />
          </div>
          <Button type="submit" variant="primary" disabled={checking || field.trim() === ''}>
            {checking ? t('imp.checking') : t('imp.check')}
          </Button>
        </div>
      </form>

      {checking ? <div className="lk-checking" role="status" aria-label={t('imp.checking')} /> : null}

      {preview?.kind === 'book' ? (
        <div className="lk-book">
          <div className="lk-book-name">
            <Icon name="book" size={20} />
            <span>{preview.fileName || preview.url}</span>
          </div>
          {nameField}
          <div className="lk-actions">
            <Button variant="primary" icon="download"
              onClick={() => void download(preview.url, name.trim() || preview.fileName || null)}>
              {t('link.download')}
            </Button>
            <Button variant="ghost" onClick={clear}>{t('imp.clear')}</Button>
          </div>
        </div>
      ) : null}

      {preview?.kind === 'page' ? pageCard(preview) : null}

      {failure !== null ? (
        <div className="lk-failure" role="alert">
          <div className="lk-failure-text"><Icon name="info" size={18} /><span>{failure}</span></div>
          <p className="lk-hint">{t('imp.tryDownloadHint')}</p>
          {nameField}
          <div className="lk-actions">
            <Button icon="download" onClick={() => void download(withScheme(field.trim()), name.trim() || null)}>
              {t('imp.downloadAnyway')}
            </Button>
          </div>
        </div>
      ) : null}

      <p className="lk-legal">{t('imp.legal')}</p>
    </div>
  );
}

export default LinkTab;
