import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { appState, resetAppStateForTests, setAppState } from '../stores/appState';
import { resetUiSettingsForTests, updateUiSettings } from '../stores/settings';
import {
  applyMiniOpacity, enterMiniMode, exitMiniMode, restoreWindowSize, setMiniWindowForTests, toggleMiniMode,
  type MiniWindow, type Point, type Size,
} from './mini';

/** A window that records its state; `fail` names operations that reject. */
function fakeWindow(init: { size?: Size; pos?: Point; maximized?: boolean; fullscreen?: boolean; scale?: number } = {}) {
  const s = {
    size: init.size ?? { width: 1600, height: 1000 },
    pos: init.pos ?? { x: 120, y: 80 },
    maximized: init.maximized ?? false,
    fullscreen: init.fullscreen ?? false,
    scale: init.scale ?? 1,
    min: { width: 0, height: 0 },
    onTop: false,
    opacity: 1,
    centred: 0,
  };
  const fail = new Set<string>();
  const calls: string[] = [];
  const op = <T,>(name: string, fn: () => T) => async (): Promise<T> => {
    calls.push(name);
    await Promise.resolve();
    if (fail.has(name)) throw new Error(`${name} failed`);
    return fn();
  };
  const win: MiniWindow = {
    isFullscreen: () => op('isFullscreen', () => s.fullscreen)(),
    setFullscreen: (on) => op('setFullscreen', () => void (s.fullscreen = on))(),
    isMaximized: () => op('isMaximized', () => s.maximized)(),
    maximize: () => op('maximize', () => void (s.maximized = true))(),
    unmaximize: () => op('unmaximize', () => void (s.maximized = false))(),
    outerPosition: () => op('outerPosition', () => ({ ...s.pos }))(),
    outerSize: () => op('outerSize', () => ({ ...s.size }))(),
    scaleFactor: () => op('scaleFactor', () => s.scale)(),
    setMinSize: (v) => op('setMinSize', () => void (s.min = v))(),
    setSize: (v) => op('setSize', () => void (s.size = { width: v.width * s.scale, height: v.height * s.scale }))(),
    setPhysicalSize: (v) => op('setPhysicalSize', () => void (s.size = v))(),
    setPhysicalPosition: (v) => op('setPhysicalPosition', () => void (s.pos = v))(),
    center: () => op('center', () => void s.centred++)(),
    setAlwaysOnTop: (on) => op('setAlwaysOnTop', () => void (s.onTop = on))(),
    setOpacity: (v) => op('setOpacity', () => void (s.opacity = v))(),
  };
  return { s, fail, calls, win };
}

const root = () => document.documentElement.classList;

beforeEach(() => {
  resetAppStateForTests();
  resetUiSettingsForTests();
  root().remove('mini-mode');
});
afterEach(() => setMiniWindowForTests(null));

describe('mini mode', () => {
  test('enter and leave: mini size on top, then the old geometry back, maximised again', async () => {
    const w = fakeWindow({ maximized: true, size: { width: 1920, height: 1040 }, pos: { x: 0, y: 0 } });
    setMiniWindowForTests(w.win);
    updateUiSettings({ alwaysOnTop: false, connect: { miniOpacity: 0.6 } });
    setAppState({ palette: true, downloadsOpen: true });
    // Unmaximising first gives the normal geometry, which is what is remembered.
    w.win.unmaximize = async () => {
      w.s.maximized = false;
      w.s.size = { width: 1280, height: 820 };
      w.s.pos = { x: 300, y: 150 };
    };
    await enterMiniMode();
    expect(w.s).toMatchObject({ size: { width: 420, height: 560 }, min: { width: 300, height: 360 }, onTop: true, opacity: 0.6 });
    expect(appState()).toMatchObject({ mini: true, palette: false, downloadsOpen: false });
    expect(root().contains('mini-mode')).toBe(true);

    await exitMiniMode();
    expect(w.s).toMatchObject({ size: { width: 1280, height: 820 }, pos: { x: 300, y: 150 }, maximized: true, onTop: false, opacity: 1, min: { width: 900, height: 600 } });
    expect(appState().mini).toBe(false);
    expect(root().contains('mini-mode')).toBe(false);
  });

  test('full screen is left first and the window comes back as a normal one', async () => {
    const w = fakeWindow({ fullscreen: true });
    setMiniWindowForTests(w.win);
    await enterMiniMode();
    expect(w.s.fullscreen).toBe(false);
    await exitMiniMode();
    expect(w.s).toMatchObject({ fullscreen: false, maximized: false, size: { width: 1600, height: 1000 }, pos: { x: 120, y: 80 } });
  });

  test('a second press while a transition runs is ignored', async () => {
    const w = fakeWindow();
    setMiniWindowForTests(w.win);
    const first = toggleMiniMode();
    const second = toggleMiniMode();
    await Promise.all([first, second]);
    expect(appState().mini).toBe(true);
    expect(w.calls.filter((c) => c === 'setSize')).toHaveLength(1);
    await Promise.all([toggleMiniMode(), toggleMiniMode()]);
    expect(appState().mini).toBe(false);
    expect(w.calls.filter((c) => c === 'setPhysicalSize')).toHaveLength(1);
  });

  test('a failed enter falls back to the normal window and leaves mini off', async () => {
    const w = fakeWindow({ maximized: true });
    setMiniWindowForTests(w.win);
    updateUiSettings({ alwaysOnTop: true });
    w.fail.add('setSize');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await enterMiniMode();
    expect(warn).toHaveBeenCalledWith('[mini] enter failed', expect.anything());
    expect(appState().mini).toBe(false);
    expect(root().contains('mini-mode')).toBe(false);
    expect(w.s).toMatchObject({ opacity: 1, onTop: true, min: { width: 900, height: 600 }, maximized: true, pos: { x: 120, y: 80 } });
    // Nothing is left busy: the next try runs.
    w.fail.clear();
    await enterMiniMode();
    expect(appState().mini).toBe(true);
    warn.mockRestore();
  });

  test('a failed leave still clears mini mode, and without memory the fallback size is centred', async () => {
    const w = fakeWindow();
    setMiniWindowForTests(w.win);
    setAppState({ mini: true });
    root().add('mini-mode');
    await exitMiniMode();
    expect(w.s.size).toEqual({ width: 1280, height: 820 });
    expect(w.s.centred).toBe(1);

    setAppState({ mini: true });
    root().add('mini-mode');
    w.fail.add('setMinSize');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await exitMiniMode();
    expect(warn).toHaveBeenCalledWith('[mini] exit failed', expect.anything());
    expect(appState().mini).toBe(false);
    expect(root().contains('mini-mode')).toBe(false);
    warn.mockRestore();
  });

  test.each([
    [2, 1],
    [-1, 0.3],
    [0.1, 0.3],
    [0.55, 0.55],
    [Number.NaN, 1],
  ])('opacity %d is applied as %d; a refusal is ignored', async (given, applied) => {
    const w = fakeWindow();
    setMiniWindowForTests(w.win);
    await applyMiniOpacity(given);
    expect(w.s.opacity).toBe(Math.min(applied, 1));
    w.fail.add('setOpacity');
    await expect(applyMiniOpacity(0.5)).resolves.toBeUndefined();
  });
});

describe('restoreWindowSize', () => {
  test.each([
    ['mini size', { width: 420, height: 560 }, 1, true],
    ['just below the minimum', { width: 898, height: 700 }, 1, true],
    ['one short of the minimum counts as fine', { width: 899, height: 599 }, 1, false],
    ['normal', { width: 1280, height: 820 }, 1, false],
    ['mini size at 2x', { width: 840, height: 1120 }, 2, true],
    ['normal at 2x', { width: 2560, height: 1640 }, 2, false],
  ])('%s', async (_n, size, scale, repaired) => {
    const w = fakeWindow({ size, scale });
    setMiniWindowForTests(w.win);
    await restoreWindowSize();
    expect(w.s.centred).toBe(repaired ? 1 : 0);
    if (repaired) expect(w.s.size).toEqual({ width: 1280 * scale, height: 820 * scale });
  });

  test('failures are ignored', async () => {
    const w = fakeWindow();
    w.fail.add('outerSize');
    setMiniWindowForTests(w.win);
    await expect(restoreWindowSize()).resolves.toBeUndefined();
  });
});
