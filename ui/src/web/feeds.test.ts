import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));
const toast = vi.fn();
vi.mock('../controls/toasts', () => ({ showToast: (...a: unknown[]) => toast(...a) }));

const { checkFeeds, feedUnread, setFeedUnread, startAutoFeedChecks, resetFeedsForTests, CHECK_EVERY_MS, FIRST_CHECK_MS, TICK_MS } =
  await import('./feeds');
const { resetUiSettingsForTests, setUiSettingsKey } = await import('../stores/settings');

const FEED_A = 'https://a.example/feed.xml';
const FEED_B = 'https://b.example/atom';

function setSources(kinds: ('feed' | 'opds')[]) {
  const urls = [FEED_A, FEED_B, 'https://c.example/opds'];
  setUiSettingsKey('sources', kinds.map((kind, i) => ({ id: `src-${i}`, name: `S${i}`, url: urls[i], kind })));
}

const checkCalls = () => invoke.mock.calls.filter((c) => c[0] === 'feed_check');

beforeEach(() => {
  invoke.mockReset();
  toast.mockReset();
  resetFeedsForTests();
  resetUiSettingsForTests();
});

describe('checkFeeds', () => {
  it('checks the feed sources only, sums the new posts and publishes the unread counts', async () => {
    setSources(['feed', 'feed', 'opds']);
    invoke.mockResolvedValue([
      { url: FEED_B, newCount: 2, unread: 5 },
      { url: FEED_A, newCount: 1, unread: 150 },
    ]);
    const seen = vi.fn();
    const stop = feedUnread.subscribe(seen);
    expect(await checkFeeds()).toBe(3);
    stop();
    expect(checkCalls()).toEqual([['feed_check', { urls: [FEED_A, FEED_B] }]]);
    expect([feedUnread.get(FEED_A), feedUnread.get(FEED_B)]).toEqual([150, 5]);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it('sends nothing without feed sources', async () => {
    setSources(['opds']);
    expect(await checkFeeds()).toBe(0);
    expect(invoke).not.toHaveBeenCalled();
  });

  it('shares a running check with a second caller', async () => {
    setSources(['feed']);
    let answer!: (v: unknown) => void;
    invoke.mockReturnValue(new Promise((r) => { answer = r; }));
    const first = checkFeeds();
    const second = checkFeeds();
    answer([{ url: FEED_A, newCount: 4, unread: 4 }]);
    expect(await Promise.all([first, second])).toEqual([4, 4]);
    expect(checkCalls()).toHaveLength(1);
    // Once it is over, the next call checks again.
    invoke.mockResolvedValue([{ url: FEED_A, newCount: 0, unread: 4 }]);
    expect(await checkFeeds()).toBe(0);
    expect(checkCalls()).toHaveLength(2);
  });

  it('keeps the counts as they were when the check fails', async () => {
    setSources(['feed']);
    setFeedUnread(FEED_A, 7);
    invoke.mockRejectedValue('network down');
    expect(await checkFeeds()).toBe(0);
    expect(feedUnread.get(FEED_A)).toBe(7);
  });
});

describe('automatic checks', () => {
  let stop: () => void = () => {};
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  const flush = () => vi.advanceTimersByTimeAsync(0);

  it('checks 15 s after start, then on the tick after 6 hours, and tells about new posts', async () => {
    setSources(['feed']);
    invoke.mockResolvedValue([{ url: FEED_A, newCount: 3, unread: 3 }]);
    stop = startAutoFeedChecks();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS - 1);
    expect(checkCalls()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(checkCalls()).toHaveLength(1);
    expect(toast).toHaveBeenCalledWith(expect.any(String), 'info');

    // The tick at six hours from start comes 15 s too early; the one after it checks.
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS - FIRST_CHECK_MS);
    expect(checkCalls()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(checkCalls()).toHaveLength(2);
  });

  it('sends nothing without feeds, and checks on the first tick after a feed is added', async () => {
    setSources([]);
    stop = startAutoFeedChecks();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS + TICK_MS);
    expect(invoke).not.toHaveBeenCalled();
    setSources(['feed']);
    invoke.mockResolvedValue([{ url: FEED_A, newCount: 0, unread: 0 }]);
    await vi.advanceTimersByTimeAsync(TICK_MS);
    expect(checkCalls()).toHaveLength(1);
    expect(toast).not.toHaveBeenCalled();
  });

  it('shows nothing when the check fails, and stops when asked', async () => {
    setSources(['feed']);
    invoke.mockRejectedValue('offline');
    stop = startAutoFeedChecks();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS);
    await flush();
    expect(checkCalls()).toHaveLength(1);
    expect(toast).not.toHaveBeenCalled();
    stop();
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS * 2);
    expect(checkCalls()).toHaveLength(1);
  });
});
