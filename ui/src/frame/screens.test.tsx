import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a), listen: async () => () => {} }));

const { TitleBar } = await import('./TitleBar');
const { WelcomeGate, setFirstRun } = await import('../controls/welcome');
const { appState, resetAppStateForTests } = await import('../stores/appState');
const settings = await import('../stores/settings');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let el: HTMLDivElement;
let root: Root;
beforeEach(() => {
  invoke.mockReset();
  resetAppStateForTests();
  settings.resetUiSettingsForTests();
  el = document.createElement('div');
  document.body.append(el);
  root = createRoot(el);
});
afterEach(() => {
  act(() => root.unmount());
  el.remove();
  vi.useRealTimers();
});

const flush = () => act(async () => {
  await Promise.resolve();
  await Promise.resolve();
});

describe('title-bar search', () => {
  it('opens the library with the text 120 ms after the last key', async () => {
    vi.useFakeTimers();
    invoke.mockResolvedValue(false);
    act(() => root.render(<TitleBar />));
    const input = el.querySelector<HTMLInputElement>('input[type=search]')!;
    const type = (v: string) => act(() => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input, v);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    type('mo');
    act(() => vi.advanceTimersByTime(100));
    type('moby');
    act(() => vi.advanceTimersByTime(119));
    expect(appState().page).toBe('home');
    act(() => vi.advanceTimersByTime(1));
    expect(appState()).toMatchObject({ page: 'library', query: 'moby' });
  });
});

describe('welcome gate', () => {
  it('on a first run with folders it marks the welcome done without showing it', async () => {
    setFirstRun(true);
    invoke.mockImplementation(async (name: string) => (name === 'list_folders' ? ['/books'] : {}));
    await act(async () => root.render(<WelcomeGate />));
    await flush();
    expect(el.querySelector('[role=dialog]')).toBeNull();
    expect(settings.uiSettings().ui.onboarded).toBe(true);
  });

  it('on a first run without folders it shows the welcome once; skipping stores onboarded', async () => {
    setFirstRun(true);
    invoke.mockImplementation(async (name: string) => (name === 'list_folders' ? [] : {}));
    await act(async () => root.render(<WelcomeGate />));
    await flush();
    const dialog = el.querySelector('[role=dialog]')!;
    expect(dialog).not.toBeNull();
    const skip = [...dialog.querySelectorAll('button')].find((b) => b.className.includes('btn-ghost'))!;
    act(() => skip.click());
    expect(el.querySelector('[role=dialog]')).toBeNull();
    expect(settings.uiSettings().ui.onboarded).toBe(true);
  });

  it('shows nothing when this is not a first run', async () => {
    setFirstRun(false);
    invoke.mockResolvedValue([]);
    await act(async () => root.render(<WelcomeGate />));
    await flush();
    expect(el.querySelector('[role=dialog]')).toBeNull();
    expect(invoke).not.toHaveBeenCalledWith('list_folders', expect.anything());
  });
});
