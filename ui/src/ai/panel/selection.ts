// The latest text selection in the reader, for the panel's explain tab, and an action asked for
// from elsewhere (the window event "orvel:ai") that the panel runs when it shows.
import { createStore } from '../../stores/store';
import type { PassageAction } from './state';

export const AI_EVENT = 'orvel:ai';
export const MAX_SELECTION = 4000;
const CONTEXT_SIDE = 600;
const CONTEXT_BLOCK = 1600;

export interface AiSelection {
  text: string;
  context: string;
  at: number;
}

export interface PendingAction {
  action: PassageAction | null;
}

export const selectionStore = createStore<AiSelection | null>(null);
export const pendingStore = createStore<PendingAction | null>(null);

export const collapse = (s: string) => s.replace(/\s+/g, ' ').trim();
const isAction = (v: unknown): v is PassageAction => v === 'explain' || v === 'translate' || v === 'define';

/** Keeps a selected text of 1 to 4000 characters; answers whether it was kept. */
export function keepSelection(raw: string, context: string, now = Date.now()): boolean {
  const text = collapse(raw);
  const length = [...text].length;
  if (length < 1 || length > MAX_SELECTION) return false;
  selectionStore.set({ text, context, at: now });
  return true;
}

/** The detail of an "orvel:ai" event: answers whether the panel should open. */
export function acceptAiEvent(detail: unknown): boolean {
  if (typeof detail !== 'object' || detail === null) return false;
  const d = detail as Record<string, unknown>;
  if (typeof d.text !== 'string' || d.text.trim() === '') return false;
  selectionStore.set({ text: d.text, context: typeof d.context === 'string' ? d.context : '', at: Date.now() });
  pendingStore.set({ action: isAction(d.action) ? d.action : null });
  return true;
}

/** The pending action, once. */
export function takePending(): PendingAction | null {
  const p = pendingStore.get();
  if (p) pendingStore.set(null);
  return p;
}

const head = (s: string, n: number) => [...s].slice(0, n).join('');
const tail = (s: string, n: number) => {
  const cs = [...s];
  return cs.slice(Math.max(0, cs.length - n)).join('');
};

/** The block around a node: its nearest enclosing element that is not laid out inline. */
export function blockAround(node: Node, view: Window = window): Element | null {
  let el: Element | null = node.nodeType === Node.ELEMENT_NODE ? (node as Element) : node.parentElement;
  while (el) {
    if (!view.getComputedStyle(el).display.startsWith('inline')) return el;
    el = el.parentElement;
  }
  return null;
}

/** The selection's surroundings: the end of the block before, the block, the start of the block after. */
export function contextOf(block: Element | null): string {
  if (!block) return '';
  const parts: string[] = [];
  const before = block.previousElementSibling?.textContent ?? '';
  if (before) parts.push(tail(before, CONTEXT_SIDE));
  parts.push(head(block.textContent ?? '', CONTEXT_BLOCK));
  const after = block.nextElementSibling?.textContent ?? '';
  if (after) parts.push(head(after, CONTEXT_SIDE));
  return parts.join('\n');
}
