// Read-aloud reachable from outside the window: the tray menu's commands and the global
// shortcuts of the settings, passed to the reader that is reading aloud (if any).
import { useEffect } from 'react';
import { listen } from '../api/bridge';
import { useUiSettings } from '../stores/settings';
import { registerGlobalShortcut, unregisterGlobalShortcut } from './globalShortcuts';
import { controlActive } from './voices';

export const AUDIO_CONTROL_EVENT = 'audio://control';

export type RemoteAction = 'toggle' | 'next' | 'prev';
const ACTIONS: readonly RemoteAction[] = ['toggle', 'next', 'prev'];
/** What the tray menu may ask for. */
const TRAY_COMMANDS: ReadonlySet<unknown> = new Set(['toggle', 'next']);

interface Pass {
  cancelled: boolean;
  registered: string[];
}

// Every registration and unregistration runs on this one chain, so a pass starts only once the
// previous one has given its combinations back and no combination is ever held twice.
let chain: Promise<void> = Promise.resolve();

/** Registers the combinations one after another; a combination the shell refuses is skipped. */
function startPass(combos: readonly (readonly [RemoteAction, string])[]): Pass {
  const pass: Pass = { cancelled: false, registered: [] };
  chain = chain.then(async () => {
    for (const [action, combo] of combos) {
      if (pass.cancelled) return;
      try {
        const done = await registerGlobalShortcut(combo, (e) => {
          if (e.state === 'Pressed') controlActive(action);
        });
        if (done) pass.registered.push(combo);
      } catch {
        // held by another program, or not a combination the system knows
      }
    }
  });
  return pass;
}

function endPass(pass: Pass) {
  pass.cancelled = true;
  chain = chain.then(async () => {
    for (const combo of pass.registered.splice(0)) {
      try {
        await unregisterGlobalShortcut(combo);
      } catch {
        // already gone
      }
    }
  });
}

/** Resolves once every registration and unregistration asked for so far has finished. */
export const remoteKeysSettled = (): Promise<void> => chain;

export function AudioRemoteKeys() {
  const { enabled, toggle, next, prev } = useUiSettings().audio.shortcuts;
  const on = enabled !== false;

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen<unknown>(AUDIO_CONTROL_EVENT, ({ payload }) => {
      if (TRAY_COMMANDS.has(payload)) controlActive(payload as RemoteAction);
    }).then(
      (stop) => {
        if (gone) stop();
        else unlisten = stop;
      },
      () => {},
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  useEffect(() => {
    if (!on) return;
    const byAction: Record<RemoteAction, unknown> = { toggle, next, prev };
    const combos = ACTIONS.flatMap((a) => {
      const combo = byAction[a];
      return typeof combo === 'string' && combo.trim() !== '' ? [[a, combo] as const] : [];
    });
    const pass = startPass(combos);
    return () => endPass(pass);
  }, [on, toggle, next, prev]);

  return null;
}

export default AudioRemoteKeys;
