import { describe, expect, test } from 'vitest';
import {
  commitTag, commonShelf, enterText, metaPatch, paletteTags, splitAtCommas, splitTags, suggestTags, tagsDialogChange,
} from './rules';

const cache = [
  { tag: 'Fantasy', count: 9 }, { tag: 'sci fi', count: 7 }, { tag: 'fanfic', count: 4 }, { tag: 'a', count: 3 },
  { tag: 'fan1', count: 1 }, { tag: 'fan2', count: 1 }, { tag: 'fan3', count: 1 }, { tag: 'fan4', count: 1 }, { tag: 'fan5', count: 1 },
];

describe('the tag field', () => {
  test.each([
    ['#fantasy', [], ['fantasy']],
    ['  sci fi  ', ['x'], ['x', 'sci fi']],
    ['##double', [], ['#double']],
    ['', ['x'], ['x']],
    ['   ', [], []],
    ['#', [], []],
    ['x', ['x'], ['x']],
  ])('committing %j to %j gives %j', (text, chosen, want) => {
    expect(commitTag(chosen, text)).toEqual(want);
  });

  test('a commit that adds nothing keeps the same list', () => {
    const chosen = ['x'];
    expect(commitTag(chosen, '#x')).toBe(chosen);
  });

  test.each([
    ['#fantasy,', { done: ['#fantasy'], rest: '' }],
    ['a,b,c', { done: ['a', 'b'], rest: 'c' }],
    ['plain', { done: [], rest: 'plain' }],
  ])('commas in %j', (text, want) => {
    expect(splitAtCommas(text)).toEqual(want);
  });

  test('suggestions: not chosen, containing the input in any case, at most six, in the cache order', () => {
    expect(suggestTags(cache, [], '  ')).toEqual([]);
    expect(suggestTags(cache, ['fanfic'], 'FAN').map((c) => c.tag)).toEqual(['Fantasy', 'fan1', 'fan2', 'fan3', 'fan4', 'fan5']);
    expect(suggestTags(cache, [], 'i f').map((c) => c.tag)).toEqual(['sci fi']);
  });

  test('the palette drops one leading "#" and lists chosen tags too', () => {
    expect(paletteTags(cache, '#Sci').map((c) => c.tag)).toEqual(['sci fi']);
    expect(paletteTags(cache, '').length).toBe(cache.length);
    expect(paletteTags(cache, 'zzz')).toEqual([]);
  });

  test.each([
    ['fan', 1, 'fanfic'],
    ['fantasy', null, 'Fantasy'],
    ['#FANTASY', null, 'Fantasy'],
    ['fant', null, 'fant'],
  ])('Enter on %j with highlight %j commits %j', (input, highlight, want) => {
    const s = suggestTags(cache, [], input);
    expect(commitTag([], enterText(input, s, highlight, cache, []))).toEqual([want]);
  });
});

describe('the tags dialog', () => {
  const books = [{ tags: ['b', 'a', 'x'] }, { tags: ['a', 'b', 'y'] }, { tags: ['a', 'b', 'x'] }];

  test('common tags keep the first book order; the others are partial', () => {
    expect(splitTags(books)).toEqual({ common: ['b', 'a'], partial: ['x', 'y'] });
    expect(splitTags([])).toEqual({ common: [], partial: [] });
    expect(splitTags([{}, { tags: ['a'] }])).toEqual({ common: [], partial: ['a'] });
  });

  test.each([
    // field, struck -> add, remove
    [['b', 'a'], [], [], []],
    [['b', 'a', 'new'], [], ['new'], []],
    [['a'], ['x'], [], ['b', 'x']],
    [['b', 'a', 'x'], ['y'], ['x'], ['y']],
  ])('field %j with %j struck', (field, struck, add, remove) => {
    const { common } = splitTags(books);
    expect(tagsDialogChange(common, field, struck)).toEqual({ add, remove });
  });
});

test.each([
  [[{ shelf: 'comic' }, { shelf: 'comic' }], 'comic'],
  [[{ shelf: 'comic' }, { shelf: 'pdf' }], 'auto'],
  [[{ shelf: 'comic' }, { shelf: null }], 'auto'],
  [[{ shelf: null }, {}], 'auto'],
  [[{ shelf: 'Comic' }], 'auto'],
])('the shelf dialog starts at the common shelf: %j', (books, want) => {
  expect(commonShelf(books)).toBe(want);
});

describe('the details dialog patch', () => {
  const form = { title: ' Moby ', author: '', series: 'Whales ', description: 'x', volume: '' };
  test.each([
    ['', true, { clearVolume: true }],
    ['', false, { clearVolume: false }],
    ['  ', true, { clearVolume: true }],
    ['.', true, { clearVolume: false }],
    ['1.2.3', false, { clearVolume: false }],
    ['2.5', true, { volume: 2.5, clearVolume: false }],
    ['07', false, { volume: 7, clearVolume: false }],
  ])('volume %j (had one: %j)', (volume, had, want) => {
    expect(metaPatch({ ...form, volume }, had)).toEqual({ title: ' Moby ', author: '', series: 'Whales ', description: 'x', ...want });
  });
});
