import { describe, expect, it, vi, beforeEach } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a), listen: async () => () => {} }));

const { handleKey } = await import('./App');
const { comboFromEvent, isTypingTarget } = await import('./shortcuts');
const { allCommands, allPages, inRegistryOrder } = await import('./features');
const { appState, nav, resetAppStateForTests } = await import('../stores/appState');
const { resetUiSettingsForTests, setUiSettingsKey } = await import('../stores/settings');

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
  resetAppStateForTests();
  resetUiSettingsForTests();
});

const key = (init: KeyboardEventInit, target: EventTarget = document.body) => {
  const e = new KeyboardEvent('keydown', { cancelable: true, ...init });
  Object.defineProperty(e, 'target', { value: target });
  return e;
};

describe('key combinations', () => {
  it.each([
    [{ key: 'A', code: 'KeyA', shiftKey: true }, 'Shift+A'],
    [{ key: 'a', code: 'KeyQ' }, 'Q'],
    [{ key: 'Control', code: 'ControlLeft', ctrlKey: true }, null],
    [{ key: ',', code: 'Comma', ctrlKey: true }, 'Ctrl+,'],
    [{ key: ' ', code: 'Space' }, 'Space'],
    [{ key: 'h', code: 'KeyH', ctrlKey: true, shiftKey: true }, 'Ctrl+Shift+H'],
    [{ key: '!', code: 'Digit1', shiftKey: true }, 'Shift+1'],
  ])('%o gives %s', (init, want) => {
    expect(comboFromEvent(new KeyboardEvent('keydown', init))).toBe(want);
  });

  it('knows text-entry fields', () => {
    const mk = (tag: string, type?: string) => {
      const el = document.createElement(tag);
      if (type) el.setAttribute('type', type);
      return el;
    };
    expect(isTypingTarget(mk('input', 'text'))).toBe(true);
    expect(isTypingTarget(mk('input', 'checkbox'))).toBe(false);
    expect(isTypingTarget(mk('textarea'))).toBe(true);
    expect(isTypingTarget(mk('button'))).toBe(false);
  });
});

describe('global keys', () => {
  it('swallows F5 and Ctrl+R', () => {
    for (const init of [{ key: 'F5' }, { key: 'r', code: 'KeyR', ctrlKey: true }]) {
      const e = key(init);
      handleKey(e, []);
      expect(e.defaultPrevented).toBe(true);
    }
  });

  it('the boss key minimises the window, even while reading', () => {
    nav.openBook('A');
    const e = key({ key: 'H', code: 'KeyH', ctrlKey: true, shiftKey: true });
    handleKey(e, []);
    expect(e.defaultPrevented).toBe(true);
    expect(invoke).toHaveBeenCalledWith('plugin:window|minimize', { label: 'main' });
  });

  it('palette, settings and search follow their bindings, and custom bindings win', () => {
    handleKey(key({ key: 'k', code: 'KeyK', ctrlKey: true }), []);
    expect(appState().palette).toBe(true);
    handleKey(key({ key: ',', code: 'Comma', ctrlKey: true }), []);
    expect(appState()).toMatchObject({ page: 'settings', palette: false });
    setUiSettingsKey('shortcuts', { 'app.search': ['Ctrl+G'] });
    handleKey(key({ key: 'f', code: 'KeyF', ctrlKey: true }), []);
    expect(appState().page).toBe('settings');
    handleKey(key({ key: 'g', code: 'KeyG', ctrlKey: true }), []);
    expect(appState()).toMatchObject({ page: 'library', focusSearch: 1 });
  });

  it('asks the areas first, in registry order, and leaves plain typing in fields alone', () => {
    const seen: string[] = [];
    const list = inRegistryOrder([
      { id: 'connect', onKey: () => (seen.push('connect'), true) },
      { id: 'library', onKey: () => (seen.push('library'), false) },
    ]);
    const e = key({ key: 'm', code: 'KeyM', ctrlKey: true });
    handleKey(e, list);
    expect(seen).toEqual(['library', 'connect']);
    expect(e.defaultPrevented).toBe(true);

    const input = document.createElement('input');
    const typed = key({ key: 'k', code: 'KeyK' }, input);
    handleKey(typed, list);
    expect(seen).toHaveLength(2);
    expect(typed.defaultPrevented).toBe(false);
    expect(appState().palette).toBe(false);
  });

  it('leaves every key but the boss key to the reader while a book is open', () => {
    nav.openBook('A');
    handleKey(key({ key: 'k', code: 'KeyK', ctrlKey: true }), [{ id: 'library', onKey: () => true }]);
    expect(appState().palette).toBe(false);
  });
});

describe('feature registry', () => {
  it('collects pages and commands in registry order', () => {
    const Page = () => null;
    const list = inRegistryOrder([
      { id: 'import', commands: [{ id: 'add-files', icon: 'file-plus', label: 'x', run: () => {} }] },
      { id: 'annotations', pages: [{ id: 'annotations-highlights', icon: 'highlighter', label: 'a', sidebar: true, Component: Page }],
        commands: [{ id: 'annotations-review', icon: 'dictionary', label: 'y', run: () => {} }] },
    ]);
    expect(allPages(list).map((p) => p.id)).toEqual(['annotations-highlights']);
    expect(allCommands(list).map((c) => c.id)).toEqual(['annotations-review', 'add-files']);
    expect(allPages().map((p) => p.id)).toEqual(['annotations-highlights', 'annotations-vocab', 'series', 'stats', 'trash', 'duplicates']);
  });
});
