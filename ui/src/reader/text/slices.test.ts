import { describe, expect, it } from 'vitest';
import type { Target } from '../positions';
import {
  blockParent, blockWeight, chapterPreview, ChapterSlicer, firstSliceEnd, isLong, LONG_CHAPTER, nextStepEnd, PREVIEW_FROM, STEP_BUDGET, stepBudget,
} from './slices';
import { TextIndex } from './textindex';

describe('long chapter slices', () => {
  const w = [10, 10, 10, 10, 10, 10];

  it.each([
    ['budget from the start', w, -1, 25, 3],
    ['at least one block', [100, 10], -1, 5, 1],
    ['reaches past the target block', w, 3, 15, 6],
    ['target in the first block', w, 0, 15, 3],
    ['target on the last block', w, 5, 25, 6],
    ['target beyond the blocks', w, 9, 25, 6],
    ['no blocks', [], -1, 25, 0],
  ])('first slice: %s', (_name, weights, must, budget, end) => {
    expect(firstSliceEnd(weights, must, budget)).toBe(end);
  });

  it('steps cover every block once, each at least one block', () => {
    const weights = [5, 40, 5, 5, 5, 5, 5, 50];
    const ends = [firstSliceEnd(weights, -1, 12)];
    for (let from = ends[0]; from < weights.length; from = ends[ends.length - 1]) {
      ends.push(nextStepEnd(weights, from, 12));
    }
    expect(ends).toEqual([2, 5, 8]);
  });

  it('later steps grow with what is in already', () => {
    expect([0, 10000, 24000, 100000, 400000].map(stepBudget)).toEqual([STEP_BUDGET, STEP_BUDGET, 6000, 25000, 100000]);
  });

  it('only chapters over the threshold with several blocks are sliced', () => {
    expect(isLong([LONG_CHAPTER + 1])).toBe(false);
    expect(isLong([LONG_CHAPTER / 2, LONG_CHAPTER / 2])).toBe(false);
    expect(isLong([LONG_CHAPTER / 2, LONG_CHAPTER / 2 + 1])).toBe(true);
  });

  it('finds the blocks inside wrapping divisions and counts pictures', () => {
    const root = document.createElement('div');
    root.innerHTML = '<div class="body"><section><p>one</p><p>two two</p><p><img src="x">three</p></section></div>';
    const parent = blockParent(root);
    expect(parent.localName).toBe('section');
    expect([...parent.children].map(blockWeight)).toEqual([3, 7, 605]);
    const flat = document.createElement('div');
    flat.innerHTML = '<h1>Title</h1><p>some text</p>';
    expect(blockParent(flat)).toBe(flat);
  });
});

describe('a long chapter opened at a place', () => {
  /** A chapter as the reader builds it: its blocks (the holder's own, or in the book's wrapper) and the end marker. */
  const chapter = (wrapped: boolean) => {
    const holder = document.createElement('div');
    const parent = wrapped ? holder.appendChild(document.createElement('div')) : holder;
    for (let i = 0; i < 200; i++) parent.appendChild(document.createElement('p')).textContent = `${i} `.padEnd(1000, 'x');
    const last = parent.lastElementChild!;
    const end = holder.appendChild(document.createElement('span'));
    end.className = 'ov-end';
    end.textContent = '\u200b';
    return { holder, last, idx: new TextIndex(holder) };
  };

  it.each([
    ['its end, flat', false, { kind: 'ratio', value: 1 }],
    ['its end, wrapped', true, { kind: 'ratio', value: 1 }],
    ['its last character, flat', false, { kind: 'offset', value: 200 * 1000 }],
  ] as [string, boolean, Target][])('keeps the blocks up to the place in the document: %s', (_, wrapped, target) => {
    const { holder, last, idx } = chapter(wrapped);
    const slicer = new ChapterSlicer({ grown: () => {}, stepped: () => {} });
    slicer.slice(holder, idx, target);
    expect(holder.contains(last)).toBe(true);
    slicer.drop();
  });

  it('opened at its start, holds the rest back', () => {
    const { holder, last, idx } = chapter(false);
    const slicer = new ChapterSlicer({ grown: () => {}, stepped: () => {} });
    slicer.slice(holder, idx, { kind: 'ratio', value: 0 });
    expect(slicer.slicing).toBe(true);
    expect(holder.contains(last)).toBe(false);
    slicer.drop();
  });
});

describe('the beginning of a long chapter', () => {
  const para = (i: number) => `<p id="p${i}">Line ${i} of the harbour <em>at night</em>.<br/></p><!-- a > b -->\n`;
  const xhtml = (n: number) => {
    let body = '';
    for (let i = 0; i < n; i++) body += para(i);
    return `<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title></head>` +
      `<body class="c"><div class="wrap" title="a > b"><section>${body}</section></div></body></html>`;
  };

  it('is a well-formed document that begins as the chapter does', () => {
    const full = xhtml(8000);
    expect(full.length).toBeGreaterThan(PREVIEW_FROM);
    const preview = chapterPreview(full, 20000)!;
    expect(preview.length).toBeLessThan(30000);
    expect(preview.endsWith('</p></section></div></body></html>')).toBe(true);
    const doc = new DOMParser().parseFromString(preview, 'application/xhtml+xml');
    expect(doc.getElementsByTagName('parsererror')).toHaveLength(0);
    const whole = new DOMParser().parseFromString(full, 'application/xhtml+xml');
    expect(whole.body.textContent!.startsWith(doc.body.textContent!)).toBe(true);
  });

  it.each([
    ['short markup', xhtml(10)],
    ['no body', 'x'.repeat(PREVIEW_FROM)],
    ['no end tag past the budget', `<html><body><p>a</p>${'x'.repeat(PREVIEW_FROM)}`],
  ])('is not made for %s', (_, html) => {
    expect(chapterPreview(html, 20000)).toBeNull();
  });
});
