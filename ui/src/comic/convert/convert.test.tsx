import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
let emit: ((payload: unknown) => void) | null = null;
const unlisten = vi.fn();
vi.mock('../../api/bridge', async (orig) => ({
  ...(await orig<typeof import('../../api/bridge')>()),
  invoke: (...a: unknown[]) => invoke(...a),
  listen: async (_name: string, handler: (e: { event: string; payload: unknown }) => void) => {
    emit = (payload) => handler({ event: 'comic://convert', payload });
    return unlisten;
  },
}));

const { setUiLanguage } = await import('../../i18n');
const { toasts } = await import('../../controls/toasts');
const { appState } = await import('../../stores/appState');
const { comicFeature } = await import('../feature');
const { ConvertJobsPanel } = await import('./ConvertJobsPanel');
const { resetConvertJobs, convertJobs } = await import('./jobs');
await setUiLanguage('en');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const base = {
  jobId: 'b1-1', bookId: 'b1', title: 'Series 01', mode: 'cbz', done: 0, total: 10, status: 'progress',
  output: null, error: null, oldSize: 126_353_408, newSize: 0,
};
const messages = () => toasts().map((x) => x.message);
const flush = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

describe('book actions', () => {
  const actions = comicFeature.bookActions ?? [];
  const offered = (book: { id: string; kind: string; format: string }) =>
    actions.filter((a) => !a.when || a.when(book)).map((a) => (typeof a.label === 'function' ? a.label(book) : a.label));

  it.each([
    [{ kind: 'comic', format: 'cbr' }, ['Convert to CBZ', 'comic.convert.shrink']],
    [{ kind: 'comic', format: 'cb7' }, ['Convert to CBZ', 'comic.convert.shrink']],
    [{ kind: 'comic', format: 'folder' }, ['Pack into CBZ file', 'comic.convert.shrink']],
    [{ kind: 'comic', format: 'cbz' }, ['comic.convert.shrink']],
    [{ kind: 'text', format: 'epub' }, []],
  ])('%o offers %o', (book, labels) => {
    expect(offered({ id: 'x', ...book })).toEqual(labels);
  });

  it('starts a job with a toast at once, or says why it could not', async () => {
    invoke.mockResolvedValueOnce('b1-5');
    actions.find((a) => a.id === 'comic-to-webp')!.run({ id: 'b1', kind: 'comic', format: 'cbz' });
    await flush();
    expect(invoke).toHaveBeenLastCalledWith('comic_convert', { id: 'b1', mode: 'webp' });
    expect(messages()).toContain('Started reducing file size');
    expect(convertJobs()).toEqual([]);  // the card waits for the first event

    invoke.mockRejectedValueOnce('This book is not a comic.');
    actions.find((a) => a.id === 'comic-to-cbz')!.run({ id: 'b2', kind: 'comic', format: 'cbr' });
    await flush();
    expect(invoke).toHaveBeenLastCalledWith('comic_convert', { id: 'b2', mode: 'cbz' });
    expect(messages()).toContain('Something went wrong: This book is not a comic.');
  });
});

describe('ConvertJobsPanel', () => {
  let el: HTMLDivElement;
  let root: Root;
  beforeEach(async () => {
    invoke.mockReset();
    resetConvertJobs();
    el = document.createElement('div');
    document.body.append(el);
    root = createRoot(el);
    await act(async () => root.render(<ConvertJobsPanel />));
    await flush();
  });
  afterEach(() => {
    act(() => root.unmount());
    el.remove();
  });
  const send = (p: object) => act(() => emit!({ ...base, ...p }));
  const card = () => el.querySelector('.cx-job');
  const buttons = () => [...el.querySelectorAll<HTMLButtonElement>('.cx-job-actions button')];

  it('renders nothing without jobs and stops listening when unmounted', () => {
    expect(el.innerHTML).toBe('');
    act(() => root.unmount());
    expect(unlisten).toHaveBeenCalled();
    root = createRoot(el);
  });

  it('follows a job to done and keeps both', async () => {
    send({ done: 3 });
    expect(el.querySelector('.cx-jobs')?.getAttribute('role')).toBe('status');
    expect(card()?.textContent).toContain('Series 01');
    expect(card()?.textContent).toContain('Converting to CBZ · 3 / 10 pages');
    const bar = el.querySelector('.cx-bar')!;
    expect(bar.getAttribute('aria-valuenow')).toBe('30');
    expect((bar.firstElementChild as HTMLElement).style.width).toBe('30%');

    send({ status: 'done', done: 0, total: 0, output: '/c/Series 01.cbz', newSize: 50_541_363 });
    expect(el.querySelector('.cx-bar')).toBeNull();
    expect(card()?.textContent).toContain('Done · 120.5 MB → 48.2 MB');
    expect(card()?.textContent).toContain('Replace the original?');

    let answer!: (v: unknown) => void;
    invoke.mockImplementationOnce(() => new Promise((r) => { answer = r; }));
    const version = appState().libraryVersion;
    act(() => buttons()[0].click());
    expect(invoke).toHaveBeenLastCalledWith('comic_keep_both', { newPath: '/c/Series 01.cbz' });
    expect(buttons().every((b) => b.disabled)).toBe(true);
    await act(async () => answer({ id: 'new' }));
    expect(messages()).toContain('Added the new file to your library');
    expect(appState().libraryVersion).toBe(version + 1);
    expect(el.innerHTML).toBe('');
  });

  it('makes a failed replace usable again', async () => {
    send({ status: 'done', output: '/c/Series 01.cbz', newSize: 10 });
    invoke.mockRejectedValueOnce('busy');
    await act(async () => buttons()[1].click());
    expect(invoke).toHaveBeenLastCalledWith('comic_replace_original', { bookId: 'b1', newPath: '/c/Series 01.cbz' });
    expect(messages()).toContain('Something went wrong: busy');
    expect(buttons().every((b) => !b.disabled)).toBe(true);

    invoke.mockResolvedValueOnce({ id: 'new' });
    await act(async () => buttons()[1].click());
    expect(messages()).toContain('Original replaced');
    expect(convertJobs()).toEqual([]);
  });

  it('shows an empty bar for a job without pages and cancels through the event', async () => {
    send({ total: 0 });
    expect(el.querySelector('.cx-bar')?.getAttribute('aria-valuenow')).toBe('0');
    invoke.mockRejectedValueOnce('gone');
    const cancel = el.querySelector<HTMLButtonElement>('.cx-job-head button')!;
    expect(cancel.getAttribute('aria-label')).toBe('Cancel conversion');
    act(() => cancel.click());
    expect(invoke).toHaveBeenLastCalledWith('comic_convert_cancel', { jobId: 'b1-1' });
    await flush();
    expect(card()).not.toBeNull();  // stays until the job says it stopped
    send({ status: 'cancelled', done: 0, total: 0 });
    expect(card()).toBeNull();
    expect(messages()).toContain('Conversion canceled');
  });

  it('keeps a failed job until dismissed, in arrival order with others', () => {
    send({ jobId: 'b2-1', title: 'Other', mode: 'webp', done: 1, total: 4 });
    send({ status: 'error', error: 'duplicate entry name: 001.webp', done: 0, total: 0 });
    expect(messages()).toContain('Conversion failed: duplicate entry name: 001.webp');
    const cards = [...el.querySelectorAll('.cx-job')];
    expect(cards.map((c) => c.querySelector('strong')?.textContent)).toEqual(['Other', 'Series 01']);
    expect(cards[0].textContent).toContain('Reducing file size · 1 / 4 pages');
    expect(cards[1].textContent).toContain('Conversion failed');
    expect(cards[1].textContent).toContain('duplicate entry name: 001.webp');
    const dismiss = cards[1].querySelector<HTMLButtonElement>('.cx-job-head button')!;
    expect(dismiss.getAttribute('aria-label')).toBe('Dismiss');
    act(() => dismiss.click());
    expect(convertJobs().map((j) => j.jobId)).toEqual(['b2-1']);
  });
});
