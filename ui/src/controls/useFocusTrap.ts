// Keeps the keyboard inside a modal: focus moves in when the trap starts, Tab and Shift+Tab cycle
// through what can be reached inside, and the focus goes back where it was when the trap ends.
import { useEffect, type RefObject } from 'react';

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([type="hidden"]):not([disabled])',
  'textarea:not([disabled])',
  'select:not([disabled])',
  'details > summary',
  '[tabindex]',
].join(', ');

/** Not rendered: hidden by style or attribute, or inside a closed disclosure outside its summary. */
function hiddenBetween(el: HTMLElement, root: HTMLElement): boolean {
  for (let node: HTMLElement | null = el; node && node !== root.parentElement; node = node.parentElement) {
    if (node.hidden) return true;
    const style = getComputedStyle(node);
    if (style.display === 'none' || style.visibility === 'hidden') return true;
    const parent: HTMLElement | null = node.parentElement;
    if (parent instanceof HTMLDetailsElement && !parent.open && node.tagName !== 'SUMMARY') return true;
  }
  return false;
}

function isVisible(el: HTMLElement, root: HTMLElement): boolean {
  const check = (el as HTMLElement & { checkVisibility?: (o?: object) => boolean }).checkVisibility;
  if (typeof check === 'function') return check.call(el, { visibilityProperty: true });
  return !hiddenBetween(el, root);
}

// A disclosure's summary is reached like a button, though not every engine gives it a tab index.
const reachable = (el: HTMLElement) =>
  el.tagName === 'SUMMARY' && !el.hasAttribute('tabindex') ? true : el.tabIndex >= 0;

/** The elements Tab reaches inside a container, in document order. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => reachable(el) && isVisible(el, root));
}

// Traps that are on now, the newest last: only the newest one answers Tab.
const active: HTMLElement[] = [];

export function useFocusTrap(ref: RefObject<HTMLElement | null>, on = true) {
  useEffect(() => {
    const root = ref.current;
    if (!on || !root) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    active.push(root);
    if (!root.contains(document.activeElement)) {
      const marked = root.querySelector<HTMLElement>('[autofocus], [data-autofocus]');
      const target = marked ?? focusableIn(root)[0] ?? root;
      if (target === root && !root.hasAttribute('tabindex')) root.tabIndex = -1;
      target.focus();
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || e.defaultPrevented || active[active.length - 1] !== root) return;
      e.preventDefault();
      const items = focusableIn(root);
      if (items.length === 0) {
        root.focus();
        return;
      }
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
      items[next].focus();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      const i = active.lastIndexOf(root);
      if (i >= 0) active.splice(i, 1);
      if (before && before.isConnected) before.focus();
    };
  }, [ref, on]);
}
