// The open popovers and modals, innermost last. One window listener serves them all, so that
// Escape closes only the innermost one and goes no further.

interface Float {
  el: () => HTMLElement | null;
  close: () => void;
}

const open: Float[] = [];

function onKey(e: KeyboardEvent) {
  if (e.key !== 'Escape' || open.length === 0) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  open[open.length - 1].close();
}

/** Adds a float on top; answers the function that takes it off. */
export function pushFloat(f: Float): () => void {
  if (open.length === 0) window.addEventListener('keydown', onKey, true);
  open.push(f);
  return () => {
    const i = open.indexOf(f);
    if (i >= 0) open.splice(i, 1);
    if (open.length === 0) window.removeEventListener('keydown', onKey, true);
  };
}

/** Whether the node lies inside this float or one opened after it. */
export function insideFloatOrLater(f: { el: () => HTMLElement | null }, node: Node | null): boolean {
  const i = open.findIndex((x) => x.el === f.el);
  for (let k = Math.max(0, i); k < open.length; k++) {
    const el = open[k].el();
    if (el && node && el.contains(node)) return true;
  }
  return false;
}

const TAB_ITEMS = 'a[href], button, input, textarea, select, [tabindex]';

/** Keeps Tab and Shift+Tab cycling inside the box. */
export function trapTab(box: HTMLElement, e: KeyboardEvent | React.KeyboardEvent) {
  const items = [...box.querySelectorAll<HTMLElement>(TAB_ITEMS)].filter(
    (x) => !x.hasAttribute('disabled') && x.getAttribute('tabindex') !== '-1',
  );
  e.preventDefault();
  if (items.length === 0) return box.focus();
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
  items[next].focus();
}
