// Long chapters are shown in slices: the blocks up to the one that holds the reading position,
// plus a budget beyond it, go in at once so that the first page paints quickly; the remaining
// blocks follow in idle-time steps.

/** Weight of the first slice (about 30–60 KB of markup). */
export const SLICE_BUDGET = 24000;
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
