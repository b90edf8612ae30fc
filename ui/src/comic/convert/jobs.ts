// The conversion jobs the panel shows: one entry per job, fed by `comic://convert`, with the
// start of a job and the keep-both and replace endings.
import { comicApi } from '../api';
import { showToast } from '../../controls/toasts';
import { t } from '../../i18n';
import { nav } from '../../stores/appState';
import { createStore } from '../../stores/store';

export const CONVERT_EVENT = 'comic://convert';

/** One event of a job, as the back end sends it. */
export interface ComicConvertProgress {
  jobId: string;
  bookId: string;
  title: string;
  mode: 'cbz' | 'webp';
  done: number;
  total: number;
  status: 'progress' | 'done' | 'cancelled' | 'error';
  output: string | null;
  error: string | null;
  oldSize: number;
  newSize: number;
}

export interface ConvertJob extends ComicConvertProgress {
  /** A keep-both or replace request of this entry is running. */
  busy: boolean;
}

const store = createStore<ConvertJob[]>([]);
export const convertJobs = () => store.get();
export const useConvertJobs = () => store.use();
/** Empties the list (tests). */
export const resetConvertJobs = () => store.set([]);

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e ?? ''));

/** Starts a job; its card comes with the job's first event. */
export async function startConversion(id: string, mode: 'cbz' | 'webp') {
  try {
    await comicApi.convert(id, mode);
    showToast(t(mode === 'webp' ? 'comic.convert.startedWebp' : 'comic.convert.started'), 'info');
  } catch (e) {
    showToast(t('comic.actionFailed', { error: errorText(e) }), 'error');
  }
}

/** Merges one event into the list: the toast first, then the entry. */
export function applyConvertEvent(p: ComicConvertProgress) {
  if (p.status === 'cancelled') showToast(t('comic.convert.cancelled'), 'info');
  else if (p.status === 'error') showToast(t('comic.convert.failed', { error: p.error ?? '' }), 'error');

  const list = store.get();
  if (p.status === 'cancelled') {
    store.set(list.filter((j) => j.jobId !== p.jobId));
    return;
  }
  const at = list.findIndex((j) => j.jobId === p.jobId);
  if (at < 0) store.set([...list, { ...p, busy: false }]);
  else store.set(list.map((j, i) => (i === at ? { ...j, ...p, busy: j.busy } : j)));
}

export function dismissJob(jobId: string) {
  store.set(store.get().filter((j) => j.jobId !== jobId));
}

export function cancelJob(jobId: string) {
  // The entry goes when the "cancelled" event arrives; a failed request changes nothing.
  comicApi.cancel(jobId).catch(() => {});
}

function setBusy(jobId: string, busy: boolean) {
  store.set(store.get().map((j) => (j.jobId === jobId ? { ...j, busy } : j)));
}

async function finish(job: ConvertJob, request: () => Promise<unknown>, doneKey: string) {
  setBusy(job.jobId, true);
  try {
    await request();
    nav.refresh();
    showToast(t(doneKey), 'success');
    dismissJob(job.jobId);
  } catch (e) {
    setBusy(job.jobId, false);
    showToast(t('comic.actionFailed', { error: errorText(e) }), 'error');
  }
}

export const keepBoth = (job: ConvertJob) =>
  finish(job, () => comicApi.keepBoth(job.output ?? ''), 'comic.convert.kept');

export const replaceOriginal = (job: ConvertJob) =>
  finish(job, () => comicApi.replaceOriginal(job.bookId, job.output ?? ''), 'comic.convert.replaced');
