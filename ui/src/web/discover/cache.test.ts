import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DiscoverBook, DiscoverPage } from '../api';
import {
  CACHE_KEY, cacheEntries, cachedEntry, cutToWholePages, MAX_AGE_MS, resetDiscoverCacheForTests, storeEntry, writeCache,
  type CacheEntry,
} from './cache';
import { mergeAnswer } from './search';

const row = (id: string | number): DiscoverBook => ({
  id: String(id), title: `Book ${id}`, author: null, coverUrl: null, summary: null, language: null, formats: [], source: 'gutenberg',
});
const rows = (from: number, n: number) => Array.from({ length: n }, (_, i) => row(from + i));
const entry = (n: number, more: Partial<CacheEntry> = {}): CacheEntry => ({
  results: rows(0, n), count: n, hasNext: false, page: 1, at: Date.now(), ...more,
});
const ids = (e: { results: DiscoverBook[] }) => e.results.map((r) => r.id);

beforeEach(() => {
  localStorage.clear();
  resetDiscoverCacheForTests();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('cutToWholePages', () => {
  it.each([
    ['320 rows over 4 pages keep 3 pages', 320, 4, 240, 3, true],
    ['300 rows stay', 300, 5, 300, 5, false],
    ['301 rows over 7 pages (43 a page) keep 6 pages', 301, 7, 258, 6, true],
    ['a single page longer than the limit stays one page', 350, 1, 350, 1, true],
  ])('%s', (_name, n, page, wantRows, wantPage, wantNext) => {
    const cut = cutToWholePages(entry(n, { page }));
    expect([cut.results.length, cut.page, cut.hasNext]).toEqual([wantRows, wantPage, wantNext]);
  });
});

describe('the cache', () => {
  it('evicts the oldest entry when a 31st is stored; storing again makes an entry the newest', () => {
    for (let i = 0; i < 30; i++) storeEntry(`k${i}`, entry(1));
    storeEntry('k0', entry(2));
    storeEntry('k30', entry(1));
    const keys = cacheEntries().map(([k]) => k);
    expect(keys).toHaveLength(30);
    expect(keys).not.toContain('k1');
    expect(keys.slice(-2)).toEqual(['k0', 'k30']);
  });

  it('is written 300 ms after the last change, and read back once', () => {
    vi.useFakeTimers();
    storeEntry('a', entry(2));
    vi.advanceTimersByTime(200);
    storeEntry('b', entry(3));
    vi.advanceTimersByTime(299);
    expect(localStorage.getItem(CACHE_KEY)).toBeNull();
    vi.advanceTimersByTime(1);
    const stored = JSON.parse(localStorage.getItem(CACHE_KEY)!);
    expect(stored.map((p: [string, CacheEntry]) => [p[0], p[1].results.length])).toEqual([['a', 2], ['b', 3]]);
    resetDiscoverCacheForTests();
    expect(ids(cachedEntry('b')!)).toEqual(['0', '1', '2']);
  });

  it('drops entries 14 days old, damaged entries and damaged rows when it is loaded', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-03-01T12:00:00Z'));
    const now = Date.now();
    localStorage.setItem(CACHE_KEY, JSON.stringify([
      ['old', entry(1, { at: now - MAX_AGE_MS })],
      ['young', entry(2, { at: now - MAX_AGE_MS + 1000 })],
      ['no-results', { count: 1, at: now }],
      ['not-object', 5],
      'not-a-pair',
      ['rows', { results: [row(1), { id: 7 }, null, { ...row(2), author: 5, formats: [{ label: 'EPUB' }, { label: 'PDF', url: 'u' }] }], at: now }],
    ]));
    expect(cacheEntries().map(([k]) => k)).toEqual(['young', 'rows']);
    expect(ids(cachedEntry('rows')!)).toEqual(['1', '2']);
    expect(cachedEntry('rows')!.results[1]).toMatchObject({ author: null, formats: [{ label: 'PDF', url: 'u', mime: '' }] });
  });

  it.each([['not JSON', '{'], ['not an array', '{"a":1}']])('reads %s as empty', (_name, text) => {
    localStorage.setItem(CACHE_KEY, text);
    expect(cacheEntries()).toEqual([]);
  });

  it('evicts the oldest entries until a write refused for quota fits', () => {
    const setItem = Storage.prototype.setItem;
    const limit = 40_000;
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function (this: Storage, key: string, value: string) {
      if (value.length > limit) throw new DOMException('full', 'QuotaExceededError');
      setItem.call(this, key, value);
    });
    for (let i = 0; i < 10; i++) storeEntry(`k${i}`, entry(60));
    writeCache();
    const stored: [string, CacheEntry][] = JSON.parse(localStorage.getItem(CACHE_KEY)!);
    expect(stored.length).toBeGreaterThan(0);
    expect(stored.length).toBeLessThan(10);
    // The newest survive, in order.
    expect(stored.map(([k]) => k)).toEqual(Array.from({ length: stored.length }, (_, i) => `k${10 - stored.length + i}`));
    expect(cacheEntries().map(([k]) => k)).toEqual(stored.map(([k]) => k));
  });

  it('keeps the memory entries when storage refuses for another reason', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    storeEntry('a', entry(1));
    writeCache();
    expect(cacheEntries().map(([k]) => k)).toEqual(['a']);
  });
});

describe('mergeAnswer', () => {
  const answer = (from: number, n: number, more: Partial<DiscoverPage> = {}): DiscoverPage => ({
    results: rows(from, n), count: 99, hasNext: true, ...more,
  });
  const shown3 = entry(0, { results: rows(0, 30), page: 3, hasNext: true, count: 50, at: 1000 });

  it.each([
    ['a fresh page 1 goes in front of three cached pages without duplicates', shown3, answer(-2, 5), 1, false,
      { first: ['-2', '-1', '0', '1', '2', '3'], length: 32, page: 3, hasNext: true, count: 99, at: 5000 }],
    ['a forced page 1 replaces the list', shown3, answer(100, 2, { hasNext: false }), 1, true,
      { first: ['100', '101'], length: 2, page: 1, hasNext: false, count: 99, at: 5000 }],
    ['page 1 over one shown page replaces it', entry(0, { results: rows(0, 10), at: 1000 }), answer(5, 10), 1, false,
      { first: ['5', '6'], length: 10, page: 1, hasNext: true, count: 99, at: 5000 }],
    ['page 1 with nothing shown', null, answer(0, 3), 1, false,
      { first: ['0', '1', '2'], length: 3, page: 1, hasNext: true, count: 99, at: 5000 }],
    ['a later page is appended without the rows already shown, keeping the time', shown3, answer(28, 10, { hasNext: false }), 4, false,
      { first: ['0', '1'], length: 38, page: 4, hasNext: false, count: 99, at: 1000 }],
  ])('%s', (_name, shown, ans, page, forced, want) => {
    const m = mergeAnswer(shown, ans, page, forced, 5000);
    expect(new Set(ids(m)).size).toBe(m.results.length);
    expect({ first: ids(m).slice(0, want.first.length), length: m.results.length, page: m.page, hasNext: m.hasNext, count: m.count, at: m.at })
      .toEqual(want);
  });
});
