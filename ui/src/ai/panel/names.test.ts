// Marking the known characters' names: literal matching with word edges for Latin names, the
// range limit, where the card goes, and which stored list is asked for.
import { describe, expect, it } from 'vitest';
import { cardPosition, findNames, markNames, nameMatcher, namesQuery } from './names';
import type { Character } from './state';

const person = (name: string, aliases: string[] = []): Character => ({ name, aliases, description: '', relations: [] });
const found = (text: string, chars: Character[]) => {
  const m = nameMatcher(chars);
  return m ? findNames(text, m).map((x) => [text.slice(x.start, x.end), x.character]) : [];
};

describe('names matcher', () => {
  it.each([
    ['a Latin name at word edges', 'Ann met Anna.', [person('Ann')], [['Ann', 0]]],
    ['a Latin name inside a longer word', 'Annabel and Joanne', [person('Ann')], []],
    ['next to a digit is inside a word', 'Ann2 Ann', [person('Ann')], [['Ann', 0]]],
    ['accented neighbours count as letters', 'Éva Évan', [person('Éva')], [['Éva', 0]]],
    ['case-sensitive', 'ann ANN Ann', [person('Ann')], [['Ann', 0]]],
    ['longest first', 'Mr. Darcy and Darcy', [person('Darcy'), person('X', ['Mr. Darcy'])], [['Mr. Darcy', 1], ['Darcy', 0]]],
    ['a Korean name inside a word', '철수는 영희에게', [person('철수'), person('영희')], [['철수', 0], ['영희', 1]]],
    ['a Japanese name with particles around it', '太郎は花子と', [person('太郎'), person('花子')], [['太郎', 0], ['花子', 1]]],
    ['one-character names and aliases are never marked', 'A 김 went', [person('A'), person('김'), person('Bo', ['B'])], []],
    ['names are trimmed', 'Bob!', [person('  Bob ')], [['Bob', 0]]],
    ['an alias belongs to the first character that has it', 'Doc', [person('Ann', ['Doc']), person('Bo', ['Doc'])], [['Doc', 0]]],
    ['a name with a parenthesis is literal text', 'Kim (the elder) and Kim', [person('Kim (the elder)')], [['Kim (the elder)', 0]]],
    ['a longer name with a parenthesis wins over its Latin start', 'Kim (the elder) came', [person('Kim'), person('X', ['Kim (the elder)'])],
      [['Kim (the elder)', 1]]],
    ['stars and question marks are literal text', 'Who? x*y Whoo xxy', [person('Who?'), person('x*y')], [['Who?', 0], ['x*y', 1]]],
    ['pattern syntax as a name matches only itself', 'abc .* a|b', [person('.*'), person('a|b')], [['.*', 0], ['a|b', 1]]],
  ])('%s', (_name, text, chars, want) => {
    expect(found(text, chars)).toEqual(want);
  });

  it('is null without a name to mark', () => {
    expect(nameMatcher([person('A'), person(' ')])).toBeNull();
  });
});

describe('markNames', () => {
  it('visits text nodes in order and stops at the range limit', () => {
    const box = document.createElement('div');
    box.innerHTML = '<p>Ann and <em>Ann</em></p><p>Ann Ann</p><p>Ann</p>';
    const m = nameMatcher([person('Ann')])!;
    const all = markNames(box, m);
    expect(all.map((x) => x.node.data.slice(x.range.startOffset, x.range.endOffset))).toEqual(['Ann', 'Ann', 'Ann', 'Ann', 'Ann']);
    const three = markNames(box, m, 3);
    expect(three.map((x) => x.node.parentElement!.tagName)).toEqual(['P', 'EM', 'P']);
    expect(three[2].start).toBe(0);
  });
});

describe('cardPosition', () => {
  it.each([
    ['right of and below the pointer', 100, 100, { left: 114, top: 122 }],
    ['kept inside the right edge', 1000, 100, { left: 1024 - 292, top: 122 }],
    ['above the pointer near the bottom', 100, 700, { left: 114, top: 550 }],
    ['never above the top', 100, 100, { left: 114, top: 12 }, 200],
  ] as [string, number, number, { left: number; top: number }, number?][])('%s', (_name, x, y, want, height) => {
    expect(cardPosition(x, y, 1024, height ?? 768)).toEqual(want);
  });
});

describe('namesQuery', () => {
  it.each([
    ['the middle of the third tenth', 'c:3:0.27000', { chapter: 3, tenth: 2, ratio: 0.25 }],
    ['the chapter start', 'c:0:0.00000', { chapter: 0, tenth: 0, ratio: 0.05 }],
    ['a ratio past the end', 'c:1:1.5', { chapter: 1, tenth: 10, ratio: 1.05 }],
    ['an anchor position', 'a:2:x', null],
    ['a PDF position', 'p:4:0', null],
  ])('%s', (_name, position, want) => {
    const q = namesQuery(position);
    if (want === null) expect(q).toBeNull();
    else expect({ ...q!, ratio: Number(q!.ratio.toFixed(5)) }).toEqual(want);
  });
});
