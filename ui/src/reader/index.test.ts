import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The reader's modules stand in as small ones that note when they are loaded.
const loaded = vi.hoisted(() => [] as string[]);
const parts = vi.hoisted(() => ({ current: {} as Record<string, unknown> }));
vi.mock('../frame/App', () => ({ setReaderParts: (p: Record<string, unknown>) => (parts.current = p) }));
vi.mock('./ReaderView', () => (loaded.push('screen'), { ReaderView: function RealReader() {}, scheduleTextWarmup: () => loaded.push('warm-up') }));
vi.mock('./pdf/register', () => (loaded.push('pdf'), {}));
vi.mock('./comic/register', () => (loaded.push('comic'), {}));
vi.mock('../annotations/register', () => (loaded.push('annotations'), {}));
vi.mock('../speech/register', () => (loaded.push('speech'), {}));
vi.mock('../connect/register', () => (loaded.push('connect'), {}));
vi.mock('../ai/register', () => (loaded.push('ai'), {}));
vi.mock('../connect/SplitView', () => (loaded.push('split'), { SplitView: function RealSplit() {} }));
vi.mock('./pdf/load', () => (loaded.push('pdf.js'), { pdfjs: async () => ({}), startReaderWorker: () => loaded.push('worker') }));
const listing = vi.hoisted(() => ({ current: false }));
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), readingList: () => listing.current }));

const { appState, nav, resetAppStateForTests } = await import('../stores/appState');
const { installReader } = await import('./index');

const BOOK = '0123456789abcdef';
const ALL = ['screen', 'warm-up', 'pdf', 'comic', 'annotations', 'speech', 'connect', 'ai', 'split', 'pdf.js', 'worker'];
const splitName = () => (parts.current.SplitView as { name?: string } | undefined)?.name;

beforeEach(() => {
  resetAppStateForTests();
  // The page has loaded when the reader is installed in these tests.
  expect(document.readyState).toBe('complete');
});
afterEach(() => {
  loaded.length = 0;
});

// One install per file: the loading runs once a session, so the cases below follow one session.
describe('the reader screen loaded ahead of the first book', () => {
  it('waits while the user scrolls and while a long list comes in, then loads every module in order, the screen shown directly once it is in', async () => {
    nav.openBook(BOOK);
    installReader();
    // Lazy stand-ins until the code is in; a book open meanwhile keeps them, so it never remounts.
    expect(splitName()).not.toBe('RealSplit');
    const scroller = document.createElement('div');
    document.body.append(scroller);
    const scrolling = setInterval(() => scroller.dispatchEvent(new Event('scroll')), 50);
    await new Promise((r) => setTimeout(r, 1500));
    expect(loaded).toEqual([]);
    clearInterval(scrolling);
    scroller.remove();
    listing.current = true;
    await new Promise((r) => setTimeout(r, 1000));
    expect(loaded).toEqual([]);
    listing.current = false;
    await vi.waitFor(() => expect(loaded).toEqual(ALL), { timeout: 10000, interval: 20 });
    expect(splitName()).not.toBe('RealSplit');
    nav.closeBook();
    expect(appState().bookId).toBeNull();
    expect(splitName()).toBe('RealSplit');
    expect((parts.current.ReaderView as { name?: string }).name).toBe('RealReader');
  });
});
