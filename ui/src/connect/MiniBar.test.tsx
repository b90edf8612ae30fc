import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { appState, resetAppStateForTests } from '../stores/appState';
import { resetUiSettingsForTests, uiSettings, updateUiSettings } from '../stores/settings';
import { MiniBar } from './MiniBar';
import { enterMiniMode, setMiniWindowForTests, type MiniWindow } from './mini';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** A window that only records the calls it gets. */
function recordingWindow() {
  const calls: string[] = [];
  const rec = (name: string, value?: unknown) => async () => {
    calls.push(value === undefined ? name : `${name}:${JSON.stringify(value)}`);
    return undefined as never;
  };
  const win: MiniWindow = {
    isFullscreen: async () => false,
    setFullscreen: (v) => rec('setFullscreen', v)(),
    isMaximized: async () => false,
    maximize: () => rec('maximize')(),
    unmaximize: () => rec('unmaximize')(),
    outerPosition: async () => ({ x: 10, y: 20 }),
    outerSize: async () => ({ width: 1300, height: 900 }),
    scaleFactor: async () => 1,
    setMinSize: (v) => rec('setMinSize', v)(),
    setSize: (v) => rec('setSize', v)(),
    setPhysicalSize: (v) => rec('setPhysicalSize', v)(),
    setPhysicalPosition: (v) => rec('setPhysicalPosition', v)(),
    center: () => rec('center')(),
    setAlwaysOnTop: (v) => rec('setAlwaysOnTop', v)(),
    setOpacity: (v) => rec('setOpacity', v)(),
  };
  return { calls, win };
}

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  resetAppStateForTests();
  resetUiSettingsForTests();
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  setMiniWindowForTests(null);
  document.documentElement.classList.remove('mini-mode');
});

describe('MiniBar', () => {
  test('the slider saves and applies the opacity, clamped; the button leaves mini mode for the old geometry', async () => {
    const w = recordingWindow();
    setMiniWindowForTests(w.win);
    updateUiSettings({ connect: { miniOpacity: 0.8 } });
    await enterMiniMode();
    expect(appState().mini).toBe(true);
    await act(async () => root.render(<MiniBar />));

    const bar = host.querySelector<HTMLElement>('.mini-bar')!;
    expect(bar.hasAttribute('data-drag-region')).toBe(true);
    const slider = host.querySelector<HTMLInputElement>('input[type=range]')!;
    expect([slider.min, slider.max, slider.step, slider.value]).toEqual(['0.3', '1', '0.05', '0.8']);
    expect(slider.getAttribute('aria-valuetext')).toMatch(/80/);

    w.calls.length = 0;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(slider, '0.45');
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(uiSettings().connect.miniOpacity).toBeCloseTo(0.45);
    expect(w.calls).toEqual(['setOpacity:0.45']);

    w.calls.length = 0;
    await act(async () => host.querySelector<HTMLButtonElement>('button')!.click());
    await act(async () => {});
    expect(appState().mini).toBe(false);
    expect(document.documentElement.classList.contains('mini-mode')).toBe(false);
    expect(w.calls).toEqual([
      'setOpacity:1', 'setAlwaysOnTop:false', 'setMinSize:{"width":900,"height":600}',
      'setPhysicalSize:{"width":1300,"height":900}', 'setPhysicalPosition:{"x":10,"y":20}',
    ]);
  });
});
