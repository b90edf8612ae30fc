// The downloads list fed by `download://progress`, and its panel under the title bar's button.
import { useEffect, useRef, type RefObject } from 'react';
import { listen, type Unlisten } from '../api/bridge';
import { events } from '../api/events';
import { t } from '../i18n';
import { nav, setAppState, useAppState } from '../stores/appState';
import { createStore } from '../stores/store';
import { webApi } from '../web/api';
import { failureText } from '../web/failure';
import { EmptyState, ProgressBar } from './controls';
import { Icon } from './icons';
import { showToast } from './toasts';

export interface DownloadEntry {
  id: string;
  fileName: string;
  received: number;
  total: number | null;
  status: 'progress' | 'done' | 'error';
  book: { id: string; title?: string } | null;
  error: string | null;
  startedAt: number;
}

export const MAX_DOWNLOADS = 50;
const store = createStore<DownloadEntry[]>([]);

export const downloads = () => store.get();
export const useDownloads = () => store.use();
export const runningDownloads = (list: DownloadEntry[]) => list.filter((d) => d.status === 'progress').length;

export function applyDownloadEvent(p: Partial<DownloadEntry> & { id: string }) {
  const list = store.get();
  const at = list.findIndex((d) => d.id === p.id);
  let entry: DownloadEntry;
  if (at >= 0) {
    entry = { ...list[at], ...p };
    store.set(list.map((d, i) => (i === at ? entry : d)));
  } else {
    entry = {
      fileName: '', received: 0, total: null, status: 'progress', book: null, error: null, ...p, startedAt: Date.now(),
    };
    store.set([entry, ...list].slice(0, MAX_DOWNLOADS));
  }
  if (p.status === 'done') {
    showToast(t('downloads.done', { name: entry.book?.title || entry.fileName }), 'success');
    nav.refresh();
  } else if (p.status === 'error') {
    showToast(failedText(entry.fileName, entry.error), 'error');
  }
}

/** The toast of a failed download: its name and, when the back end gave one, why. */
function failedText(name: string, error: unknown): string {
  const reason = error == null || error === '' ? '' : failureText(error);
  return reason ? t('downloads.failedBecause', { name, reason }) : t('downloads.failed', { name });
}

let started: Promise<Unlisten> | null = null;
/** Starts the one listener of the page (later calls reuse it). */
export function startDownloadsListener() {
  if (!started) {
    started = listen<Partial<DownloadEntry> & { id: string }>(events.downloadProgress, (e) => {
      if (e.payload && typeof e.payload.id === 'string') applyDownloadEvent(e.payload);
    });
    started.catch(() => {
      started = null;
    });
  }
  return started;
}

export function resetDownloadsForTests() {
  store.set([]);
}

export function clearFinishedDownloads() {
  store.set(store.get().filter((d) => d.status === 'progress'));
}

/** The address's last path segment, decoded when it can be; the whole address when it is empty. */
export function nameFromUrl(url: string) {
  let path: string;
  try {
    path = new URL(url).pathname;
  } catch {
    path = url.split(/[?#]/)[0];
  }
  const last = path.slice(path.lastIndexOf('/') + 1);
  if (!last) return url;
  try {
    return decodeURIComponent(last);
  } catch {
    return last;
  }
}

export async function startDownload(url: string, fileName?: string | null): Promise<string | null> {
  try {
    const id = await webApi.downloadBook(url, fileName ?? null);
    // The first progress event may have come before the answer and made the entry already.
    if (!store.get().some((d) => d.id === id)) {
      const entry: DownloadEntry = {
        id, fileName: fileName || nameFromUrl(url), received: 0, total: null, status: 'progress', book: null, error: null,
        startedAt: Date.now(),
      };
      store.set([entry, ...store.get()]);
    }
    showToast(t('downloads.started'), 'info');
    return id;
  } catch (e) {
    showToast(failedText(fileName || url, e), 'error');
    return null;
  }
}

export function formatBytes(n: number) {
  const units = ['B', 'KB', 'MB', 'GB'];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const lang = (typeof document !== 'undefined' && document.documentElement.lang) || 'en';
  let text: string;
  try {
    text = new Intl.NumberFormat(lang, { maximumFractionDigits: 1 }).format(v);
  } catch {
    text = String(Math.round(v * 10) / 10);
  }
  return `${text} ${units[u]}`;
}

export function DownloadsPanel({ anchor }: { anchor: RefObject<HTMLElement | null> }) {
  const list = store.use();
  const { downloadsOpen } = useAppState();
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!downloadsOpen) return;
    const onDown = (e: PointerEvent) => {
      const target = e.target as Node;
      if (ref.current?.contains(target) || anchor.current?.contains(target)) return;
      setAppState({ downloadsOpen: false });
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      setAppState({ downloadsOpen: false });
      anchor.current?.focus();
    };
    window.addEventListener('pointerdown', onDown, true);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('keydown', onKey);
    };
  }, [downloadsOpen, anchor]);

  if (!downloadsOpen) return null;
  const finished = list.some((d) => d.status !== 'progress');
  return (
    <div ref={ref} className="downloads-panel popover" role="dialog" aria-label={t('downloads.title')}>
      <div className="popover-header">
        <span className="popover-title">{t('downloads.title')}</span>
        {finished ? (
          <button type="button" className="link-btn" onClick={clearFinishedDownloads}>{t('downloads.clear')}</button>
        ) : null}
      </div>
      {list.length === 0 ? (
        <EmptyState icon="download" title={t('downloads.empty')} action={
          <button type="button" className="link-btn" onClick={() => {
            setAppState({ downloadsOpen: false });
            nav.go('discover');
          }}>{t('downloads.goDiscover')}</button>
        } />
      ) : (
        <ul className="downloads-list">
          {list.map((d) => (
            <li key={d.id} className={`download-item status-${d.status}`}>
              <div className="download-line">
                <Icon name={d.status === 'done' ? 'check' : d.status === 'error' ? 'info' : 'download'} size={16} />
                <span className="download-name" title={d.fileName}>{d.book?.title || d.fileName}</span>
                {d.status === 'done' && d.book ? (
                  <button type="button" className="link-btn" onClick={() => nav.openBook(d.book!.id)}>
                    {t('downloads.open')}
                  </button>
                ) : null}
              </div>
              {d.status === 'progress' ? (
                <ProgressBar value={d.total ? d.received / d.total : null} />
              ) : null}
              <div className="download-status">
                {d.status === 'progress'
                  ? d.total ? `${formatBytes(d.received)} / ${formatBytes(d.total)}` : formatBytes(d.received)
                  : d.status === 'done'
                    ? t('downloads.statusDone')
                    : `${t('downloads.statusError')}${d.error ? ` · ${d.error}` : ''}`}
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
