import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('./bridge', async (orig) => ({ ...(await orig<typeof import('./bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { annotationsApi, coreApi, libraryApi, aiApi } = await import('./commands');
const { coverUrl, fileUrl, pageUrl, resourceUrl } = await import('./content');

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__ORVEL_DESKTOP__;
});

describe('computed arguments', () => {
  it.each([
    [new Date(2024, 2, 9, 23, 59, 59), '2024-03-09'],
    [new Date(2024, 2, 10, 0, 0, 0), '2024-03-10'],
    [new Date(2024, 11, 31, 23, 59, 59), '2024-12-31'],
    [new Date(2025, 0, 1, 0, 0, 0), '2025-01-01'],
  ])('logReading at %s sends the local day %s', async (now, day) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(now);
    await libraryApi.logReading('b1', 30, 2, 0.5);
    expect(invoke).toHaveBeenCalledWith('lib_log_reading', { bookId: 'b1', seconds: 30, pages: 2, progress: 0.5, day });
  });

  it('stats and yearRecap add local midnights of 1 January', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2024, 5, 15, 12, 0, 0));
    await libraryApi.stats();
    await libraryApi.yearRecap(2023);
    expect(invoke).toHaveBeenNthCalledWith(1, 'lib_stats', {
      today: '2024-06-15', days: 30, yearStartMs: new Date(2024, 0, 1).getTime(),
    });
    expect(invoke).toHaveBeenNthCalledWith(2, 'lib_year_recap', {
      year: 2023, yearStartMs: new Date(2023, 0, 1).getTime(), yearEndMs: new Date(2024, 0, 1).getTime(),
    });
  });

  it('passes the argument keys of the commands', async () => {
    await coreApi.gutendexSearch('moby', 2);
    await libraryApi.list({ query: 'x' });
    await annotationsApi.addHighlight({ bookId: 'b', text: 't' });
    await annotationsApi.addHighlight({ bookId: 'b', text: 't', note: 'n' });
    await aiApi.testKey('openai', '');
    expect(invoke.mock.calls).toEqual([
      ['gutendex_search', { query: 'moby', filter: '', page: 2 }],
      ['lib_list', { q: { query: 'x' } }],
      ['annot_add_highlight', { input: { bookId: 'b', text: 't', note: '' } }],
      ['annot_add_highlight', { input: { bookId: 'b', text: 't', note: 'n' } }],
      ['ai_test_key', { provider: 'openai', baseUrl: null }],
    ]);
  });

  it('passes the rejection of a failing command through unchanged', async () => {
    invoke.mockRejectedValueOnce('Book not found');
    await expect(coreApi.getBook('x')).rejects.toBe('Book not found');
  });
});

describe('content addresses', () => {
  it('coverUrl adds the version only when it is not 0', () => {
    expect(coverUrl('abc', 0)).toBe('/orvel/cover/abc');
    expect(coverUrl('abc')).toBe('/orvel/cover/abc');
    expect(coverUrl('abc', 7)).toBe('/orvel/cover/abc?v=7');
  });

  it('uses the orvel scheme on the desktop shell', () => {
    window.__ORVEL_DESKTOP__ = { invoke: vi.fn(), listen: vi.fn(), contentBase: 'orvel://localhost/orvel/' };
    expect(coverUrl('abc', 3)).toBe('orvel://localhost/orvel/cover/abc?v=3');
    expect(fileUrl('abc')).toBe('orvel://localhost/orvel/file/abc');
    expect(pageUrl('abc', 4)).toBe('orvel://localhost/orvel/page/abc/4');
    expect(resourceUrl('abc', 'OEBPS/img/a.png')).toBe('orvel://localhost/orvel/res/abc/OEBPS/img/a.png');
  });
});
