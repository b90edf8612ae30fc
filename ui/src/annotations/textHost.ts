// The text reader's side of the annotation layer: selections as chapter offsets, highlights found
// again in the chapter text and painted as named highlight layers (no wrappers in the DOM, so the
// offsets stay valid), hit-testing, and bringing a highlight into view.
import { HIGHLIGHT_COLORS, type Highlight } from './api';
import { setTextHighlight } from '../reader/text/highlights';
import type { TextIndex } from '../reader/text/textindex';
import { toRect, type AnnotationHost, type Rect, type SelectionRecord } from './host';

export interface LoadedChapter {
  chapter: number;
  el: HTMLElement;
  idx: TextIndex;
  /** Only part of the chapter's text is there yet (its other offsets hold nothing of it). */
  partial?: boolean;
}

/** What the host needs of the text reader. */
export interface TextReaderSide {
  loadedChapters(): LoadedChapter[];
  readonly paged: boolean;
  readonly locale: string;
  readonly viewport: HTMLElement;
  openAt(chapter: number, offset: number): Promise<void>;
  showRange(range: Range): void;
  onRender(cb: (grown: boolean) => void): () => void;
  readFrom(chapter: number, offset: number): void;
  split(text: string, locale: string): { start: number; end: number }[];
  title(chapter: number): string;
}

export const COLOR_LAYERS = HIGHLIGHT_COLORS.map((c) => `hl-${c}`);
export const NOTE_LAYER = 'hl-note';
export const FLASH_LAYER = 'hl-flash';
export const FLASH_MS = 1600;

/** The plain-text offset of a DOM point in a chapter. */
export const offsetOfPoint = (idx: TextIndex, node: Node, offset: number) => idx.offsetOf(node, offset);

/**
 * A range over [start, end) of a chapter's plain text, clamped to the text; the end is found
 * through the character before it, so it stays in the node that holds the last character.
 */
export function rangeOfOffsets(idx: TextIndex, start: number, end: number): Range | null {
  if (idx.nodes.length === 0) return null;
  const len = idx.length;
  const s = Math.max(0, Math.min(len, Math.floor(start)));
  const e = Math.max(s, Math.min(len, Math.floor(end)));
  const a = idx.nodeAt(s);
  const b = e > s ? idx.nodeAt(e - 1) : a;
  const sn = idx.nodes[a];
  const en = idx.nodes[b];
  const r = sn.ownerDocument.createRange();
  r.setStart(sn, Math.min(s - idx.starts[a], sn.data.length));
  r.setEnd(en, Math.max(0, Math.min(e - idx.starts[b], en.data.length)));
  return r;
}

/**
 * Where a stored highlight lies in the chapter's text now: its own offsets while they still hold
 * its text, else (with `relocate`) the occurrence of its text nearest to the old start (the
 * earlier on a tie).
 */
export function resolveHighlight(text: string, h: Pick<Highlight, 'start' | 'end' | 'text'>, relocate = true): { start: number; end: number } | null {
  if (text.slice(h.start, h.end) === h.text && h.end > h.start) return { start: h.start, end: h.end };
  if (!h.text || !relocate) return null;
  let best = -1;
  for (let at = text.indexOf(h.text); at >= 0; at = text.indexOf(h.text, at + 1)) {
    if (best < 0 || Math.abs(at - h.start) < Math.abs(best - h.start)) best = at;
  }
  return best < 0 ? null : { start: best, end: best + h.text.length };
}

const BLOCKS = new Set(['P', 'DIV', 'LI', 'BLOCKQUOTE', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'TD', 'DD', 'SECTION']);

/** The sentence that holds the selection, from its nearest block. */
export function sentenceOf(range: Range, selected: string, root: Element, split: (t: string) => { start: number; end: number }[]): string {
  let el: Node | null = range.startContainer;
  while (el && el !== root && !(el.nodeType === Node.ELEMENT_NODE && BLOCKS.has((el as Element).tagName))) el = el.parentNode;
  const block = el && el.nodeType === Node.ELEMENT_NODE && root.contains(el) ? (el as Element) : root;
  const text = block.textContent ?? '';
  const at = text.indexOf(selected);
  if (!selected || at < 0) return selected;
  const end = at + selected.length;
  const s = split(text).find((x) => x.start <= at && end <= x.end);
  if (s) return text.slice(s.start, s.end).trim();
  return text.slice(Math.max(0, at - 120), Math.min(text.length, end + 120)).trim();
}

function rectsOf(range: Range): DOMRect[] {
  const list = [...range.getClientRects()];
  return list.length > 0 ? list : [range.getBoundingClientRect()];
}

const blank = (s: string) => s.trim() === '';

export function createTextHost(side: TextReaderSide): AnnotationHost & { destroy(): void } {
  let list: Highlight[] = [];
  let ranges = new Map<number, Range>();
  let flashTimer: ReturnType<typeof setTimeout> | undefined;
  // Side by side, two hosts paint into the same named layers: each keeps its own share of them.
  const owner = {};
  const layer = (name: string, r: Range[]) => setTextHighlight(name, r, owner);

  const chapterOf = (node: Node) => side.loadedChapters().find((c) => c.el.contains(node)) ?? null;

  const paint = () => {
    ranges = new Map();
    const byColor = new Map<string, Range[]>(HIGHLIGHT_COLORS.map((c) => [c, []]));
    const notes: Range[] = [];
    for (const ch of side.loadedChapters()) {
      const text = ch.idx.text();
      for (const h of list) {
        if (h.chapter !== ch.chapter) continue;
        // In a part of a chapter a highlight is drawn only where its own text is: elsewhere the
        // same words may stand in for it before the rest of the chapter is in.
        const at = resolveHighlight(text, h, !ch.partial);
        if (!at) continue;
        const r = rangeOfOffsets(ch.idx, at.start, at.end);
        if (!r) continue;
        ranges.set(h.id, r);
        byColor.get(h.color)?.push(r);
        if (!blank(h.note)) notes.push(r);
      }
    }
    for (const c of HIGHLIGHT_COLORS) layer(`hl-${c}`, byColor.get(c)!);
    layer(NOTE_LAYER, notes);
  };

  const stopPaint = side.onRender(() => paint());

  return {
    kind: 'text',
    canHighlight: true,
    getSelection(): SelectionRecord | null {
      const sel = window.getSelection();
      if (!sel || sel.rangeCount === 0 || sel.isCollapsed) return null;
      const range = sel.getRangeAt(0);
      const ch = chapterOf(range.startContainer);
      if (!ch) return null;
      const start = offsetOfPoint(ch.idx, range.startContainer, range.startOffset);
      const end = ch.el.contains(range.endContainer) ? offsetOfPoint(ch.idx, range.endContainer, range.endOffset) : ch.idx.length;
      if (end <= start) return null;
      const text = ch.idx.text().slice(start, end);
      if (blank(text)) return null;
      const rects = rectsOf(range);
      return {
        kind: 'text', chapter: ch.chapter, start, end, text,
        sentence: sentenceOf(range, text, ch.el, (t) => side.split(t, side.locale)),
        rect: toRect(rects[0]), endRect: toRect(rects[rects.length - 1]),
      };
    },
    setHighlights(next) {
      list = next;
      paint();
    },
    hitTest(x, y) {
      let best: Highlight | null = null;
      for (const h of list) {
        const r = ranges.get(h.id);
        if (!r) continue;
        const hit = [...r.getClientRects()].some((b) => x >= b.left && x <= b.right && y >= b.top && y <= b.bottom);
        if (hit && (!best || h.updatedAt >= best.updatedAt)) best = h;
      }
      return best?.id ?? null;
    },
    rectOf(id): Rect | null {
      const r = ranges.get(id);
      if (!r || !r.startContainer.isConnected) return null;
      return toRect(rectsOf(r)[0]);
    },
    async reveal(h) {
      let ch = side.loadedChapters().find((c) => c.chapter === h.chapter);
      if (!ch || side.paged) {
        await side.openAt(h.chapter, h.start);
        ch = side.loadedChapters().find((c) => c.chapter === h.chapter);
      }
      if (!ch) return;
      const at = resolveHighlight(ch.idx.text(), h) ?? { start: h.start, end: h.end };
      const range = rangeOfOffsets(ch.idx, at.start, at.end);
      if (!range) return;
      side.showRange(range);
      clearTimeout(flashTimer);
      layer(FLASH_LAYER, [range]);
      flashTimer = setTimeout(() => layer(FLASH_LAYER, []), FLASH_MS);
    },
    chapterTitle: (ch) => side.title(ch),
    readFrom: (sel) => side.readFrom(sel.chapter, sel.start),
    onRender: (cb) => side.onRender((grown) => {
      if (!grown) cb();
    }),
    destroy() {
      stopPaint();
      clearTimeout(flashTimer);
      for (const name of [...COLOR_LAYERS, NOTE_LAYER, FLASH_LAYER]) layer(name, []);
    },
  };
}

