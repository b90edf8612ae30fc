import { describe, expect, it } from 'vitest';
import { JsonArraySlicer } from './jsonArray';

/** Feeds the text in pieces of `size` characters, taking what is complete after each; answers everything parsed. */
function sliced(text: string, size: number) {
  const s = new JsonArraySlicer();
  const items: unknown[] = [];
  for (let i = 0; i < text.length; i += size) {
    s.push(text.slice(i, i + size));
    s.scan(2);
    if (s.ready >= 2) items.push(...s.take());
  }
  const rest = s.finish();
  return rest.array ? [...items, ...rest.items] : rest.value;
}

describe('JsonArraySlicer', () => {
  const tricky = [
    { id: 'a', title: 'Comma, "quoted", and {braces} [brackets]', tags: ['x,y', ']'] },
    { id: 'b', title: 'Backslashes \\ and \\" and a last \\', nested: { deep: [[1, { z: '}' }]] } },
    { id: 'c', title: '한국어 제목 ✓ 𝄞', n: -1.5e3, ok: true, none: null },
    'a plain string, with a comma', 42, [1, [2, 3]], {}, [],
  ];

  it.each([1, 2, 3, 7, 64, 100_000])('parses an array fed %i characters at a time as JSON.parse does', (size) => {
    expect(sliced(JSON.stringify(tricky), size)).toEqual(tricky);
    expect(sliced(` \n[ 1 , "2" ,\n{"a" : [ ] } ]\n `, size)).toEqual([1, '2', { a: [] }]);
  });

  it.each([
    ['an empty array', '[]', []],
    ['an object', '{"a":[1,2],"b":"]"}', { a: [1, 2], b: ']' }],
    ['a number', '12', 12],
    ['nothing', '', null],
  ])('answers %s whole', (_, text, value) => {
    expect(sliced(text, 3)).toEqual(value);
  });

  it.each([
    ['a missing item', '[1,,2]'],
    ['a trailing comma', '[1,2,]'],
    ['an unclosed array', '[1,2'],
    ['text after the array', '[1,2] x'],
    ['a bad item', '[1,{"a":},3]'],
  ])('throws on %s', (_, text) => {
    expect(() => sliced(text, 2)).toThrow();
  });

  it('stops scanning once the asked number of items is ready', () => {
    const s = new JsonArraySlicer();
    s.push('[1,2,3,4,5,6]');
    s.scan(2);
    expect(s.ready).toBe(2);
    expect(s.take()).toEqual([1, 2]);
    s.scan();
    expect(s.take()).toEqual([3, 4, 5]);
    expect(s.finish()).toEqual({ array: true, items: [6] });
  });
});
