import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { libraryApi } = await import('./api');

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
});
afterEach(() => {
  vi.useRealTimers();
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
    await libraryApi.list({ query: 'x' });
    expect(invoke.mock.calls).toEqual([['lib_list', { q: { query: 'x' } }]]);
  });

  it('passes the rejection of a failing command through unchanged', async () => {
    invoke.mockRejectedValueOnce('Book not found');
    await expect(libraryApi.getBook('x')).rejects.toBe('Book not found');
  });
});
