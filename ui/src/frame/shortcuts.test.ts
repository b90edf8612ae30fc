// The shortcut table's checks: conflicts between scopes, key capture, and resetting.
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../api/bridge', () => ({ invoke: async () => null, listen: async () => () => {} }));

const sc = await import('./shortcuts');
const { resetUiSettingsForTests, setUiSettingsKey, uiSettings } = await import('../stores/settings');

beforeEach(() => resetUiSettingsForTests());

const press = (key: string, code = '', mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) => ({
  key, code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods,
});

describe('conflicts', () => {
  it.each([
    ['app.palette', 'Ctrl+F', ['app.search']],
    ['reader.toc', 'D', ['comic.spread']],
    ['comic.fit', 'Ctrl+M', ['app.mini']],
    ['app.mini', 'T', ['reader.toc']],
    ['reader.fullscreen', 'F11', []],
    ['app.search', 'Ctrl+F', []],
    ['app.palette', 'Ctrl+J', []],
  ])('%s with %s clashes with %j', (id, combo, want) => {
    expect(sc.shortcutConflicts(id, combo).map((a) => a.id)).toEqual(want);
  });

  it('follows custom bindings: a freed key no longer clashes, a taken one does', () => {
    sc.setShortcut('app.search', ['Ctrl+G']);
    expect(sc.shortcutConflicts('app.palette', 'Ctrl+F')).toEqual([]);
    expect(sc.shortcutConflicts('app.palette', 'Ctrl+G').map((a) => a.id)).toEqual(['app.search']);
  });
});

describe('key capture', () => {
  it.each([
    ['Escape cancels', press('Escape', 'Escape'), { kind: 'cancel' }, ['Ctrl+K']],
    ['a modifier alone is ignored', press('Shift', 'ShiftLeft', { shiftKey: true }), { kind: 'ignore' }, ['Ctrl+K']],
    ['Space is reserved', press(' ', 'Space'), { kind: 'reserved', combo: 'Space' }, ['Ctrl+K']],
    ['Shift+Tab is reserved', press('Tab', 'Tab', { shiftKey: true }), { kind: 'reserved', combo: 'Shift+Tab' }, ['Ctrl+K']],
    ['a clash is refused', press('f', 'KeyF', { ctrlKey: true }), { kind: 'conflict', combo: 'Ctrl+F' }, ['Ctrl+K']],
    ['Backspace unbinds', press('Backspace', 'Backspace'), { kind: 'cleared' }, []],
    ['Ctrl+Backspace is a key like any other', press('Backspace', 'Backspace', { ctrlKey: true }),
      { kind: 'added', combo: 'Ctrl+Backspace' }, ['Ctrl+K', 'Ctrl+Backspace']],
    ['a free key is added', press('j', 'KeyJ', { ctrlKey: true }), { kind: 'added', combo: 'Ctrl+J' }, ['Ctrl+K', 'Ctrl+J']],
    ['an own key is not added twice', press('k', 'KeyK', { ctrlKey: true }), { kind: 'added', combo: 'Ctrl+K' }, ['Ctrl+K']],
  ])('%s', (_name, e, want, keys) => {
    expect(sc.captureKey('app.palette', e)).toMatchObject(want);
    expect(sc.bindingsFor('app.palette')).toEqual(keys);
  });

  it('names the first clashing action', () => {
    const out = sc.captureKey('reader.toc', press('d', 'KeyD'));
    expect(out).toMatchObject({ kind: 'conflict', with: { id: 'comic.spread', label: 'shortcut.comicSpread' } });
  });
});

describe('changing and resetting', () => {
  it('keeps the boss key in step with its binding', () => {
    sc.setShortcut('app.boss', []);
    expect(uiSettings()).toMatchObject({ shortcuts: { 'app.boss': [] }, bossKey: '' });
    expect(sc.bindingsFor('app.boss')).toEqual([]);
    sc.setShortcut('app.boss', ['Ctrl+Alt+B', 'F12']);
    expect(uiSettings().bossKey).toBe('Ctrl+Alt+B');
    sc.setShortcut('app.boss', null);
    expect(uiSettings().shortcuts).toEqual({});
    expect(uiSettings().bossKey).toBe('Ctrl+Shift+H');
    expect(sc.isCustomShortcut('app.boss')).toBe(false);
  });

  it('a stored boss key without a list is the binding', () => {
    setUiSettingsKey('bossKey', 'Ctrl+Alt+Q');
    expect(sc.bindingsFor('app.boss')).toEqual(['Ctrl+Alt+Q']);
  });

  it('resets one action or all of them', () => {
    sc.setShortcut('app.search', ['Ctrl+G']);
    sc.setShortcut('comic.fit', []);
    expect(sc.isCustomShortcut('comic.fit')).toBe(true);
    sc.setShortcut('comic.fit', null);
    expect(sc.bindingsFor('comic.fit')).toEqual(['F']);
    expect(sc.bindingsFor('app.search')).toEqual(['Ctrl+G']);
    sc.setShortcut('app.boss', []);
    sc.resetAllShortcuts();
    expect(uiSettings()).toMatchObject({ shortcuts: {}, bossKey: 'Ctrl+Shift+H' });
    expect(sc.bindingsFor('app.search')).toEqual(['Ctrl+F']);
  });
});

describe('key caps', () => {
  it.each([
    ['Shift++', ['Shift', '+']],
    ['Ctrl+Alt++', ['Ctrl', 'Alt', '+']],
    ['+', ['+']],
    ['Ctrl+,', ['Ctrl', ',']],
    ['Ctrl+Shift+H', ['Ctrl', 'Shift', 'H']],
    ['F11', ['F11']],
  ])('%s is drawn as %j', (combo, parts) => {
    expect(sc.comboParts(combo)).toEqual(parts);
  });
});
