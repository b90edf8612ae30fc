import { act, createRef } from 'react';
import { createRoot } from 'react-dom/client';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a), listen: async () => () => {} }));
vi.mock('./toasts', () => ({ showToast: vi.fn() }));

const d = await import('./downloads');
const { showToast } = await import('./toasts');
const { appState, resetAppStateForTests, setAppState } = await import('../stores/appState');
const { setUiLanguage } = await import('../i18n');
await setUiLanguage('en');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const toastCalls = () => vi.mocked(showToast).mock.calls;

beforeEach(() => {
  d.resetDownloadsForTests();
  resetAppStateForTests();
  invoke.mockReset();
  vi.mocked(showToast).mockClear();
});

describe('startDownload and the progress events', () => {
  it('an event that comes before downloadBook answers makes the entry; the answer adds no second one', async () => {
    let answer!: (id: string) => void;
    invoke.mockReturnValue(new Promise((r) => { answer = r; }));
    const started = d.startDownload('https://x.org/a.epub', 'A.epub');
    d.applyDownloadEvent({ id: 'dl-1-1', fileName: 'A.epub', received: 10, total: 100, status: 'progress' });
    answer('dl-1-1');
    expect(await started).toBe('dl-1-1');
    expect(d.downloads().map((e) => [e.id, e.received])).toEqual([['dl-1-1', 10]]);
    expect(invoke).toHaveBeenCalledWith('download_book', { url: 'https://x.org/a.epub', fileName: 'A.epub' });
    expect(toastCalls()).toEqual([['Download started', 'info']]);
  });

  it('entries of startDownload are never cut; an unknown event cuts the list to the newest 50', async () => {
    for (let i = 0; i < 50; i++) d.applyDownloadEvent({ id: `e${i}`, status: 'progress' });
    invoke.mockResolvedValue('mine');
    await d.startDownload('https://x.org/b.pdf');
    expect(d.downloads()).toHaveLength(51);
    expect(d.downloads()[0]).toMatchObject({ id: 'mine', fileName: 'b.pdf', received: 0, total: null, status: 'progress' });
    d.applyDownloadEvent({ id: 'late', status: 'progress' });
    expect(d.downloads()).toHaveLength(50);
    expect(d.downloads().slice(0, 2).map((e) => e.id)).toEqual(['late', 'mine']);
  });

  it('a refused download makes no entry and says why', async () => {
    invoke.mockRejectedValue('only http(s) urls can be downloaded');
    expect(await d.startDownload('ftp://x.org/a.epub')).toBeNull();
    expect(d.downloads()).toEqual([]);
    expect(toastCalls()).toEqual([['Couldn’t download “ftp://x.org/a.epub”: only http(s) urls can be downloaded', 'error']]);
  });

  it('the final events tell the user, and a finished one refreshes the library', () => {
    d.applyDownloadEvent({ id: 'a', fileName: 'a.epub', status: 'progress' });
    const before = appState().libraryVersion;
    d.applyDownloadEvent({ id: 'a', fileName: 'Alice.epub', status: 'done', book: { id: 'b1', title: 'Alice' } });
    d.applyDownloadEvent({ id: 'c', fileName: 'c.epub', status: 'error', error: 'HTTP 404' });
    expect(appState().libraryVersion).toBe(before + 1);
    expect(d.downloads().map((e) => [e.id, e.status, e.fileName])).toEqual([['c', 'error', 'c.epub'], ['a', 'done', 'Alice.epub']]);
    expect(toastCalls().map((c) => c[1])).toEqual(['success', 'error']);
  });

  it.each([
    ['a server status, in the user\'s words', 'HTTP status client error (404 Not Found) for http://h/get/epub/3',
      'Couldn’t download “c.epub”: The server answered with an error (HTTP 404). Try again later.'],
    ['the back end\'s own text', 'Not enough free space', 'Couldn’t download “c.epub”: Not enough free space'],
    ['no reason given', null, 'Couldn’t download “c.epub”'],
  ])('a failed download\'s toast says why: %s', (_, error, want) => {
    d.applyDownloadEvent({ id: 'c', fileName: 'c.epub', status: 'error', error });
    expect(toastCalls()).toEqual([[want, 'error']]);
  });

  it.each([
    ['https://x.org/books/Caf%C3%A9.epub?dl=1#top', 'Café.epub'],
    ['https://x.org/books/100%.epub', '100%.epub'],
    ['https://x.org/books/', 'https://x.org/books/'],
    ['https://x.org', 'https://x.org'],
  ])('names a download of %s without a file name %s', (url, want) => {
    expect(d.nameFromUrl(url)).toBe(want);
  });
});

describe('the downloads panel', () => {
  function render() {
    const el = document.createElement('div');
    document.body.append(el);
    const root = createRoot(el);
    const anchor = createRef<HTMLButtonElement>();
    act(() => setAppState({ downloadsOpen: true }));
    act(() => root.render(<d.DownloadsPanel anchor={anchor} />));
    return { el, done: () => { act(() => root.unmount()); el.remove(); } };
  }
  const buttons = (el: HTMLElement) => [...el.querySelectorAll('button')].map((b) => b.textContent);

  it('clears finished and failed entries and keeps running ones', () => {
    d.applyDownloadEvent({ id: 'run', fileName: 'run.epub', received: 2048, total: null, status: 'progress' });
    d.applyDownloadEvent({ id: 'ok', fileName: 'ok.epub', status: 'done', book: { id: 'b', title: 'Ok' } });
    d.applyDownloadEvent({ id: 'bad', fileName: 'bad.epub', status: 'error', error: 'HTTP 500' });
    const { el, done } = render();
    expect(el.textContent).toContain('Failed · HTTP 500');
    // Without a size: an indeterminate bar and the received size alone.
    const running = el.querySelector('.status-progress')!;
    expect(running.querySelector('.progress.indeterminate')).not.toBeNull();
    expect(running.querySelector('.download-status')!.textContent).toMatch(/^2 KB$/);
    const clear = [...el.querySelectorAll('button')].find((b) => b.textContent === 'Clear completed')!;
    act(() => clear.click());
    expect(d.downloads().map((e) => e.id)).toEqual(['run']);
    expect(buttons(el)).not.toContain('Clear completed');
    done();
  });

  it('closes on Escape and gives the focus back to its button', () => {
    const button = document.createElement('button');
    document.body.append(button);
    const el = document.createElement('div');
    document.body.append(el);
    const root = createRoot(el);
    act(() => setAppState({ downloadsOpen: true }));
    act(() => root.render(<d.DownloadsPanel anchor={{ current: button }} />));
    act(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(appState().downloadsOpen).toBe(false);
    expect(document.activeElement).toBe(button);
    act(() => root.unmount());
    el.remove();
    button.remove();
  });

  it('offers the Discover page when it is empty', () => {
    const { el, done } = render();
    const go = [...el.querySelectorAll('button')].find((b) => b.textContent === 'Browse free books')!;
    act(() => go.click());
    expect(appState()).toMatchObject({ page: 'discover', downloadsOpen: false });
    done();
  });
});
