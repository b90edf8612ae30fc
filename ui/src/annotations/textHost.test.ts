// Selections and highlights as offsets of a chapter's plain text, across elements, chapters and a
// re-rendered chapter whose text nodes are cut differently.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Highlight } from './api';
import { TextIndex } from '../reader/text/textindex';
import { createTextHost, rangeOfOffsets, resolveHighlight, type LoadedChapter, type TextReaderSide } from './textHost';

const CH0 = '<p>Hello <em>brave</em> new</p><p>world. <b>Second</b> sentence here.</p>';
const CH1 = '<p>Next chapter text.</p>';

function chapter(html: string, n: number): LoadedChapter {
  const el = document.createElement('section');
  el.innerHTML = html;
  document.body.appendChild(el);
  return { chapter: n, el, idx: new TextIndex(el) };
}

let layers: Map<string, { ranges: Range[] }>;
const rect = { left: 0, top: 0, right: 100, bottom: 20, width: 100, height: 20, x: 0, y: 0 };

beforeEach(() => {
  layers = new Map();
  (globalThis as { CSS?: unknown }).CSS = { highlights: layers };
  (globalThis as { Highlight?: unknown }).Highlight = class {
    ranges: Range[];
    constructor(...r: Range[]) {
      this.ranges = r;
    }
  };
  Range.prototype.getClientRects = function () {
    return (this.collapsed ? [] : [rect]) as unknown as DOMRectList;
  };
  Range.prototype.getBoundingClientRect = () => rect as DOMRect;
});
afterEach(() => {
  document.body.replaceChildren();
  window.getSelection()?.removeAllRanges();
});

function side(chapters: LoadedChapter[]): TextReaderSide {
  return {
    loadedChapters: () => chapters,
    paged: false,
    locale: 'en',
    viewport: document.body,
    openAt: async () => {},
    showRange: () => {},
    onRender: () => () => {},
    readFrom: () => {},
    split: (t) => [...t.matchAll(/[^.]+\.?\s*/g)].map((m) => ({ start: m.index!, end: m.index! + m[0].length })),
    title: (n) => `Chapter ${n + 1}`,
  };
}

function select(startNode: Node, startOffset: number, endNode: Node, endOffset: number) {
  const r = document.createRange();
  r.setStart(startNode, startOffset);
  r.setEnd(endNode, endOffset);
  const s = window.getSelection()!;
  s.removeAllRanges();
  s.addRange(r);
}

const hl = (id: number, start: number, end: number, text: string, extra: Partial<Highlight> = {}): Highlight => ({
  id, bookId: 'b', kind: 'text', chapter: 0, start, end, text, color: 'yellow', note: '', createdAt: 1, updatedAt: 1, ...extra,
});

describe('selection offsets', () => {
  it('count across elements and cut a selection at the end of its chapter', () => {
    const c0 = chapter(CH0, 0);
    const c1 = chapter(CH1, 1);
    const host = createTextHost(side([c0, c1]));
    const em = c0.el.querySelector('em')!.firstChild!;
    const b = c0.el.querySelector('b')!.firstChild!;
    select(em, 2, b, 3);
    const sel = host.getSelection()!;
    expect(sel).toMatchObject({ kind: 'text', chapter: 0, start: 8, end: 25, text: 'ave newworld. Sec' });
    // A point between elements counts from the next text node.
    select(c0.el.querySelector('p')!, 1, c0.el.querySelector('p')!, 2);
    expect(host.getSelection()).toMatchObject({ start: 6, end: 11, text: 'brave' });
    // Into the next chapter: the highlight ends where the first chapter does.
    select(b, 0, c1.el.querySelector('p')!.firstChild!, 4);
    expect(host.getSelection()).toMatchObject({ chapter: 0, start: 22, end: c0.idx.length });
  });

  it.each([
    ['white space only', (p: Node) => [p.childNodes[0], 5, p.childNodes[0], 6]],
    ['collapsed', (p: Node) => [p.childNodes[0], 2, p.childNodes[0], 2]],
  ])('give nothing for a %s selection', (_name, pick) => {
    const c0 = chapter(CH0, 0);
    const host = createTextHost(side([c0]));
    const [a, ao, b, bo] = pick(c0.el.querySelector('p')!) as [Node, number, Node, number];
    select(a, ao, b, bo);
    expect(host.getSelection()).toBeNull();
  });

  it('give nothing outside the reader and report the sentence around a word', () => {
    const c0 = chapter(CH0, 0);
    const outside = document.createElement('div');
    outside.textContent = 'elsewhere';
    document.body.appendChild(outside);
    const host = createTextHost(side([c0]));
    select(outside.firstChild!, 0, outside.firstChild!, 4);
    expect(host.getSelection()).toBeNull();
    const b = c0.el.querySelector('b')!.firstChild!;
    select(b, 0, b, 6);
    expect(host.getSelection()!.sentence).toBe('Second sentence here.');
  });
});

describe('ranges from offsets', () => {
  it.each([[0, 5], [4, 12], [6, 11], [11, 15], [0, 45], [40, 999]])('[%i, %i) covers the same text in two different DOM cuts', (s, e) => {
    const a = chapter(CH0, 0);
    // The same chapter rendered again with its text cut into other nodes.
    const b = chapter('<div><p>Hel<span>lo </span><em>br</em><em>ave</em> new</p></div><p>wor<i>ld.</i> <b>Sec</b><b>ond</b> sentence here.</p>', 0);
    const want = a.idx.text().slice(s, e);
    expect(b.idx.text()).toBe(a.idx.text());
    expect(rangeOfOffsets(a.idx, s, e)!.toString()).toBe(want);
    expect(rangeOfOffsets(b.idx, s, e)!.toString()).toBe(want);
  });

  it('ends in the node of the last character, not at the start of the next', () => {
    const c = chapter(CH0, 0);
    const r = rangeOfOffsets(c.idx, 6, 11)!;
    expect(r.endContainer).toBe(c.el.querySelector('em')!.firstChild);
    expect(r.endOffset).toBe(5);
  });
});

describe('finding a stored highlight again', () => {
  const text = 'one two one three one';
  it.each([
    ['its offsets still hold', hl(1, 8, 11, 'one'), { start: 8, end: 11 }],
    ['moved: the nearest occurrence', hl(1, 15, 18, 'one'), { start: 18, end: 21 }],
    ['equal distance: the earlier one', hl(1, 4, 7, 'one'), { start: 0, end: 3 }],
    ['its text is gone', hl(1, 0, 4, 'four'), null],
    ['empty text', hl(1, 3, 3, ''), null],
  ])('%s', (_n, h, want) => {
    expect(resolveHighlight(text, h)).toEqual(want);
  });

  it('is not looked for elsewhere in a part of a chapter, where its own place may not be in yet', () => {
    expect(resolveHighlight(text, hl(1, 15, 18, 'one'), false)).toBeNull();
    expect(resolveHighlight(text, hl(1, 8, 11, 'one'), false)).toEqual({ start: 8, end: 11 });
  });
});

describe('painting and hit-testing', () => {
  it('paints each colour and the notes, and picks the most recently changed of overlapping highlights', () => {
    const c0 = chapter(CH0, 0);
    const host = createTextHost(side([c0]));
    host.setHighlights([
      hl(1, 0, 5, 'Hello', { updatedAt: 5 }),
      hl(2, 6, 11, 'brave', { color: 'blue', note: 'why', updatedAt: 9 }),
      hl(3, 0, 5, 'Gone', { color: 'pink' }),
      hl(4, 0, 5, 'Hello', { chapter: 1, color: 'green' }),
    ]);
    expect(layers.get('hl-yellow')!.ranges.map(String)).toEqual(['Hello']);
    expect(layers.get('hl-blue')!.ranges.map(String)).toEqual(['brave']);
    expect(layers.get('hl-note')!.ranges.map(String)).toEqual(['brave']);
    expect(layers.has('hl-pink')).toBe(false);
    expect(layers.has('hl-green')).toBe(false);
    expect(host.hitTest(10, 10)).toBe(2);
    expect(host.hitTest(500, 10)).toBeNull();
    expect(host.rectOf(3)).toBeNull();
    expect(host.rectOf(1)).toMatchObject({ left: 0, right: 100 });
    // After the other one changes, it wins the overlap.
    host.setHighlights([hl(1, 0, 5, 'Hello', { updatedAt: 10 }), hl(2, 6, 11, 'brave', { updatedAt: 9 })]);
    expect(host.hitTest(10, 10)).toBe(1);
    host.destroy();
    expect(layers.size).toBe(0);
  });

  it('keeps the highlights of two books side by side in the same layers', () => {
    const left = createTextHost(side([chapter(CH0, 0)]));
    const right = createTextHost(side([chapter(CH1, 0)]));
    left.setHighlights([hl(1, 0, 5, 'Hello'), hl(2, 6, 11, 'brave', { note: 'n' })]);
    right.setHighlights([hl(7, 0, 4, 'Next')]);
    const shown = (name: string) => layers.get(name)?.ranges.map(String).sort() ?? [];
    expect(shown('hl-yellow')).toEqual(['Hello', 'Next', 'brave']);
    expect(shown('hl-note')).toEqual(['brave']);
    // A repaint of one pane (its list changed) leaves the other's alone.
    right.setHighlights([]);
    expect(shown('hl-yellow')).toEqual(['Hello', 'brave']);
    right.setHighlights([hl(7, 0, 4, 'Next', { color: 'green' })]);
    left.destroy();
    expect(shown('hl-yellow')).toEqual([]);
    expect(shown('hl-green')).toEqual(['Next']);
    right.destroy();
    expect(layers.size).toBe(0);
  });
});
