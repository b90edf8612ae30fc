// Feed checks and the unread counts shared by the whole interface.
import { showToast } from '../controls/toasts';
import { t } from '../i18n';
import { createStore } from '../stores/store';
import { feedSourceUrls } from './catalogue/sources';
import { feedApi } from './feedApi';

const unread = createStore<ReadonlyMap<string, number>>(new Map());

/** Feed address → unread count; empty until the first check. */
export const feedUnread = {
  get: (url: string) => unread.get().get(url) ?? 0,
  snapshot: () => unread.get(),
  subscribe: (listener: () => void) => unread.subscribe(listener),
};

export const useFeedUnread = (): ReadonlyMap<string, number> => unread.use();

export function setFeedUnread(url: string, count: number) {
  const map = unread.get();
  if (map.get(url) === count) return;
  unread.set(new Map(map).set(url, count));
}

let pending: Promise<number> | null = null;

async function runCheck(): Promise<number> {
  const urls = feedSourceUrls();
  if (urls.length === 0) return 0;
  let answer;
  try {
    answer = await feedApi.feedCheck(urls);
  } catch {
    return 0;
  }
  const map = new Map(unread.get());
  let total = 0;
  for (const r of answer) {
    map.set(r.url, r.unread);
    total += r.newCount;
  }
  unread.set(map);
  return total;
}

/** Checks every feed source; a call while a check runs shares that check's answer. */
export function checkFeeds(): Promise<number> {
  pending ??= runCheck().finally(() => {
    pending = null;
  });
  return pending;
}

export const FIRST_CHECK_MS = 15_000;
export const TICK_MS = 600_000;
export const CHECK_EVERY_MS = 21_600_000;

/** Starts the background checks; returns the function that stops them. */
export function startAutoFeedChecks(): () => void {
  let lastStart = 0;
  const run = async () => {
    if (feedSourceUrls().length === 0) return;
    lastStart = Date.now();
    const total = await checkFeeds();
    if (total > 0) showToast(t('imp.feedNew', { count: total }), 'info');
  };
  const first = setTimeout(() => void run(), FIRST_CHECK_MS);
  const tick = setInterval(() => {
    if (Date.now() - lastStart >= CHECK_EVERY_MS) void run();
  }, TICK_MS);
  return () => {
    clearTimeout(first);
    clearInterval(tick);
  };
}

/** Test hook: no counts, no running check. */
export function resetFeedsForTests() {
  pending = null;
  unread.set(new Map());
}
