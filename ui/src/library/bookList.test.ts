import { describe, expect, it } from 'vitest';
import { BookList, BookListBuilder } from './bookList';
import type { BookListItem } from './types';

// A record as lib_list answers it.
const book = (id: string, extra: Record<string, unknown> = {}) => ({
  id, path: `/home/u/Books/shelf-1/${id}.epub`, title: `Book ${id}`, author: null, series: null, volume: null, format: 'epub',
  kind: 'text', size: 1234, addedAt: 1797666288731, lastOpened: null, progress: 0, position: null, finished: false,
  favorite: false, shelf: null, rating: 0, tags: [] as string[], isNew: false, secret: false, deletedAt: null, ...extra,
});

const records: [string, unknown][] = [
  ['a plain book', book('a')],
  ['a book with an id of hex digits', book('3baef0e0ac6c0b12')],
  ['one whose id looks like one', book('3BAEF0E0AC6C0B12')],
  ['one whose hex id begins with zeros', book('0000000000000001')],
  ['every field set', book('b', {
    author: 'Ann "Quote" \\ Writer', series: '시리즈 1', volume: 2.5, lastOpened: 1797666299999, progress: 0.4375,
    position: '{"chapter":3,"offset":0.25}', finished: true, favorite: true, shelf: 'to-read', rating: 4, tags: ['한', ']', 'x,y'],
    isNew: true, secret: true, deletedAt: 1797666300000,
  })],
  ['other values of the same keys', book('c', { author: '', volume: 0, progress: 1, rating: null, tags: null, finished: null })],
  ['a negative zero', book('d', { progress: -0 })],
  ['a nested negative zero', book('e', { tags: [-0] })],
  ['odd text', book('f', { title: 'lone \ud800 surrogate \u2028 and \u0000', path: 'C:\\Books\\글\\f.txt' })],
  ['a path without a folder', book('g', { path: 'g.txt' })],
  ['a path that is not text', book('h', { path: 42 })],
  ['no path', { id: 'i', title: 'Book i', progress: 0.5 }],
  ['keys in another order', { title: 'Book j', id: 'j', path: '/x/j.pdf', size: 7 }],
  ['numeric keys', { id: 'k', 2: 'two', 1: 'one', path: '/x/k' }],
  ['an own __proto__ key', JSON.parse('{"id":"l","__proto__":{"a":1},"path":"/x/l"}')],
  ['an id that is not text', { id: 12, path: '/x/m' }],
  ['not a record', null],
  ['a number', 7],
  ['many keys', Object.fromEntries([['id', 'n'], ...Array.from({ length: 40 }, (_, i) => [`k${i}`, i])])],
  ['a nested record', book('o', { position: { chapter: 2, at: [1, { deep: null }] } })],
];

// The first books of a list, whose values (most of them text books, most without tags) the
// texts of the others leave out.
const lead = Array.from({ length: 40 }, (_, i) => book(`lead${i}`, { format: i % 3 ? 'txt' : 'pdf', tags: i % 5 ? [] : ['x'] }));

describe('a compact book list', () => {
  const list = BookList.of([...lead, ...records.map(([, r]) => r)]);

  it.each(records.map(([name, r], i) => [name, r, lead.length + i] as const))('gives back %s as it came', (_name, record, i) => {
    const got = list.get(i);
    expect(got).toEqual(record);
    if (record && typeof record === 'object') expect(Object.keys(got!)).toEqual(Object.keys(record));
  });

  it('gives back the first books as they came', () => {
    expect(lead.map((_, i) => list.get(i))).toEqual(lead);
    expect(BookList.of([book('p', { format: 'txt' })]).get(0)).toEqual(book('p', { format: 'txt' }));
  });

  it('answers the ids in order and nothing beyond the list', () => {
    expect(list.length).toBe(lead.length + records.length);
    expect(list.ids).toEqual([...lead.map((b) => b.id), ...records.map(([, r]) => (r as { id?: unknown } | null)?.id)]);
    for (const i of [-1, list.length, 1.5, NaN]) expect(list.get(i)).toBeUndefined();
    expect(BookList.empty.length).toBe(0);
  });

  it('keeps the records apart: a change to one given out reaches no other', () => {
    const many = BookList.of([...lead, book('p'), book('q')]);
    many.get(lead.length)!.tags!.push('mine');
    expect(many.get(lead.length + 1)!.tags).toEqual([]);
    expect(BookList.of([...lead, book('p')]).get(lead.length)!.tags).toEqual([]);
  });

  it('gives the same object for a book asked for again', () => {
    const many = BookList.of(Array.from({ length: 3000 }, (_, i) => book(`b${i}`)));
    const first = many.get(5);
    for (let i = 0; i < 100; i++) many.get(i);
    expect(many.get(5)).toBe(first);
    expect(many.get(2999)).toEqual(book('b2999'));
  });

  it('shows the first screen by the books in so far, as the same objects the whole list gives', () => {
    const b = new BookListBuilder();
    b.push(book('a'));
    b.push(book('b'));
    const head = b.snapshot();
    const a = head.get(0);
    b.push(book('c'));
    const whole = b.finish();
    expect([head.length, head.ids, head.get(2)]).toEqual([2, ['a', 'b'], undefined]);
    expect(head.patched(new Set(['c']), { favorite: true })).toBe(head);
    expect(head.selected(new Set(['a', 'c'])).map((x) => x.id)).toEqual(['a']);
    expect([whole.length, whole.ids]).toEqual([3, ['a', 'b', 'c']]);
    expect(whole.get(0)).toBe(a);
  });

  it('gives a selection of every book as the books came, each record its own', () => {
    const every = [...lead, ...records.map(([, r]) => r)];
    const fresh = BookList.of(every);
    const all = fresh.selected(new Set(fresh.ids.filter((id) => typeof id === 'string')));
    expect(all).toEqual(every.filter((r) => typeof (r as { id?: unknown } | null)?.id === 'string'));
    const lists = all.map((b) => b.tags).filter(Array.isArray);
    expect(new Set(lists).size).toBe(lists.length);
  });

  // Ids of either form, one met twice; a few ids are looked for one by one, many through all ids.
  const mixed = ['00000000000000ff', 'b', 'ffffffffffffffff', 'c', '00000000000000ff', 'd', ...Array.from({ length: 30 }, (_, i) => `${i}`.padStart(16, '0'))];
  it.each([
    ['none', [], []],
    ['one of hex digits, met twice', ['00000000000000ff'], [0, 4]],
    ['a few of both forms', ['d', 'ffffffffffffffff', 'x', '0000000000000000'], [2, 5, 6]],
    ['many', mixed.slice(6), mixed.slice(6).map((_, i) => i + 6)],
    ['many and some unknown', [...mixed.slice(10), 'b', 'nope'], [1, 4 + 6, ...mixed.slice(11).map((_, i) => i + 11)].sort((x, y) => x - y)],
  ])('finds the books by %s of their ids', (_name, ids, want) => {
    const some = BookList.of(mixed.map((id) => book(id)));
    expect(some.selected(new Set(ids)).map((b) => mixed.indexOf(b.id) >= 0 && b.id)).toEqual(want.map((i) => mixed[i]));
    expect(some.ids).toEqual(mixed);
    expect(some.id(2)).toBe('ffffffffffffffff');
    expect(mixed.map((id) => some.indexOf(id))).toEqual(mixed.map((id) => mixed.indexOf(id)));
    expect(some.indexOf('x')).toBe(-1);
  });
});

describe('a star shown in place', () => {
  const item = (id: string, favorite = false) => ({ id, title: id, favorite }) as BookListItem;

  it('changes only the named books, the others stay the same objects', () => {
    const list = BookList.of([item('a'), item('b'), item('c', true)]);
    const before = [0, 1, 2].map((i) => list.get(i)!);
    const out = list.patched(new Set(['b', 'c']), { favorite: true });
    expect([0, 1, 2].map((i) => out.get(i)!.favorite)).toEqual([false, true, true]);
    expect(out.get(0)).toBe(before[0]);
    expect(list.get(1)!.favorite).toBe(false);
    expect(list.patched(new Set(['x']), { favorite: true })).toBe(list);
    // A second change keeps the first.
    const again = out.patched(new Set(['a']), { favorite: true });
    expect([0, 1, 2].map((i) => again.get(i)!.favorite)).toEqual([true, true, true]);
    expect(again.get(1)).toBe(out.get(1));
  });
});
