// Key combinations as comparable texts, and the bindings of the actions the frame handles.
import { uiSettings } from '../stores/settings';

export const DEFAULT_BINDINGS: Record<string, string[]> = {
  'app.boss': ['Ctrl+Shift+H'],
  'app.mini': ['Ctrl+M'],
  'app.incognito': ['Ctrl+Shift+N'],
  'app.addFiles': ['Ctrl+O'],
  'app.palette': ['Ctrl+K'],
  'app.search': ['Ctrl+F'],
  'app.settings': ['Ctrl+,'],
  'app.fullscreen': ['F11'],
};

const MODIFIERS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'OS']);

/** "Ctrl+Shift+H" for a key press, or null for a modifier alone. */
export function comboFromEvent(e: Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>) {
  if (MODIFIERS.has(e.key)) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (e.metaKey) parts.push('Meta');
  let key = e.key === ' ' ? 'Space' : e.key.length === 1 ? e.key.toUpperCase() : e.key;
  const code = e.code ?? '';
  if (/^Key[A-Z]$/.test(code)) key = code.slice(3);
  else if (/^Digit[0-9]$/.test(code)) key = code.slice(5);
  parts.push(key);
  return parts.join('+');
}

export function bindingsFor(id: string): string[] {
  const s = uiSettings();
  const custom = s.shortcuts?.[id];
  if (Array.isArray(custom)) return custom;
  if (id === 'app.boss' && s.bossKey) return [s.bossKey];
  return DEFAULT_BINDINGS[id] ?? [];
}

export function matchesShortcut(e: KeyboardEvent, id: string) {
  const combo = comboFromEvent(e);
  return combo !== null && bindingsFor(id).includes(combo);
}

const NON_TEXT_INPUTS = new Set(['checkbox', 'radio', 'range', 'button', 'submit', 'color']);

/** Whether keys pressed in `el` are typed text. */
export function isTypingTarget(el: EventTarget | null) {
  if (!(el instanceof HTMLElement)) return false;
  if (el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
  if (el.tagName === 'INPUT') return !NON_TEXT_INPUTS.has((el as HTMLInputElement).type);
  return el.isContentEditable === true;
}
