import { describe, expect, it } from 'vitest';
import type { Target } from '../positions';
import {
  blockParent, blockWeight, budgetPast, chapterPreview, ChapterSlicer, firstSliceEnd, isLong, LONG_CHAPTER, nextStepEnd, PLACE_MARGIN, placeOf, PREVIEW_FROM,
  previewPast, STEP_BUDGET, stepBudget,
} from './slices';
import { buildChapter, countTextLength, keepTextLength, knownTextLength } from './chapters';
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

describe('a long chapter opened at a place from its beginning', () => {
  // A chapter shaped like a long book's: a style and a script the sanitizer drops with their
  // text, paragraphs with inline markup, a table and a list part way in.
  const chapter = () => {
    let body = '<script>var skipped = "never shown";</script>';
    for (let i = 0; i < 3000; i++) {
      body += `<p id="p${i}" class="t" style="text-indent:1em">Paragraph ${i}, the tide <em>came in</em> &amp; the lamps <a href="#p${i + 1}">were lit</a>.</p>\n`;
      if (i === 300) body += `<table><tr><td id="cell">${'Cell text of the ledger. '.repeat(40)}</td><td>Other</td></tr></table>`;
      if (i === 1200) body += `<ul><li id="item">${'An item of the list, long. '.repeat(40)}</li><li>Next</li></ul>`;
    }
    return `<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title>` +
      `<style>p { margin: 0 }</style></head><body><div class="chapter"><h1>Ten</h1>${body}</div></body></html>`;
  };
  const opts = { bookId: '0123456789abcdef', bookCss: true, vertical: false, onPicture: () => {} };
  const html = chapter();
  const base = 'OEBPS/ten.xhtml';
  const whole = buildChapter({ html, base }, 3, opts);
  const text = whole.idx.text();
  const fractionOf = (needle: string) => text.indexOf(needle) / whole.idx.length;

  it.each([
    ['2 % in', () => 0.02],
    ['half way', () => 0.5],
    ['inside a table cell', () => fractionOf('ledger. Cell')],
    ['inside a list item', () => fractionOf('long. An item')],
    ['a saved fraction of five decimals', () => 0.12345],
  ])('puts the place on the same text as the whole chapter: %s', (_, fraction) => {
    expect(html.length).toBeGreaterThan(PREVIEW_FROM);
    const f = fraction();
    const cut = previewPast(html, f, whole.idx.length)!;
    expect(cut.html.length).toBeLessThan(html.length * 0.75);
    const part = buildChapter({ html: cut.html, base }, 3, opts);
    const offset = placeOf(f, whole.idx.length);
    expect(offset + PLACE_MARGIN).toBeLessThanOrEqual(part.idx.length - 1);
    // The same text up to well past the place, and the place in the same element.
    expect(part.idx.text().slice(0, offset + PLACE_MARGIN)).toBe(text.slice(0, offset + PLACE_MARGIN));
    const at = (idx: TextIndex) => {
      const p = idx.position(offset)!;
      return { offset: p.offset, block: p.node.parentElement!.closest('[id]')?.id, tag: p.node.parentElement!.closest('td, li, p')?.localName };
    };
    expect(at(part.idx)).toEqual(at(whole.idx));
  });

  it('places in the cell and the item are inside them', () => {
    const cell = whole.idx.position(placeOf(fractionOf('ledger. Cell'), whole.idx.length))!.node.parentElement!;
    expect(cell.closest('td')?.id).toBe('cell');
    const item = whole.idx.position(placeOf(fractionOf('long. An item'), whole.idx.length))!.node.parentElement!;
    expect(item.closest('li')?.id).toBe('item');
  });

  it.each([
    ['its start', 0],
    ['its end', 0.9999],
    ['most of it in', 0.7],
  ])('builds the whole chapter at %s', (_, f) => {
    expect(previewPast(html, f, whole.idx.length)).toBeNull();
  });

  it('tells before the length is known where no beginning can be shown', () => {
    expect(budgetPast(html, 0.7, Infinity)).toBeNull();
    expect(budgetPast(html, 0.5, Infinity)).not.toBeNull();
    expect(budgetPast(html, 0.5, whole.idx.length)).toBeGreaterThan(budgetPast(html, 0.5, Infinity)!);
  });

  it('counts the text length of the chapter never built whole as its whole build has it', () => {
    expect(countTextLength({ html, base })).toBe(whole.idx.length);
  });

  it('knows the text length of the chapter built whole, and of no changed chapter', () => {
    localStorage.clear();
    expect(knownTextLength(opts.bookId, 3, html)).toBeNull();
    keepTextLength(opts.bookId, 3, html, whole.idx.length);
    expect(knownTextLength(opts.bookId, 3, html)).toBe(whole.idx.length);
    // One character changed, same length: the markup is not the one measured.
    expect(knownTextLength(opts.bookId, 3, html.replace('Paragraph 7,', 'Paragraph 8,'))).toBeNull();
    expect(knownTextLength(opts.bookId, 4, html)).toBeNull();
    expect(knownTextLength('fedcba9876543210', 3, html)).toBeNull();
    localStorage.setItem(`ov.textlen.${opts.bookId}.3`, '"unreadable"');
    expect(knownTextLength(opts.bookId, 3, html)).toBeNull();
  });
});
