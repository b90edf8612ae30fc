// Clicks on a page's sides turn the page, but a double-click there selects a word: a click over
// a character waits for the double-click time before it turns, and a second click cancels it.
// A click over the margin turns at once, since no word can be meant.

/** Chromium's double-click time on Linux desktops is 400 ms; most second clicks come far sooner. */
export const DOUBLE_CLICK_MS = 320;

/** Whether the point lies on a character of the document's text. */
export function overText(doc: Document, x: number, y: number): boolean {
  const d = doc as Document & { caretPositionFromPoint?: (x: number, y: number) => { offsetNode: Node; offset: number } | null };
  let node: Node | null = null;
  let offset = 0;
  if (typeof d.caretPositionFromPoint === 'function') {
    const p = d.caretPositionFromPoint(x, y);
    if (p) ({ offsetNode: node, offset } = p);
  } else if (typeof doc.caretRangeFromPoint === 'function') {
    const r = doc.caretRangeFromPoint(x, y);
    if (r) ({ startContainer: node, startOffset: offset } = r);
  }
  if (!node || node.nodeType !== Node.TEXT_NODE) return false;
  const text = node as Text;
  const range = doc.createRange();
  // The caret stands before or after the character under the point.
  for (const at of [offset, offset - 1]) {
    if (at < 0 || at >= text.data.length || /\s/.test(text.data[at])) continue;
    range.setStart(text, at);
    range.setEnd(text, at + 1);
    for (const b of range.getClientRects()) {
      if (x >= b.left && x <= b.right && y >= b.top && y <= b.bottom) return true;
    }
  }
  return false;
}

const hasSelection = () => {
  const sel = window.getSelection();
  return !!sel && !sel.isCollapsed && sel.toString().trim() !== '';
};

/** The page turns of side clicks, held back while a double-click may follow. */
export class SideTaps {
  private timer: ReturnType<typeof setTimeout> | 0 = 0;
  private held: (() => void) | null = null;

  constructor(private delay = DOUBLE_CLICK_MS) {}

  /** A click on a side: `turn` runs now, later, or not at all when the click was half of a double-click. */
  tap(e: MouseEvent, turn: () => void) {
    if (e.detail > 1) return this.cancel();
    // Another single click (elsewhere, so not a double-click): the held turn is not to be lost.
    const held = this.held;
    this.cancel();
    held?.();
    if (!overText(document, e.clientX, e.clientY)) return turn();
    this.held = turn;
    this.timer = setTimeout(() => {
      this.timer = 0;
      this.held = null;
      if (!hasSelection()) turn();
    }, this.delay);
  }

  cancel() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = 0;
    this.held = null;
  }
}
