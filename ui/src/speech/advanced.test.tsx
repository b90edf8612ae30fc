// The advanced read-aloud section: the shortcut field, the pronunciation editor, the dialogue
// and shortcut switches, and the remote keys' registration chain with the shell and the tray.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

type Listener = (e: { event: string; payload: unknown }) => void;
const invoke = vi.fn();
const listeners = new Map<string, Set<Listener>>();
let kind: 'desktop' | 'browser' = 'desktop';
vi.mock('../api/bridge', async (orig) => ({
  ...(await orig<typeof import('../api/bridge')>()),
  invoke: (...a: unknown[]) => invoke(...a),
  bridgeKind: () => kind,
  listen: async (event: string, handler: Listener) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)!.add(handler);
    return () => listeners.get(event)?.delete(handler);
  },
}));

const { setUiLanguage } = await import('../i18n');
const { resetUiSettingsForTests, uiSettings, updateUiSettings } = await import('../stores/settings');
const { AudioAdvancedSection } = await import('./AudioAdvancedSection');
const { PronunciationEditor, validateRule, newRuleId } = await import('./PronunciationEditor');
const { ShortcutInput, acceptedCombo } = await import('./ShortcutInput');
const { AudioRemoteKeys, remoteKeysSettled } = await import('./AudioRemoteKeys');
const { resetGlobalShortcutsForTests } = await import('./globalShortcuts');
const { setActiveController } = await import('./voices');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLDivElement;
const flush = async () => {
  for (let i = 0; i < 8; i++) await act(async () => { await Promise.resolve(); });
};
async function mount(node: React.ReactNode) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(node));
  await flush();
}
const emit = (event: string, payload: unknown) => act(() => {
  for (const h of listeners.get(event) ?? []) h({ event, payload });
});

beforeAll(async () => {
  await setUiLanguage('en');
});
beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
  listeners.clear();
  kind = 'desktop';
  resetUiSettingsForTests();
  resetGlobalShortcutsForTests();
  setActiveController(null);
});
// A test's slow shell answers whatever is still open once the test is over.
let releaseShell: (() => Promise<void>) | null = null;
afterEach(async () => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
  await releaseShell?.();
  releaseShell = null;
  await remoteKeysSettled();
});

const press = (el: Element, init: KeyboardEventInit) => {
  const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  act(() => {
    el.dispatchEvent(e);
  });
  return e;
};

describe('the shortcut field', () => {
  const cases: { name: string; keys: KeyboardEventInit; stored: string | null }[] = [
    { name: 'Shift+A is ignored', keys: { key: 'A', code: 'KeyA', shiftKey: true }, stored: null },
    { name: 'a plain key is ignored', keys: { key: 'p', code: 'KeyP' }, stored: null },
    { name: 'Ctrl alone forms nothing', keys: { key: 'Control', code: 'ControlLeft', ctrlKey: true }, stored: null },
    { name: 'Ctrl+Shift+P', keys: { key: 'P', code: 'KeyP', ctrlKey: true, shiftKey: true }, stored: 'Ctrl+Shift+P' },
    { name: 'Alt+5', keys: { key: '5', code: 'Digit5', altKey: true }, stored: 'Alt+5' },
    { name: 'Meta+F8', keys: { key: 'F8', code: 'F8', metaKey: true }, stored: 'Meta+F8' },
    { name: 'Ctrl+Alt+Right', keys: { key: 'ArrowRight', code: 'ArrowRight', ctrlKey: true, altKey: true }, stored: 'Ctrl+Alt+ArrowRight' },
    { name: 'Escape leaves the old combination', keys: { key: 'Escape', code: 'Escape' }, stored: null },
  ];

  it.each(cases)('$name', async ({ keys, stored }) => {
    const onChange = vi.fn();
    const outside = vi.fn();
    window.addEventListener('keydown', outside);
    await mount(<ShortcutInput value="Ctrl+Alt+Space" label="Play / pause" onChange={onChange} />);
    const input = host.querySelector('input')!;
    expect(input.value).toBe('Ctrl+Alt+Space');
    act(() => input.focus());
    expect(input.value).toBe('Press a key combination…');

    const e = press(input, keys);
    // The press is the field's own: no default action, and nothing further up sees it.
    expect(e.defaultPrevented).toBe(true);
    expect(outside).not.toHaveBeenCalled();
    window.removeEventListener('keydown', outside);

    expect(onChange.mock.calls).toEqual(stored === null ? [] : [[stored]]);
    const leaves = stored !== null || keys.key === 'Escape';
    expect(document.activeElement === input).toBe(!leaves);
    expect(input.value).toBe(leaves ? 'Ctrl+Alt+Space' : 'Press a key combination…');
  });

  it('takes only combinations with Ctrl, Alt or Meta', () => {
    expect(acceptedCombo({ key: 'Space', code: 'Space', ctrlKey: false, altKey: false, shiftKey: true, metaKey: false })).toBeNull();
    expect(acceptedCombo({ key: ' ', code: 'Space', ctrlKey: true, altKey: true, shiftKey: false, metaKey: false })).toBe('Ctrl+Alt+Space');
  });
});

describe('the pronunciation editor', () => {
  const rules = () => uiSettings().audio.pronunciations as Record<string, unknown>[];
  const field = (name: string, index = -1) => [...host.querySelectorAll<HTMLInputElement>(`input[aria-label="${name}"]`)].at(index)!;
  const addButton = () => [...host.querySelectorAll('button')].find((b) => b.textContent === 'Add')!;
  const type = (input: HTMLInputElement, value: string) => act(() => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    set.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  const regexBox = () => host.querySelector<HTMLInputElement>('.aa-pron-add input[type=checkbox]')!;

  it('checks a rule before it is added', () => {
    const table: [string, string, boolean, { invalidPattern: boolean; ok: boolean }][] = [
      ['Dr.', 'Doctor', false, { invalidPattern: false, ok: true }],
      ['(', 'x', true, { invalidPattern: true, ok: false }],
      ['(', 'x', false, { invalidPattern: false, ok: true }],
      ['(\\d+)kg', '$1 kilograms', true, { invalidPattern: false, ok: true }],
      ['  ', 'x', false, { invalidPattern: false, ok: false }],
      ['a', ' ', true, { invalidPattern: false, ok: false }],
      // Tested as typed: the spaces around a valid pattern do not make it invalid.
      [' [a-z] ', 'x', true, { invalidPattern: false, ok: true }],
    ];
    for (const [from, to, regex, want] of table) expect(validateRule(from, to, regex), `${from} → ${to}`).toEqual(want);
    expect(newRuleId(36 ** 3)).toBe('p1000');
  });

  it('shows the empty text, refuses "(" as a regex and adds trimmed rules at the end', async () => {
    await mount(<PronunciationEditor />);
    expect(host.textContent).toContain('No pronunciations added yet.');
    expect(addButton().disabled).toBe(true);

    type(field('Original text'), '(');
    type(field('Read as'), 'paren');
    act(() => regexBox().click());
    expect(addButton().disabled).toBe(true);
    expect(field('Original text').getAttribute('aria-invalid')).toBe('true');
    expect(host.querySelector('[role=alert]')?.textContent).toBe('This regular expression isn’t valid.');

    act(() => regexBox().click());
    expect(addButton().disabled).toBe(false);
    expect(host.querySelector('[role=alert]')).toBeNull();
    act(() => addButton().click());
    expect(rules()).toEqual([{ id: expect.stringMatching(/^p[0-9a-z]+$/), from: '(', to: 'paren', regex: false, enabled: true }]);

    type(field('Original text'), '  Dr. ');
    type(field('Read as'), ' Doctor  ');
    act(() => regexBox().click());
    // Enter in a field adds as the button does.
    act(() => host.querySelector('form')!.requestSubmit());
    expect(rules().map((r) => [r.from, r.to, r.regex, r.enabled])).toEqual([['(', 'paren', false, true], ['Dr.', 'Doctor', true, true]]);
    expect(field('Original text').value).toBe('');
    expect(field('Read as').value).toBe('');
    expect(regexBox().checked).toBe(true);
    expect(document.activeElement).toBe(field('Original text'));
  });

  it('edits, switches and deletes rules in place, keeping what it cannot show', async () => {
    updateUiSettings({ audio: { pronunciations: [
      { id: 'p1', from: 'Mr.', to: 'Mister', regex: false, enabled: true },
      'junk',
      { id: 'p2', from: '\\bkm\\b', to: 'kilometres', regex: true, enabled: false },
    ] } });
    await mount(<PronunciationEditor />);
    const items = [...host.querySelectorAll('.aa-pron-rule')];
    expect(items.map((li) => li.querySelector('.aa-tag')?.textContent ?? null)).toEqual([null, 'Regex']);

    // Written at once, as typed, even when the pattern no longer compiles.
    type(field('Original text', 1), '(km');
    expect(rules()[2]).toEqual({ id: 'p2', from: '(km', to: 'kilometres', regex: true, enabled: false });
    act(() => items[1].querySelector<HTMLButtonElement>('[role=switch]')!.click());
    expect(rules()[2].enabled).toBe(true);
    act(() => items[0].querySelector<HTMLButtonElement>('[aria-label=Delete]')!.click());
    expect(uiSettings().audio.pronunciations).toEqual(['junk', { id: 'p2', from: '(km', to: 'kilometres', regex: true, enabled: true }]);
  });
});

describe('the advanced section', () => {
  it('shows the dialogue pitch only while the dialogue voice is on, from 0.70× to 1.50× in steps of 0.05', async () => {
    await mount(<AudioAdvancedSection />);
    const dialogue = host.querySelector<HTMLButtonElement>('[aria-label="Use a different voice for dialogue"]')!;
    expect(host.querySelector('input[type=range]')).toBeNull();
    act(() => dialogue.click());
    expect(uiSettings().audio.dialogue).toMatchObject({ enabled: true, pitch: 1.15, neuralSid: 1 });
    const slider = host.querySelector<HTMLInputElement>('input[type=range]')!;
    expect([slider.min, slider.max, slider.step]).toEqual(['0.7', '1.5', '0.05']);
    expect(host.querySelector('.slider output')!.textContent).toBe('1.15×');
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(slider, '0.7');
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(uiSettings().audio.dialogue.pitch).toBe(0.7);
    expect(host.querySelector('.slider output')!.textContent).toBe('0.70×');
  });

  it('writes the switches and the shortcuts, and hides the fields while shortcuts are off', async () => {
    await mount(<AudioAdvancedSection />);
    const sw = (label: string) => host.querySelector<HTMLButtonElement>(`[role=switch][aria-label="${label}"]`)!;
    act(() => sw('Keep listening when the window is closed').click());
    act(() => sw('Pause when headphones are unplugged').click());
    expect([uiSettings().audio.backgroundPlayback, uiSettings().audio.pauseOnDeviceChange]).toEqual([false, false]);

    const next = host.querySelector<HTMLInputElement>('input[aria-label="Next sentence"]')!;
    expect(next.value).toBe('Ctrl+Alt+Right');
    act(() => next.focus());
    press(next, { key: 'N', code: 'KeyN', ctrlKey: true, shiftKey: true });
    expect(uiSettings().audio.shortcuts).toEqual({ enabled: true, toggle: 'Ctrl+Alt+Space', next: 'Ctrl+Shift+N', prev: 'Ctrl+Alt+Left' });

    act(() => sw('Global shortcuts').click());
    expect(uiSettings().audio.shortcuts.enabled).toBe(false);
    expect(host.querySelectorAll('.aa-shortcut')).toHaveLength(0);
  });
});

describe('the remote keys', () => {
  const registerCalls = () => invoke.mock.calls.filter((c) => c[0] === 'plugin:global-shortcut|register').map((c) => c[1].shortcuts[0]);
  const unregisterCalls = () => invoke.mock.calls.filter((c) => c[0] === 'plugin:global-shortcut|unregister').map((c) => c[1].shortcuts[0]);
  const ops = () => invoke.mock.calls.filter((c) => String(c[0]).startsWith('plugin:global-shortcut|'))
    .map((c) => `${String(c[0]).endsWith('|register') ? '+' : '-'}${c[1].shortcuts[0]}`);

  /** A shell whose calls stay open until released, recording how many were open at once. */
  function slowShell(refuse: string[] = []) {
    const held = new Set<string>();
    const open: (() => void)[] = [];
    const state = { most: 0, doubled: [] as string[] };
    invoke.mockImplementation((name: string, args: { shortcuts: string[] }) => {
      if (!name.startsWith('plugin:global-shortcut|')) return Promise.resolve(null);
      const combo = args.shortcuts[0];
      return new Promise<null>((resolve, reject) => {
        open.push(() => {
          if (name.endsWith('|register')) {
            if (refuse.includes(combo)) return reject('the shortcut is held by another program');
            if (held.has(combo)) state.doubled.push(combo);
            held.add(combo);
          } else held.delete(combo);
          resolve(null);
        });
        state.most = Math.max(state.most, open.length);
      });
    });
    const release = async () => {
      for (let idle = 0, i = 0; idle < 3 && i < 100; i++) {
        await flush();
        if (open.length === 0) idle++;
        else {
          idle = 0;
          open.shift()!();
        }
      }
    };
    releaseShell = release;
    return { held, state, release };
  }

  const engine = () => ({ toggle: vi.fn(), nextSentence: vi.fn(), prevSentence: vi.fn(), stop: vi.fn() });

  it('registers the three combinations one at a time and drops all three when switched off', async () => {
    const shell = slowShell();
    await mount(<AudioRemoteKeys />);
    await shell.release();
    expect(registerCalls()).toEqual(['Ctrl+Alt+Space', 'Ctrl+Alt+Right', 'Ctrl+Alt+Left']);
    expect(shell.state.most).toBe(1);

    act(() => updateUiSettings({ audio: { shortcuts: { enabled: false } } }));
    await shell.release();
    expect(unregisterCalls()).toEqual(['Ctrl+Alt+Space', 'Ctrl+Alt+Right', 'Ctrl+Alt+Left']);
    expect([...shell.held]).toEqual([]);

    act(() => updateUiSettings({ audio: { shortcuts: { enabled: true } } }));
    await shell.release();
    expect([...shell.held].sort()).toEqual(['Ctrl+Alt+Left', 'Ctrl+Alt+Right', 'Ctrl+Alt+Space']);
  });

  it('changing one combination gives all three back before registering the current ones', async () => {
    const shell = slowShell();
    await mount(<AudioRemoteKeys />);
    await shell.release();
    invoke.mockClear();
    act(() => updateUiSettings({ audio: { shortcuts: { next: 'Ctrl+Shift+N' } } }));
    await shell.release();
    expect(ops()).toEqual(['-Ctrl+Alt+Space', '-Ctrl+Alt+Right', '-Ctrl+Alt+Left', '+Ctrl+Alt+Space', '+Ctrl+Shift+N', '+Ctrl+Alt+Left']);
    expect([...shell.held].sort()).toEqual(['Ctrl+Alt+Left', 'Ctrl+Alt+Space', 'Ctrl+Shift+N']);
  });

  it('never holds a combination twice when the settings change while a pass is still registering', async () => {
    const shell = slowShell(['Ctrl+Alt+Right']);
    await mount(<AudioRemoteKeys />);
    // One registration is open; the switch flips off and on before it answers.
    act(() => updateUiSettings({ audio: { shortcuts: { enabled: false } } }));
    act(() => updateUiSettings({ audio: { shortcuts: { enabled: true, prev: '' } } }));
    await shell.release();
    expect(shell.state.most).toBe(1);
    expect(shell.state.doubled).toEqual([]);
    // The cancelled pass stopped after its first combination and gave it back; the refused one
    // was skipped and never given back; the empty one was never asked for.
    expect(ops()).toEqual(['+Ctrl+Alt+Space', '-Ctrl+Alt+Space', '+Ctrl+Alt+Space', '+Ctrl+Alt+Right']);
    expect([...shell.held]).toEqual(['Ctrl+Alt+Space']);

    act(() => root!.unmount());
    root = null;
    await shell.release();
    expect([...shell.held]).toEqual([]);
  });

  it('passes presses to the reader reading aloud, and the tray’s toggle and next', async () => {
    await mount(<AudioRemoteKeys />);
    await remoteKeysSettled();
    const pressed = (shortcut: string, state = 'Pressed') => emit('global-shortcut://pressed', { shortcut, state });

    // No book is being read aloud: nothing happens.
    pressed('Ctrl+Alt+Space');
    emit('audio://control', 'toggle');

    const e = engine();
    const provider = { begin: vi.fn(), advance: vi.fn(), show: vi.fn(), clear: vi.fn() };
    setActiveController({ engine: e, provider: () => provider, title: 'Walden' });
    pressed('Ctrl+Alt+Space');
    pressed('Ctrl+Alt+Right');
    pressed('Ctrl+Alt+Left');
    pressed('Ctrl+Alt+Left', 'Released');
    pressed('Ctrl+Q');
    emit('audio://control', 'toggle');
    emit('audio://control', 'next');
    for (const other of ['prev', 'stop', 'quit', 42]) emit('audio://control', other);
    expect(e.toggle.mock.calls).toEqual([[provider], [provider]]);
    expect(e.nextSentence).toHaveBeenCalledTimes(2);
    expect(e.prevSentence).toHaveBeenCalledTimes(1);
    expect(e.stop).not.toHaveBeenCalled();
  });

  it('asks nothing of a shell without global shortcuts', async () => {
    kind = 'browser';
    await mount(<AudioRemoteKeys />);
    await remoteKeysSettled();
    act(() => updateUiSettings({ audio: { shortcuts: { toggle: 'Ctrl+Alt+P' } } }));
    act(() => root!.unmount());
    root = null;
    await remoteKeysSettled();
    expect(ops()).toEqual([]);
  });
});
