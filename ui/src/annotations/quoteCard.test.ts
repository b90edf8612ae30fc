// The quote card's line breaking, passage size search and drawing, with a measuring context whose
// characters are half as wide as the font size (CJK characters as wide as it).
import { describe, expect, it } from 'vitest';
import { layoutPassage, lookOf, renderQuoteCard, wrapCardLines } from './quoteCard';

const WIDE = /[\u3040-\u30ff\u4e00-\u9fff\uac00-\ud7af]/;

function fakeContext() {
  const calls: { text: string; x: number; y: number; font: string; align: string }[] = [];
  const ctx = {
    font: '10px sans-serif',
    textAlign: 'left',
    textBaseline: 'alphabetic',
    fillStyle: '', strokeStyle: '', lineWidth: 1,
    measureText(s: string) {
      const size = Number(/(\d+)px/.exec(this.font)?.[1] ?? 10);
      return { width: Array.from(s).reduce((w, ch) => w + (WIDE.test(ch) ? size : size / 2), 0) } as TextMetrics;
    },
    fillText(text: string, x: number, y: number) {
      calls.push({ text, x, y, font: this.font, align: this.textAlign });
    },
    fillRect() {}, strokeRect() {},
    createLinearGradient: () => ({ addColorStop() {} }),
    createRadialGradient: () => ({ addColorStop() {} }),
  };
  return { ctx, calls };
}
const measure = (size: number) => {
  const { ctx } = fakeContext();
  ctx.font = `${size}px x`;
  return ctx;
};

describe('wrapCardLines', () => {
  it.each([
    ['words stay whole', 'aaaa bbbb cccc', 10, ['aaaa', 'bbbb', 'cccc']],
    ['paragraphs break apart', 'ab\n\ncd', 100, ['ab', 'cd']],
    ['CJK breaks between any characters', '日本語の文章です', 16, ['日本語の', '文章です']],
    ['Korean breaks at spaces', '한국어 문장은 띄어 씁니다', 16, ['한국어', '문장은', '띄어', '씁니다']],
    ['a first word too wide is cut by characters', 'abcdefghijkl xy', 10, ['abcde', 'fghij', 'kl xy']],
    ['a later word too wide stands alone', 'ab abcdefghijkl', 10, ['ab', 'abcdefghijkl']],
  ])('%s', (_n, text, width, want) => {
    expect(wrapCardLines(measure(4), text, width)).toEqual(want);
  });
});

describe('passage layout', () => {
  it('draws a one-word passage at 64 px, centred in the box', () => {
    const p = layoutPassage(measure(10), '  word\n', 'serif');
    expect(p.size).toBe(64);
    expect(p.lines).toEqual(['word']);
    expect(p.top).toBeCloseTo(300 + (720 - 64 * 1.62) / 2 + 64);
  });

  it('shrinks until the lines fit', () => {
    const p = layoutPassage(measure(10), 'word '.repeat(120), 'serif');
    expect(p.size).toBeLessThan(64);
    expect(p.size).toBeGreaterThanOrEqual(28);
    expect(p.lines.length * p.lineHeight).toBeLessThanOrEqual(720);
    expect(p.lines.join(' ').split(' ').length).toBe(120);
  });

  it('cuts a passage too long even at 28 px after 15 lines with an ellipsis', () => {
    const p = layoutPassage(measure(10), 'word '.repeat(2000), 'serif');
    expect(p.size).toBe(28);
    expect(p.lines).toHaveLength(Math.floor(720 / (28 * 1.62)));
    expect(p.lines.at(-1)!.endsWith('wor…')).toBe(true);
  });
});

describe('renderQuoteCard', () => {
  const draw = async (author: string | null, template = 'night') => {
    const { ctx, calls } = fakeContext();
    const canvas = { width: 0, height: 0, getContext: () => ctx } as unknown as HTMLCanvasElement;
    await renderQuoteCard(canvas, { text: 'Short.', title: 'A title '.repeat(30), author, template, brand: 'Orvel Reader' });
    return { canvas, calls };
  };

  it('sizes the card and draws the mark, passage, first title line, author and brand', async () => {
    const { canvas, calls } = await draw('Someone');
    expect([canvas.width, canvas.height]).toEqual([1080, 1350]);
    expect(calls.map((c) => [c.text.slice(0, 8), c.x, c.y])).toEqual([
      ['\u201c', 100, 330],
      ['Short.', 120, expect.any(Number)],
      ['A title ', 120, 1184],
      ['Someone', 120, 1232],
      ['Orvel Re', 960, 1260],
    ]);
    expect(calls[2].text.length).toBeLessThan('A title '.repeat(30).length);
    expect(calls[4].align).toBe('right');
  });

  it('leaves out the author line when there is none', async () => {
    const { calls } = await draw(null, 'no such look');
    expect(calls.map((c) => c.y)).not.toContain(1232);
  });

  it('draws an unknown look as paper', () => {
    expect(['paper', 'night', 'accent', 'neon', ''].map(lookOf)).toEqual(['paper', 'night', 'accent', 'paper', 'paper']);
  });
});
