// System-wide key combinations through the desktop shell, which reports each press as the event
// "global-shortcut://pressed" naming the combination as it was registered. The browser bridge has
// no such thing, so there registering does nothing and answers false.
import { bridgeKind, invoke, listen, type Unlisten } from '../api/bridge';

export type ShortcutState = 'Pressed' | 'Released';

export interface ShortcutEvent {
  shortcut: string;
  state: ShortcutState;
}

export type ShortcutHandler = (e: ShortcutEvent) => void;

export const SHORTCUT_PRESSED_EVENT = 'global-shortcut://pressed';

const handlers = new Map<string, ShortcutHandler>();
let listening: Promise<Unlisten> | null = null;

const isShortcutEvent = (v: unknown): v is ShortcutEvent =>
  typeof v === 'object' && v !== null && typeof (v as ShortcutEvent).shortcut === 'string';

function ensureListening() {
  listening ??= listen<unknown>(SHORTCUT_PRESSED_EVENT, ({ payload }) => {
    if (!isShortcutEvent(payload)) return;
    handlers.get(payload.shortcut)?.({ shortcut: payload.shortcut, state: payload.state === 'Released' ? 'Released' : 'Pressed' });
  }).catch((e) => {
    listening = null;
    throw e;
  });
  return listening;
}

/** Whether this shell can register global shortcuts at all. */
export const globalShortcutsAvailable = (): boolean => bridgeKind() === 'desktop';

/**
 * Registers `shortcut` ("Ctrl+Alt+Space") for the whole system; `handler` gets its presses.
 * Answers false where the shell has no global shortcuts; rejects when the shell refuses it (for
 * example because another program holds the combination).
 */
export async function registerGlobalShortcut(shortcut: string, handler: ShortcutHandler): Promise<boolean> {
  if (!globalShortcutsAvailable()) return false;
  await ensureListening();
  handlers.set(shortcut, handler);
  try {
    await invoke('plugin:global-shortcut|register', { shortcuts: [shortcut] });
  } catch (e) {
    if (handlers.get(shortcut) === handler) handlers.delete(shortcut);
    throw e;
  }
  return true;
}

/** Gives `shortcut` back to the system; rejects when the shell fails to. */
export async function unregisterGlobalShortcut(shortcut: string): Promise<void> {
  if (!globalShortcutsAvailable()) return;
  handlers.delete(shortcut);
  await invoke('plugin:global-shortcut|unregister', { shortcuts: [shortcut] });
}

/** Test hook: forgets every handler and the event subscription. */
export function resetGlobalShortcutsForTests() {
  handlers.clear();
  listening = null;
}
