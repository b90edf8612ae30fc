// A long chapter reopened deep inside is laid out from a column that starts with a block of its
// own (a clean break, kept from when the chapter was last laid out here the same way): the blocks
// before it are in the document, so every text offset stays the whole chapter's, but hidden, so
// that they are not laid out; a break in a page's later column has empty columns of the same
// height before it. From such a column on, the columns break where the whole chapter's do; the
// engine checks the block lands as it did, and lays out everything otherwise.
import { fingerprint } from './chapters';
import { loadLocal, saveLocal } from '../settings';
import type { TextIndex } from './textindex';

/** A column that starts with a block: its page, its place in the page, the block's first text offset and its top in the column. */
export interface CleanBreak {
  page: number;
  column: number;
  offset: number;
  top: number;
  /** Elements between the block and the chapter's body, and the block's first characters: where a window of the chapter can start. */
  depth?: number;
  sample?: string;
}

/** Characters of a clean break's block kept to check a window of the chapter found it. */
const SAMPLE = 32;

const BREAK_KEY = 'ov.textbreak.';
/** Nodes (blocks and the white space between them) looked back over from the reading place for a clean break. */
const LOOK_BACK = 80;

/** The clean break kept for this chapter's markup and layout, if any. */
export function knownBreak(bookId: string, chapter: number, html: string, layout: string): CleanBreak | null {
  const kept = loadLocal<Partial<CleanBreak> & { of?: unknown; layout?: unknown } | null>(`${BREAK_KEY}${bookId}.${chapter}`, null);
  if (!kept || kept.layout !== layout || kept.of !== fingerprint(html)) return null;
  const { page, column, offset, top, depth, sample } = kept;
  const count = (n: unknown, least: number): n is number => typeof n === 'number' && Number.isInteger(n) && n >= least;
  if (!(count(page, 1) && count(column, 0) && column < 2 && count(offset, 1) && typeof top === 'number' && Number.isFinite(top))) return null;
  return count(depth, 0) && typeof sample === 'string' && sample.length > 0 && sample.length <= SAMPLE
    ? { page, column, offset, top, depth, sample } : { page, column, offset, top };
}

export function keepBreak(bookId: string, chapter: number, html: string, layout: string, b: CleanBreak) {
  saveLocal(`${BREAK_KEY}${bookId}.${chapter}`, { of: fingerprint(html), layout, ...b });
}

/** The child of `parent` (a block of the chapter) that holds a text offset, if any. */
function blockAt(parent: Element, idx: TextIndex, offset: number): Node | null {
  let n: Node | null = idx.position(offset)?.node ?? null;
  while (n && n.parentNode !== parent) n = n.parentNode;
  return n;
}

const isBlank = (n: Node) => n.nodeType !== 1 && !/[^\s]/.test(n.textContent ?? '');

/**
 * The text offset of an element's first character (-1 for none), among the index's nodes up to
 * the `upTo`-th: those after it may be held out of the document, where they cannot be compared.
 */
function startOf(idx: TextIndex, el: Element, upTo: number): number {
  const walker = el.ownerDocument.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let t = walker.nextNode() as Text | null;
  while (t && t.data.length === 0) t = walker.nextNode() as Text | null;
  if (!t) return -1;
  let lo = 0;
  let hi = Math.min(idx.nodes.length, upTo + 1);
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const m = idx.nodes[mid];
    if (m === t) return idx.starts[mid];
    if (t.compareDocumentPosition(m) & Node.DOCUMENT_POSITION_PRECEDING) lo = mid + 1;
    else hi = mid;
  }
  return -1;
}

/** Where the boxes of the laid-out chapter are: the column of a box over all pages, the columns of a page, the top of the columns. */
export interface Columns {
  columnOf(r: DOMRect): number;
  perPage: number;
  top: number;
  /** The element that stands for the chapter's body. */
  root: Element;
}

/**
 * The latest clean break at or before the block that holds `offset` (on page `shown`), among the
 * children of `parent` (the chapter's blocks), by their boxes in the laid-out columns; none on
 * the first page (nothing would be saved by it), nor in a later column of the shown page, whose
 * earlier column would be shown empty.
 */
export function cleanBreakBefore(parent: Element, idx: TextIndex, offset: number, at: Columns, shown: number): CleanBreak | null {
  let n = blockAt(parent, idx, offset);
  if (!n) return null;
  for (let i = 0; n && i < LOOK_BACK; i++, n = n.previousSibling) {
    if (n.nodeType !== 1) continue;
    const first = (n as Element).getClientRects()[0];
    if (!first) continue;
    let prev: Node | null = n.previousSibling;
    while (prev && isBlank(prev)) prev = prev.previousSibling;
    if (!prev || prev.nodeType !== 1) continue;
    const rects = (prev as Element).getClientRects();
    const last = rects[rects.length - 1];
    const col = at.columnOf(first);
    const page = Math.floor(col / at.perPage);
    if (!last || at.columnOf(last) >= col || page === 0 || (col > page * at.perPage && page >= shown)) continue;
    const start = startOf(idx, n as Element, idx.nodeAt(offset));
    if (start <= 0) continue;
    let depth = 0;
    for (let p = n.parentNode; p && p !== at.root; p = p.parentNode) depth++;
    const sample = idx.text().slice(start, start + SAMPLE);
    return { page, column: col - page * at.perPage, offset: start, top: first.top - at.top, depth, sample };
  }
  return null;
}

/** Blocks hidden before a clean break, and how to show them again. */
export interface Hidden {
  block: Element;
  /** Index of the block's first text node in the text index. */
  fromNode: number;
  restore(): void;
}

/**
 * Hides everything before the block of `parent` that starts at `offset`, up to `holder`: the
 * block's earlier siblings and those of every element above it; `columns` empty columns of this
 * height go before it. Null (nothing hidden) where no block starts there or text stands between
 * the blocks.
 */
export function hideBefore(holder: Element, parent: Element, idx: TextIndex, offset: number, columns = 0, height = 0): Hidden | null {
  const block = blockAt(parent, idx, offset);
  if (!block || block.nodeType !== 1 || startOf(idx, block as Element, idx.nodeAt(offset)) !== offset) return null;
  // Each hidden element's own display, put back through the style object as well.
  const hidden: [HTMLElement, string, string][] = [];
  const fills: Element[] = [];
  const restore = () => {
    for (const [el, value, priority] of hidden) {
      if (value) el.style.setProperty('display', value, priority);
      else el.style.removeProperty('display');
      if (el.getAttribute('style') === '') el.removeAttribute('style');
    }
    for (const f of fills) f.remove();
  };
  for (let n: Node | null = block; n && n !== holder; n = n.parentNode) {
    for (let s = n.previousSibling; s; s = s.previousSibling) {
      if (isBlank(s)) continue;
      if (s.nodeType !== 1) {
        restore();
        return null;
      }
      const el = s as HTMLElement;
      hidden.push([el, el.style.getPropertyValue('display'), el.style.getPropertyPriority('display')]);
      el.style.setProperty('display', 'none', 'important');
    }
  }
  for (let i = 0; i < columns; i++) {
    // Exactly a column high whatever the book's styles say. (Set through the style object: the
    // page's content policy refuses style attributes written as text.)
    const fill = parent.ownerDocument.createElement('div');
    const box: [string, string][] = [['display', 'block'], ['position', 'static'], ['float', 'none'], ['margin', '0'], ['padding', '0'],
      ['border', 'none'], ['box-sizing', 'content-box'], ['min-height', '0'], ['max-height', 'none'], ['height', `${height}px`]];
    for (const [name, value] of box) fill.style.setProperty(name, value, 'important');
    fills.push(parent.insertBefore(fill, block));
  }
  return { block: block as Element, fromNode: idx.nodeAt(offset), restore };
}
