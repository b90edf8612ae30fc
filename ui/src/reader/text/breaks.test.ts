import { describe, expect, it } from 'vitest';
import { hideBefore, keepBreak, knownBreak } from './breaks';
import { fingerprint } from './chapters';
import { TextIndex } from './textindex';

/** A chapter as the reader builds it: a heading beside the division that holds its paragraphs. */
function chapter(between = '') {
  const holder = document.createElement('div');
  holder.innerHTML = `<div class="wrap"><h1>Title</h1>\n<div class="body">${Array.from({ length: 40 }, (_, i) =>
    `<p id="p${i}"${i === 3 ? ' style="color: red"' : ''}><a id="a${i}"></a>Paragraph ${i} <em>of</em> the harbour.</p>${i === 5 ? between : '\n'}`).join('')}</div></div><span class="ov-end">\u200b</span>`;
  const idx = new TextIndex(holder);
  const body = holder.querySelector('.body')!;
  const start = (id: string) => idx.text().indexOf(holder.querySelector(`#${id}`)!.textContent!);
  return { holder, idx, body, start };
}
const shown = (holder: Element) => [...holder.querySelectorAll('h1, p')].filter((el) => (el as HTMLElement).style.display !== 'none').map((el) => el.id || el.localName);

describe('the blocks before a clean break', () => {
  it('are hidden up to the chapter holder, and shown again as they were', () => {
    const { holder, idx, body, start } = chapter();
    const hidden = hideBefore(holder, body, idx, start('p12'))!;
    expect(hidden.block.id).toBe('p12');
    expect(shown(holder)[0]).toBe('p12');
    expect(shown(holder)).toHaveLength(28);
    // Text offsets stay the whole chapter's, and the search for the page's first character starts at the block.
    expect(idx.starts[hidden.fromNode]).toBe(start('p12'));
    hidden.restore();
    expect(shown(holder)).toHaveLength(41);
    expect(holder.querySelectorAll('[style]')).toHaveLength(1);
    expect(holder.querySelector<HTMLElement>('#p3')!.style.cssText).toBe('color: red;');
  });

  it('have an empty column of the given height before a block that starts a page\'s second column', () => {
    const { holder, idx, body, start } = chapter();
    const before = holder.innerHTML;
    const hidden = hideBefore(holder, body, idx, start('p12'), 1, 640)!;
    const fill = hidden.block.previousElementSibling as HTMLElement;
    expect(fill.style.getPropertyValue('height')).toBe('640px');
    expect(fill.textContent).toBe('');
    hidden.restore();
    expect(holder.innerHTML.replace('color: red;', 'color: red')).toBe(before);
  });

  it('are hidden where the blocks past the place are held out of the document', () => {
    const { holder, idx, body, start } = chapter();
    for (const p of [...body.children].slice(20)) p.remove();
    expect(hideBefore(holder, body, idx, start('p15'))?.block.id).toBe('p15');
  });

  it.each([
    ['a place inside a block', (c: ReturnType<typeof chapter>) => c.start('p12') + 4, ''],
    ['text standing between the blocks', (c: ReturnType<typeof chapter>) => c.start('p12'), 'loose text'],
  ])('are all left shown at %s', (_, at, between) => {
    const c = chapter(between);
    const before = c.holder.innerHTML;
    expect(hideBefore(c.holder, c.body, c.idx, at(c))).toBeNull();
    expect(c.holder.innerHTML).toBe(before);
  });
});

describe('a kept clean break', () => {
  it('holds for the same markup and layout only', () => {
    localStorage.clear();
    const at = { page: 12, column: 1, offset: 3456, top: 0 };
    keepBreak('b1', 2, '<p>markup</p>', 'L1', at);
    expect(knownBreak('b1', 2, '<p>markup</p>', 'L1')).toEqual(at);
    expect(knownBreak('b1', 2, '<p>markup</p>', 'L2')).toBeNull();
    expect(knownBreak('b1', 2, '<p>Markup</p>', 'L1')).toBeNull();
    expect(knownBreak('b1', 3, '<p>markup</p>', 'L1')).toBeNull();
    localStorage.setItem('ov.textbreak.b1.2', JSON.stringify({ of: fingerprint('<p>markup</p>'), layout: 'L1', page: 'twelve', offset: 1, top: 0 }));
    expect(knownBreak('b1', 2, '<p>markup</p>', 'L1')).toBeNull();
  });

  it('tells where a window of the chapter starts only when that was kept readable', () => {
    localStorage.clear();
    const at = { page: 12, column: 0, offset: 3456, top: 0 };
    keepBreak('b1', 2, '<p>markup</p>', 'L1', { ...at, depth: 1, sample: 'Paragraph 12' });
    expect(knownBreak('b1', 2, '<p>markup</p>', 'L1')).toEqual({ ...at, depth: 1, sample: 'Paragraph 12' });
    for (const odd of [{ depth: -1, sample: 'x' }, { depth: 1, sample: '' }, { depth: 1.5, sample: 'x' }, { depth: 1, sample: 'x'.repeat(40) }]) {
      keepBreak('b1', 2, '<p>markup</p>', 'L1', { ...at, ...odd });
      expect(knownBreak('b1', 2, '<p>markup</p>', 'L1')).toEqual(at);
    }
  });
});
