// The bubble results of the comic on screen, shared by the panel and the overlay: found and
// translated page by page, read back from the stored results, and followed through the runs.
import { pageUrl } from '../../api/content';
import { createStore } from '../../stores/store';
import { aiApi } from '../api';
import { runAiTask } from '../stream';
import type { AiStreamEvent } from '../types';
import type { Bubble } from './geometry';
import { pageJpegBase64 } from './pageImage';

export interface BubbleResult {
  bubbles: Bubble[];
}

export interface BubbleState {
  bookId: string;
  show: boolean;
  pages: ReadonlyMap<number, BubbleResult>;
  busy: ReadonlySet<number>;
  errors: ReadonlyMap<number, string>;
  spent: { tokens: number; cost: number };
}

const emptyFor = (bookId: string, show: boolean): BubbleState => ({
  bookId, show, pages: new Map(), busy: new Set(), errors: new Map(), spent: { tokens: 0, cost: 0 },
});

const store = createStore<BubbleState>(emptyFor('', false));
// Counts the store's resets: a run of an earlier turn of the book must not write into this one.
let epoch = 0;

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

/** A result as stored or sent; null when it holds no bubble list. Malformed bubbles are left out. */
export function readBubbleResult(data: unknown): BubbleResult | null {
  if (typeof data !== 'object' || data === null) return null;
  const list = (data as { bubbles?: unknown }).bubbles;
  if (!Array.isArray(list)) return null;
  const bubbles: Bubble[] = [];
  for (const item of list) {
    if (typeof item !== 'object' || item === null) continue;
    const o = item as Record<string, unknown>;
    const [x, y, w, h] = [num(o.x), num(o.y), num(o.w), num(o.h)];
    if (x === null || y === null || w === null || h === null) continue;
    bubbles.push({ x, y, w, h, text: str(o.text), translation: str(o.translation) });
  }
  return { bubbles };
}

function update(at: number, change: (s: BubbleState) => Partial<BubbleState>) {
  if (at !== epoch) return;
  const s = store.get();
  store.set({ ...s, ...change(s) });
}

function withKey<K, V>(map: ReadonlyMap<K, V>, key: K, value: V | undefined): Map<K, V> {
  const next = new Map(map);
  if (value === undefined) next.delete(key);
  else next.set(key, value);
  return next;
}

function withMember<T>(set: ReadonlySet<T>, member: T, on: boolean): Set<T> {
  const next = new Set(set);
  if (on) next.add(member);
  else next.delete(member);
  return next;
}

/** The tokens of a finished run: every kind of usage counts. */
export function eventTokens(e: AiStreamEvent): number {
  const u = e.usage;
  if (!u) return 0;
  return (u.input ?? 0) + (u.output ?? 0) + (u.cacheRead ?? 0) + (u.cacheWrite ?? 0);
}

// Pages whose stored result is being asked for, so that the panel and the overlay ask once.
const asking = new Set<string>();

export const bubbleStore = {
  get: store.get,
  subscribe: store.subscribe,
  use: store.use,

  /** Makes the store belong to the book: another book starts empty, keeping the overlay switch. */
  forBook(bookId: string): BubbleState {
    const s = store.get();
    if (s.bookId !== bookId) {
      epoch++;
      store.set(emptyFor(bookId, s.show));
    }
    return store.get();
  },

  setShow(show: boolean) {
    const s = store.get();
    if (s.show !== show) store.set({ ...s, show });
  },

  /** Reads back the stored results of the pages that have none yet; failures change nothing. */
  async loadStored(bookId: string, pages: readonly number[]): Promise<void> {
    bubbleStore.forBook(bookId);
    const at = epoch;
    await Promise.all(pages.map(async (page) => {
      const key = `${bookId}\n${page}`;
      if (store.get().pages.has(page) || asking.has(key)) return;
      asking.add(key);
      try {
        const result = readBubbleResult(await aiApi.cachedBubbles(bookId, page));
        if (result) update(at, (s) => (s.pages.has(page) ? {} : { pages: withKey(s.pages, page, result) }));
      } catch {
        // Nothing stored, as far as the screen is concerned.
      } finally {
        asking.delete(key);
      }
    }));
  },

  /** Finds and translates the bubbles of one page; a page under way, or done and not refreshed, is left. */
  async translatePage(bookId: string, page: number, model: string, refresh = false): Promise<void> {
    const s = bubbleStore.forBook(bookId);
    if (s.busy.has(page) || (s.pages.has(page) && !refresh)) return;
    const at = epoch;
    update(at, (st) => ({ busy: withMember(st.busy, page, true), errors: withKey(st.errors, page, undefined) }));
    const fail = (text: string) =>
      update(at, (st) => ({ busy: withMember(st.busy, page, false), errors: withKey(st.errors, page, text) }));
    try {
      const imageBase64 = await pageJpegBase64(pageUrl(bookId, page));
      if (at !== epoch) return;
      await runAiTask(
        { task: 'bubbles', model, bookId, pageIndex: page, imageBase64, imageMime: 'image/jpeg', refresh },
        {
          onResult: (data) => {
            const result = readBubbleResult(data);
            if (result) update(at, (st) => ({ pages: withKey(st.pages, page, result) }));
          },
          onDone: (e) => update(at, (st) => ({
            busy: withMember(st.busy, page, false),
            spent: { tokens: st.spent.tokens + eventTokens(e), cost: st.spent.cost + (num(e.costUsd) ?? 0) },
          })),
          onError: (text) => fail(text),
        },
      );
    } catch (err) {
      fail(String(err));
    }
  },
};

/** Test hook: an empty store that belongs to no book, overlay off. */
export function resetBubbleStoreForTests() {
  asking.clear();
  epoch++;
  store.set(emptyFor('', false));
}
