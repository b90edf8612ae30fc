import { describe, expect, test } from 'vitest';
import type { BookListItem } from '../types';
import { countingRules, dropOrder, rulesMatch, swapOrder, withField, type SmartRule } from './rules';

const NOW = 1_700_000_000_000;
const DAY = 86_400_000;

const book = (over: Partial<BookListItem> = {}): BookListItem => ({
  id: 'b', path: 'D:\\Comics\\Saga\\one.cbz', title: 'Saga', author: 'Brian K. Vaughan', series: null, volume: null,
  format: 'cbz', kind: 'comic', size: 1, addedAt: NOW - 3 * DAY, lastOpened: null, progress: 0, position: null,
  finished: false, favorite: false, shelf: null, rating: 3, tags: ['Sci-Fi', 'space opera'], ...over,
});

const rule = (field: string, op: string, value: string): SmartRule => ({ field, op, value });

describe('one rule against one book, as the back end tests it', () => {
  const cases: [SmartRule, Partial<BookListItem>, boolean][] = [
    [rule('tag', 'is', ' sci-fi '), {}, true],
    [rule('tag', 'contains', 'opera'), {}, true],
    [rule('tag', 'isNot', 'x'), { tags: [] }, true],
    [rule('tag', 'gte', 'sci-fi'), {}, true],
    [rule('kind', 'is', 'text'), { shelf: 'pdf', kind: 'text' }, false],
    [rule('kind', 'is', 'comic'), { shelf: 'comic', kind: 'text' }, true],
    [rule('author', 'is', '  BRIAN K. VAUGHAN '), {}, true],
    [rule('series', 'contains', ''), {}, true],
    [rule('Title', 'contains', 'saga'), {}, false],
    [rule('folder', 'contains', 'd:/comics/'), {}, true],
    [rule('folder', 'contains', ''), {}, false],
    [rule('folder', 'isNot', ''), {}, true],
    [rule('folder', 'isNot', 'd:\\comics'), {}, false],
    [rule('rating', 'is', '3.0'), {}, true],
    [rule('rating', 'is', 'three'), { rating: 0 }, true],
    [rule('rating', 'isNot', '2'), {}, true],
    [rule('rating', 'lte', '2'), {}, false],
    [rule('progress', 'is', 'Finished'), { finished: true }, true],
    [rule('progress', 'contains', 'read'), { progress: 0.5 }, false],
    [rule('progress', 'isNot', 'unread'), { progress: 0.5 }, true],
    [rule('addedDays', 'lte', '7'), { addedAt: NOW - 6.9 * DAY }, true],
    [rule('addedDays', 'lte', '7'), { addedAt: NOW - 7.1 * DAY }, false],
    [rule('addedDays', 'gte', '7'), { addedAt: NOW - 7.1 * DAY }, true],
  ];
  test.each(cases)('%j on %j is %s', (r, over, want) => {
    expect(rulesMatch({ match: 'all', rules: [r] }, book(over), NOW)).toBe(want);
  });
});

test('an empty rule list matches nothing; only "any" exactly means any', () => {
  expect(rulesMatch({ match: 'any', rules: [] }, book(), NOW)).toBe(false);
  const rules = [rule('title', 'is', 'saga'), rule('title', 'is', 'other')];
  expect(rulesMatch({ match: 'any', rules }, book(), NOW)).toBe(true);
  for (const match of ['all', 'ALL', 'Any', '']) expect(rulesMatch({ match, rules }, book(), NOW)).toBe(false);
});

test('blank rules do not count, and a new field starts from its first operation and choice', () => {
  expect(countingRules({ match: 'any', rules: [rule('tag', 'is', '  '), rule('title', 'is', 'a')] }))
    .toEqual({ match: 'any', rules: [rule('title', 'is', 'a')] });
  expect(withField(rule('tag', 'isNot', 'x'), 'rating')).toEqual(rule('rating', 'gte', '1'));
  expect(withField(rule('tag', 'isNot', 'x'), 'author')).toEqual(rule('author', 'contains', ''));
});

test('collection orders after a drop and after a move up or down', () => {
  expect(dropOrder([1, 2, 3, 4], 4, 2)).toEqual([1, 4, 2, 3]);
  expect(dropOrder([1, 2, 3, 4], 1, 3)).toEqual([2, 1, 3, 4]);
  expect(dropOrder([1, 2, 3], 2, 2)).toBeNull();
  expect(dropOrder([1, 2, 3], 9, 2)).toBeNull();
  expect(swapOrder([1, 2, 3], 0, -1)).toBeNull();
  expect(swapOrder([1, 2, 3], 2, 1)).toBeNull();
  expect(swapOrder([1, 2, 3], 1, 1)).toEqual([1, 3, 2]);
});
