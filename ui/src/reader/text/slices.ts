// Long chapters are shown in slices: the blocks up to the one that holds the reading position,
// plus a budget beyond it, go in at once so that the first page paints quickly; the remaining
// blocks follow in idle-time steps.
import type { Target } from '../positions';
import { findId } from './chapters';
import type { TextIndex } from './textindex';

/** Weight of the first slice (about 30–60 KB of markup). */
export const SLICE_BUDGET = 24000;
/** Weight of the first slice of a chapter as it opens: some pages, so that the first one paints soon. */
export const OPEN_BUDGET = 8000;
/** Chapters lighter than this are shown whole. */
export const LONG_CHAPTER = 3 * SLICE_BUDGET;
/** Weight of each later step at least; a step adds a quarter of what is in already. */
export const STEP_BUDGET = 6000;

/** Weight of the next step, from the weight of the blocks in the document. */
export function stepBudget(inserted: number): number {
  return Math.max(STEP_BUDGET, Math.round(inserted / 4));
}

/**
 * Number of blocks of the first slice: every block up to and including `must` (the block that
 * holds the target, -1 for none), then more blocks until the budget is reached; at least one.
 */
export function firstSliceEnd(weights: number[], must: number, budget = SLICE_BUDGET): number {
  const n = weights.length;
  let end = Math.min(n, Math.max(0, must + 1));
  let sum = 0;
  while (end < n && (end === 0 || sum < budget)) sum += weights[end++];
  return Math.max(Math.min(1, n), end);
}

/** End (exclusive) of the next step starting at `from`: blocks until the budget is reached. */
export function nextStepEnd(weights: number[], from: number, budget = SLICE_BUDGET): number {
  let end = from;
  let sum = 0;
  while (end < weights.length && (end === from || sum < budget)) sum += weights[end++];
  return end;
}

/** Chapter markup at least this long is shown from its beginning first. */
export const PREVIEW_FROM = 256 * 1024;
/** Markup of the body that the beginning holds (some tens of pages). */
export const PREVIEW_BUDGET = 96 * 1024;
/** Markup of the body the first beginning holds (some pages); each later one holds four times more. */
export const FIRST_PREVIEW_BUDGET = 12 * 1024;
export const PREVIEW_GROWTH = 4;

/** Text a beginning opened at a place holds past it at least: the place's page and some after it. */
export const PLACE_MARGIN = 12000;

/**
 * The text offset a fraction of a chapter's text stands for. A saved fraction carries five
 * decimals; leaning forward by half of that precision lands on the page whose first character was
 * saved, not on the last character before it.
 */
export function placeOf(fraction: number, length: number): number {
  if (fraction >= 0.9999) return length - 1;
  return Math.min(length - 1, Math.floor(fraction * length + length * 0.000005 + 1e-9));
}

/**
 * The beginning of a long chapter's markup that reaches past a place a fraction into its text of
 * this length: its body cut past the same share of its markup, with room for twice the margin,
 * and the budget it was cut at. Null where that would hold most of the chapter. Markup is not
 * spread evenly over the text, so the caller checks that the place is inside.
 */
export function previewPast(html: string, fraction: number, length: number): { html: string; budget: number } | null {
  const budget = budgetPast(html, fraction, length);
  if (budget === null) return null;
  const cut = chapterPreview(html, budget);
  return cut === null ? null : { html: cut, budget };
}

/**
 * The markup budget of previewPast, null where the beginning would hold most of the chapter; a
 * length not known yet (Infinity) tells whether any length could give one.
 */
export function budgetPast(html: string, fraction: number, length: number): number | null {
  const body = html.search(/<body[\s>]/i);
  if (body < 0 || fraction <= 0 || length <= 0) return null;
  const budget = Math.ceil((html.length - body) * (fraction + (2 * PLACE_MARGIN) / length) * 1.1);
  return budget * 4 >= html.length * 3 ? null : budget;
}

const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'param', 'source', 'track', 'wbr']);
const MARKUP = /<!--[\s\S]*?-->|<!\[CDATA\[[\s\S]*?\]\]>|<[?!](?:[^>"']|"[^"]*"|'[^']*')*>|<(\/?)([A-Za-z][^\s/>]*)((?:[^>"']|"[^"]*"|'[^']*')*)>/g;

/**
 * The beginning of a long chapter's markup as a document of its own, so that its first page is
 * laid out before the whole chapter is built: cut after the first end tag past the budget, the
 * elements still open closed in order. Null for short markup or markup with no such tag.
 */
export function chapterPreview(html: string, budget = PREVIEW_BUDGET): string | null {
  if (html.length < PREVIEW_FROM) return null;
  const body = html.search(/<body[\s>]/i);
  if (body < 0) return null;
  const open: string[] = [];
  const re = new RegExp(MARKUP.source, 'g');
  for (let m = re.exec(html); m; m = re.exec(html)) {
    const name = m[2];
    if (!name) continue;
    if (!m[1]) {
      if (!m[3].trimEnd().endsWith('/') && !VOID.has(name.toLowerCase())) open.push(name);
      continue;
    }
    const at = open.lastIndexOf(name);
    if (at >= 0) open.length = at;
    const end = m.index + m[0].length;
    if (end > body + budget) {
      if (!open.some((n) => n.toLowerCase() === 'body')) return null;
      return html.slice(0, end) + open.reverse().map((n) => `</${n}>`).join('');
    }
  }
  return null;
}

/** Whether a chapter of these block weights is shown in slices. */
export function isLong(weights: number[]): boolean {
  let sum = 0;
  for (const w of weights) sum += w;
  return weights.length > 1 && sum > LONG_CHAPTER;
}

/**
 * The element whose children are the chapter's blocks: from the root, descend while one child
 * element holds nearly all of the text (books often wrap a whole chapter in one division).
 */
export function blockParent(root: Element, depth = 8): Element {
  let el = root;
  for (let d = 0; d < depth; d++) {
    const total = el.textContent?.length ?? 0;
    const kids = el.children;
    let big: Element | null = null;
    for (const k of kids) if ((k.textContent?.length ?? 0) >= total * 0.9) big = k;
    if (!big || total === 0) break;
    el = big;
  }
  return el;
}

/** Weight of one block: its text, with pictures counted as a good piece of text. */
export function blockWeight(node: Node): number {
  const text = node.textContent?.length ?? 0;
  if (node.nodeType !== 1) return text;
  const el = node as Element;
  const pics = el.getElementsByTagName('img').length + el.getElementsByTagName('svg').length + (/^(img|svg)$/i.test(el.localName) ? 1 : 0);
  return text + pics * 600;
}

/** The blocks of a long chapter that are not in the document yet. */
interface Pending {
  holder: HTMLElement;
  parent: Element;
  before: Node | null;
  blocks: Node[];
  weights: number[];
  next: number;
  timer: ReturnType<typeof setTimeout> | 0;
  /** Weight of the blocks in the document. */
  inserted: number;
}

export interface SliceHost {
  /** Blocks went into the document. */
  grown(): void;
  /** An idle-time step is done (the chapter may be complete now). */
  stepped(): void;
}

/** The slices of the open chapter: what is held back, and the steps that put it in. */
/** How long after a page turn the later steps wait, so that quick turns never meet one. */
export const TURN_QUIET_MS = 400;

export class ChapterSlicer {
  private pending: Pending | null = null;
  private sliced: Pending | null = null;
  private quietUntil = 0;
  private quietTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private host: SliceHost) {}

  /** Whether the current chapter is still arriving in slices. */
  get slicing() {
    return this.pending !== null;
  }

  /** The element whose children are the blocks of a long chapter sliced in this holder. */
  parentOf(holder: Element): Element | null {
    return this.sliced?.holder === holder ? this.sliced.parent : null;
  }

  /**
   * Takes the blocks of a long chapter that lie beyond the first slice out of its holder; the
   * text index was built over the whole chapter, so offsets stay those of the whole text. The
   * first slice reaches past the block that holds the target offset or element. `within`: the
   * element whose children are the blocks, where the caller knows it.
   */
  slice(holder: HTMLElement, idx: TextIndex, target: Target, within?: Element) {
    this.drop();
    this.sliced = null;
    if (target.kind === 'last' || target.kind === 'search') return;
    const parent = within ?? blockParent(holder);
    const end = holder.querySelector(':scope > .ov-end');
    const blocks: Node[] = [...parent.childNodes].filter((n) => n !== end);
    const weights = blocks.map(blockWeight);
    if (!isLong(weights)) return;
    const first = firstSliceEnd(weights, mustBlock(parent, blocks, targetNode(holder, idx, target)), OPEN_BUDGET);
    if (first >= blocks.length) return;
    for (let i = first; i < blocks.length; i++) parent.removeChild(blocks[i]);
    this.pending = { holder, parent, before: parent === holder ? end : null, blocks, weights, next: first, timer: 0, inserted: weights.slice(0, first).reduce((a, b) => a + b, 0) };
    this.sliced = this.pending;
    this.schedule();
  }

  /**
   * Before a paged relayout of a long chapter (new settings, new window size) the blocks past the
   * reading place are taken out again, so the shown page is laid out at once and the rest follows.
   */
  resliceAt(idx: TextIndex, anchor: number) {
    const p = this.sliced;
    if (!p || !p.holder.isConnected) return;
    const node = idx.position(Math.min(idx.length - 1, anchor))?.node ?? null;
    let n: Node | null = node;
    while (n && n.parentNode !== p.parent) n = n.parentNode;
    if (!n) return;
    const first = firstSliceEnd(p.weights, p.blocks.indexOf(n));
    const inserted = this.pending === p ? p.next : p.blocks.length;
    if (first >= inserted) return;
    for (let i = first; i < inserted; i++) {
      p.parent.removeChild(p.blocks[i]);
      p.inserted -= p.weights[i];
    }
    p.next = first;
    this.pending = p;
    this.schedule();
  }

  /** Puts the next slice in now (the reader caught up with it); answers whether one was held. */
  addSlice(): boolean {
    const p = this.pending;
    if (!p) return false;
    this.addBlocks(p, nextStepEnd(p.weights, p.next, SLICE_BUDGET));
    return true;
  }

  /** Puts the rest of a long chapter in at once (search, the chapter's end, read-aloud). */
  complete(): boolean {
    const p = this.pending;
    if (!p) return false;
    this.cancel(p);
    if (p.holder.isConnected) this.addBlocks(p, p.blocks.length);
    this.pending = null;
    return true;
  }

  drop() {
    if (this.pending) this.cancel(this.pending);
    this.pending = null;
  }

  /** The reader turned a page: a step laid out now would delay the next turn's frame. */
  hold() {
    this.quietUntil = performance.now() + TURN_QUIET_MS;
  }

  /** Milliseconds until the reader has paused long enough for a step. */
  quietLeft(): number {
    return Math.max(0, this.quietUntil - performance.now());
  }

  private schedule() {
    const p = this.pending;
    if (!p || p.timer) return;
    // Idle time after a frame, so that page turns and scrolling come first.
    const later = (fn: () => void) => (typeof requestIdleCallback === 'function'
      ? requestIdleCallback(fn, { timeout: 250 }) as unknown as ReturnType<typeof setTimeout>
      : setTimeout(fn, 0));
    p.timer = later(() => {
      p.timer = 0;
      if (this.pending !== p) return;
      if (!p.holder.isConnected) return this.drop();
      const wait = this.quietUntil - performance.now();
      if (wait > 0) {
        clearTimeout(this.quietTimer);
        this.quietTimer = setTimeout(() => {
          if (this.pending === p) this.schedule();
        }, wait);
        return;
      }
      this.addBlocks(p, nextStepEnd(p.weights, p.next, stepBudget(p.inserted)));
      this.host.stepped();
      this.schedule();
    });
  }

  private cancel(p: Pending) {
    clearTimeout(this.quietTimer);
    if (!p.timer) return;
    if (typeof cancelIdleCallback === 'function') cancelIdleCallback(p.timer as unknown as number);
    else clearTimeout(p.timer);
    p.timer = 0;
  }

  private addBlocks(p: Pending, upTo: number) {
    const frag = document.createDocumentFragment();
    for (let i = p.next; i < upTo; i++) {
      frag.appendChild(p.blocks[i]);
      p.inserted += p.weights[i];
    }
    p.parent.insertBefore(frag, p.before);
    p.next = upTo;
    if (p.next >= p.blocks.length) this.pending = null;
    this.host.grown();
  }
}

/** The node that holds a target's offset or element (none for the chapter's start). */
function targetNode(holder: HTMLElement, idx: TextIndex, target: Target): Node | null {
  if (target.kind === 'ratio' || target.kind === 'offset') {
    const off = target.kind === 'ratio' ? Math.floor(target.value * idx.length) : target.value;
    return off > 0 ? idx.position(Math.min(idx.length - 1, off))?.node ?? null : null;
  }
  return target.kind === 'anchor' && target.id ? findId(holder, target.id) : null;
}

/**
 * The block that holds a node (-1 for no node; the last block for a node outside them, such as
 * the end marker, which stands beside the blocks when they are the holder's own children).
 */
function mustBlock(parent: Element, blocks: Node[], node: Node | null): number {
  if (!node) return -1;
  let n: Node | null = node;
  while (n && n.parentNode !== parent) n = n.parentNode;
  const at = n ? blocks.indexOf(n) : -1;
  return at >= 0 ? at : blocks.length - 1;
}
