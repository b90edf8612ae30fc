import { describe, expect, it } from 'vitest';
import type { BookListItem } from '../types';
import { detailParts, groupKey, othersOf, readGroups, shownGroups, type DuplicateGroup } from './logic';

const book = (id: string, extra: Partial<BookListItem> = {}) => ({ id, title: id, size: 10, progress: 0, lastOpened: null, ...extra }) as BookListItem;
const group = (reason: 'content' | 'title', ...ids: string[]): DuplicateGroup => ({ reason, books: ids.map((i) => book(i)) });

describe('duplicates page rules', () => {
  it('keys groups by their sorted ids and hides dismissed ones', () => {
    const a = group('content', 'b2', 'a1');
    const b = group('title', 'c', 'd');
    expect(groupKey(a)).toBe('a1|b2');
    expect(shownGroups([a, b], new Set(['a1|b2']))).toEqual([b]);
    expect(shownGroups(null, new Set())).toEqual([]);
  });
  it('trashes every book but the kept one', () => {
    expect(othersOf(group('title', 'a', 'b', 'c'), 'b')).toEqual(['a', 'c']);
  });
  it('reads only well-formed groups', () => {
    expect(readGroups([group('content', 'a', 'b'), { reason: 'x', books: [] }, group('title', 'a')])).toEqual([group('content', 'a', 'b')]);
  });
  it.each([
    [book('a', { size: 2048 }), '2 KB'],
    [book('a', { size: 2048, progress: 0.5 }), '2 KB · read 50%'],
    [book('a', { size: 2048, lastOpened: 5 }), '2 KB · at 5'],
  ])('detail line %#', (b, text) => {
    const f = { bytes: (n: number) => `${n / 1024} KB`, percent: (r: number) => `${r * 100}%`, relative: (ms: number) => `at ${ms}` };
    expect(detailParts(b, f, (pct) => `read ${pct}`)).toBe(text);
  });
});
