// Where the characters of a laid-out chapter lie on screen, found through their text index.
import type { TextIndex } from './textindex';

/** The box of one character (null when it has none, as collapsed white space has not). */
export function charRect(idx: TextIndex, offset: number): DOMRect | null {
  const a = idx.position(offset);
  if (!a || a.offset >= a.node.data.length) return null;
  const r = document.createRange();
  r.setStart(a.node, a.offset);
  r.setEnd(a.node, a.offset + 1);
  const rects = r.getClientRects();
  return rects.length > 0 ? rects[0] : null;
}

/**
 * The first character whose box passes the test (the text length when none does); the test must
 * pass for every box after one that passes, as "on this page or later" does.
 */
export function firstOffset(idx: TextIndex, test: (r: DOMRect) => boolean, from = 0): number {
  let lo = firstNode(idx, test, from);
  // A node of collapsed white space answered for the next node that has boxes: the character
  // is in that one, not at the white space before it.
  for (const stop = Math.min(idx.nodes.length, lo + 64); lo < stop && !lastBox(idx.nodes[lo]); ) lo++;
  if (lo >= idx.nodes.length) return idx.length;
  const node = idx.nodes[lo];
  let a = 0;
  let b = node.data.length - 1;
  const passes = (k: number) => {
    for (let j = k; j < node.data.length; j++) {
      const r = charRect(idx, idx.starts[lo] + j);
      if (r) return test(r);
    }
    return true;
  };
  while (a < b) {
    const mid = (a + b) >> 1;
    if (passes(mid)) b = mid;
    else a = mid + 1;
  }
  return idx.starts[lo] + a;
}

function lastBox(node: Text): DOMRect | null {
  const range = document.createRange();
  range.selectNodeContents(node);
  const rects = range.getClientRects();
  return rects.length > 0 ? rects[rects.length - 1] : null;
}

/** The first text node from `from` on whose last box passes the test. */
function firstNode(idx: TextIndex, test: (r: DOMRect) => boolean, from: number): number {
  const n = idx.nodes.length;
  // Collapsed white space between blocks has no box: such a node answers as the next node
  // that has one, so the search stays monotonic.
  const nodePasses = (i: number) => {
    for (let j = i; j < n && j < i + 64; j++) {
      const box = lastBox(idx.nodes[j]);
      if (box) return test(box);
    }
    return true;
  };
  let lo = from;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (nodePasses(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}
