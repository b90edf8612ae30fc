// The keyboard-shortcut table: every rebindable action with its scope and default keys, key
// presses as comparable combination texts, and the user's custom bindings with their checks.
import { setUiSettingsKey, uiSettings } from '../stores/settings';

export type ShortcutScope = 'global' | 'library' | 'reader' | 'comic';

export interface ShortcutAction {
  id: string;
  scope: ShortcutScope;
  label: string;
  defaults: string[];
}

export const SHORTCUT_ACTIONS: readonly ShortcutAction[] = [
  { id: 'app.boss', scope: 'global', label: 'shortcut.boss', defaults: ['Ctrl+Shift+H'] },
  { id: 'app.mini', scope: 'global', label: 'shortcut.mini', defaults: ['Ctrl+M'] },
  { id: 'app.incognito', scope: 'library', label: 'shortcut.incognito', defaults: ['Ctrl+Shift+N'] },
  { id: 'app.addFiles', scope: 'global', label: 'shortcut.addFiles', defaults: ['Ctrl+O'] },
  { id: 'app.palette', scope: 'library', label: 'shortcut.palette', defaults: ['Ctrl+K'] },
  { id: 'app.search', scope: 'library', label: 'shortcut.search', defaults: ['Ctrl+F'] },
  { id: 'app.settings', scope: 'library', label: 'shortcut.settings', defaults: ['Ctrl+,'] },
  { id: 'app.fullscreen', scope: 'library', label: 'shortcut.fullscreen', defaults: ['F11'] },
  { id: 'reader.next', scope: 'reader', label: 'shortcut.nextPageExtra', defaults: [] },
  { id: 'reader.prev', scope: 'reader', label: 'shortcut.prevPageExtra', defaults: [] },
  { id: 'reader.toc', scope: 'reader', label: 'shortcut.toc', defaults: ['T'] },
  { id: 'reader.search', scope: 'reader', label: 'shortcut.searchBook', defaults: ['Ctrl+F'] },
  { id: 'reader.bookmark', scope: 'reader', label: 'shortcut.bookmark', defaults: ['Ctrl+B'] },
  { id: 'reader.tts', scope: 'reader', label: 'shortcut.tts', defaults: ['Ctrl+Space'] },
  { id: 'reader.fontUp', scope: 'reader', label: 'shortcut.fontUp', defaults: ['=', 'Shift++', '+'] },
  { id: 'reader.fontDown', scope: 'reader', label: 'shortcut.fontDown', defaults: ['-'] },
  { id: 'reader.fullscreen', scope: 'reader', label: 'shortcut.fullscreen', defaults: ['F11'] },
  { id: 'comic.spread', scope: 'comic', label: 'shortcut.comicSpread', defaults: ['D'] },
  { id: 'comic.direction', scope: 'comic', label: 'shortcut.comicDirection', defaults: ['R'] },
  { id: 'comic.fit', scope: 'comic', label: 'shortcut.comicFit', defaults: ['F'] },
  { id: 'comic.panels', scope: 'comic', label: 'shortcut.comicPanels', defaults: ['P'] },
  { id: 'comic.crop', scope: 'comic', label: 'shortcut.comicCrop', defaults: ['C'] },
  { id: 'comic.goto', scope: 'comic', label: 'shortcut.comicGoto', defaults: ['G'] },
  { id: 'comic.offset', scope: 'comic', label: 'shortcut.comicOffset', defaults: ['O'] },
];

export const SHORTCUT_SCOPES: readonly ShortcutScope[] = ['global', 'library', 'reader', 'comic'];

export const DEFAULT_BINDINGS: Record<string, string[]> = Object.fromEntries(
  SHORTCUT_ACTIONS.map((a) => [a.id, a.defaults]),
);

const BOSS = 'app.boss';
const BOSS_DEFAULT = DEFAULT_BINDINGS[BOSS][0];

/** The reader's built-in navigation; never assignable. */
export const RESERVED_COMBOS: ReadonlySet<string> = new Set([
  'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Space', 'Shift+Space',
  'Home', 'End', 'Escape', 'Tab', 'Shift+Tab', 'Enter',
]);

/** The fixed keys the editor shows beside the table. */
export const BUILTIN_KEYS: readonly { label: string; keys: string[] }[] = [
  { label: 'shortcut.next', keys: ['→', 'Space', 'PgDn'] },
  { label: 'shortcut.prev', keys: ['←', 'Shift+Space', 'PgUp'] },
  { label: 'shortcut.firstLast', keys: ['Home', 'End'] },
  { label: 'shortcut.close', keys: ['Esc'] },
];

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

export const shortcutAction = (id: string) => SHORTCUT_ACTIONS.find((a) => a.id === id);

export function bindingsFor(id: string): string[] {
  const s = uiSettings();
  const custom = s.shortcuts?.[id];
  if (Array.isArray(custom)) return custom;
  if (id === BOSS && s.bossKey) return [s.bossKey];
  return DEFAULT_BINDINGS[id] ?? [];
}

export function matchesShortcut(e: KeyboardEvent, id: string) {
  const combo = comboFromEvent(e);
  return combo !== null && bindingsFor(id).includes(combo);
}

export function isCustomShortcut(id: string) {
  return Array.isArray(uiSettings().shortcuts?.[id]);
}

/** Replaces an action's keys; null goes back to its defaults. The boss key's first key follows. */
export function setShortcut(id: string, combos: string[] | null) {
  const next = { ...(uiSettings().shortcuts ?? {}) };
  if (combos === null) delete next[id];
  else next[id] = [...combos];
  setUiSettingsKey('shortcuts', next);
  if (id === BOSS) setUiSettingsKey('bossKey', combos === null ? BOSS_DEFAULT : combos[0] ?? '');
}

export function resetAllShortcuts() {
  setUiSettingsKey('shortcuts', {});
  setUiSettingsKey('bossKey', BOSS_DEFAULT);
}

function scopesClash(a: ShortcutScope, b: ShortcutScope) {
  if (a === b || a === 'global' || b === 'global') return true;
  return (a === 'reader' && b === 'comic') || (a === 'comic' && b === 'reader');
}

/** The other actions, in table order, that `combo` would clash with if given to `id`. */
export function shortcutConflicts(id: string, combo: string): ShortcutAction[] {
  const own = shortcutAction(id);
  if (!own) return [];
  return SHORTCUT_ACTIONS.filter((a) => a.id !== id && scopesClash(own.scope, a.scope) && bindingsFor(a.id).includes(combo));
}

/** The parts of a combination to draw as key caps ("Shift++" is Shift and +). */
export function comboParts(combo: string): string[] {
  if (combo === '+') return ['+'];
  if (combo.endsWith('++')) {
    const head = combo.slice(0, -2);
    return head === '' ? ['+'] : [...head.split('+'), '+'];
  }
  return combo.split('+');
}

export type CaptureOutcome =
  | { kind: 'cancel' }
  | { kind: 'ignore' }
  | { kind: 'cleared' }
  | { kind: 'reserved'; combo: string }
  | { kind: 'conflict'; combo: string; with: ShortcutAction }
  | { kind: 'added'; combo: string };

/** One key press while the editor captures keys for `id`; applies the change it makes. */
export function captureKey(id: string, e: Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>): CaptureOutcome {
  if (e.key === 'Escape') return { kind: 'cancel' };
  if ((e.key === 'Backspace' || e.key === 'Delete') && !e.ctrlKey && !e.altKey && !e.shiftKey) {
    setShortcut(id, []);
    return { kind: 'cleared' };
  }
  const combo = comboFromEvent(e);
  if (combo === null) return { kind: 'ignore' };
  if (RESERVED_COMBOS.has(combo)) return { kind: 'reserved', combo };
  const clash = shortcutConflicts(id, combo)[0];
  if (clash) return { kind: 'conflict', combo, with: clash };
  const list = bindingsFor(id);
  if (!list.includes(combo)) setShortcut(id, [...list, combo]);
  return { kind: 'added', combo };
}

const NON_TEXT_INPUTS = new Set(['checkbox', 'radio', 'range', 'button', 'submit', 'color']);

/** Whether keys pressed in `el` are typed text. */
export function isTypingTarget(el: EventTarget | null) {
  if (!(el instanceof HTMLElement)) return false;
  if (el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
  if (el.tagName === 'INPUT') return !NON_TEXT_INPUTS.has((el as HTMLInputElement).type);
  return el.isContentEditable === true;
}
