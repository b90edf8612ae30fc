import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { resetAppStateForTests, setAppState } from '../stores/appState';
import { resetUiSettingsForTests, updateUiSettings } from '../stores/settings';
import type { ReaderContext } from '../reader/overlays';

const invoke = vi.fn(async () => null);
const handlers = new Map<string, ((e: { payload: unknown }) => void)[]>();
vi.mock('../api/bridge', async (orig) => ({
  ...(await orig<typeof import('../api/bridge')>()),
  invoke: (...a: unknown[]) => invoke(...(a as [])),
  listen: async (name: string, h: (e: { payload: unknown }) => void) => {
    handlers.set(name, [...(handlers.get(name) ?? []), h]);
    return () => handlers.set(name, (handlers.get(name) ?? []).filter((x) => x !== h));
  },
}));

const { ConnectOverlay } = await import('./ConnectOverlay');
const { connectStore } = await import('./store');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  vi.useFakeTimers();
  resetAppStateForTests();
  resetUiSettingsForTests();
  connectStore.resetForTests();
  handlers.clear();
  invoke.mockClear();
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

/** Two panes as the split layout marks them, each with a reader whose moves are recorded. */
function twoPanes() {
  const panes = (['left', 'right'] as const).map((side) => {
    const pane = document.createElement('div');
    pane.dataset.pane = side;
    const stage = document.createElement('div');
    pane.append(stage);
    host.append(pane);
    const handle = { next: vi.fn(), prev: vi.fn(), seek: vi.fn() };
    const ctx = (progress: number) => ({
      opened: { book: { id: side === 'left' ? 'L' : 'R', title: side, kind: 'text', format: 'epub', progress: 0 } },
      handle, location: { position: `p${progress}`, progress, label: 'One' }, stage, barsVisible: true, closePanel: () => {},
    }) as unknown as ReaderContext;
    return { side, handle, ctx };
  });
  const draw = (progress: { left: number; right: number }) => act(() => root.render(<>
    {panes.map((p) => <ConnectOverlay key={p.side} ctx={p.ctx(progress[p.side])} />)}
  </>));
  return { panes, draw };
}

const phone = async (cmd: string) => {
  await act(async () => {
    for (const h of handlers.get('remote://command') ?? []) h({ payload: { cmd } });
  });
};

describe('ConnectOverlay side by side', () => {
  test('phone commands and state reports concern the active pane only', async () => {
    setAppState({ bookId: 'L', split: 'R', tabs: ['L'] });
    connectStore.set({ remote: { url: 'http://192.168.0.2:1/?t=x', ip: '192.168.0.2', port: 1, qrSvg: '' } });
    const { panes, draw } = twoPanes();
    await act(async () => void draw({ left: 0.1, right: 0.2 }));
    await phone('next');
    expect([panes[0].handle.next.mock.calls.length, panes[1].handle.next.mock.calls.length]).toEqual([1, 0]);
    await act(async () => void vi.advanceTimersByTime(500));
    const reports = () => invoke.mock.calls.filter((c) => (c as unknown[])[0] === 'remote_update_state').map((c) => ((c as unknown[])[1] as { state: { bookId: string } }).state.bookId);
    expect(reports()).toEqual(['L']);

    act(() => connectStore.set({ activePane: 'right' }));
    await phone('prev');
    expect([panes[0].handle.prev.mock.calls.length, panes[1].handle.prev.mock.calls.length]).toEqual([0, 1]);
    await act(async () => void vi.advanceTimersByTime(500));
    expect(reports()).toEqual(['L', 'R']);
  });

  test('with coupling on, the active pane moves the other 250 ms after its last change, and not back', async () => {
    updateUiSettings({ connect: { splitSync: true } });
    setAppState({ bookId: 'L', split: 'R', tabs: ['L'] });
    connectStore.set({ activePane: 'right' });
    const { panes, draw } = twoPanes();
    await act(async () => void draw({ left: 0.1, right: 0.1 }));
    await act(async () => void draw({ left: 0.1, right: 0.3 }));
    await act(async () => void vi.advanceTimersByTime(100));
    await act(async () => void draw({ left: 0.1, right: 0.35 }));
    await act(async () => void vi.advanceTimersByTime(249));
    expect(panes[0].handle.seek).not.toHaveBeenCalled();
    await act(async () => void vi.advanceTimersByTime(1));
    expect(panes[0].handle.seek.mock.calls).toEqual([[0.35]]);
    // A change of the inactive left pane (its seek landing a little off, say) moves nothing back.
    await act(async () => void draw({ left: 0.5, right: 0.35 }));
    await act(async () => void vi.advanceTimersByTime(1000));
    expect(panes[1].handle.seek).not.toHaveBeenCalled();
  });

  test('of two panes one draws the tabs bar, and only with two tabs or more', async () => {
    setAppState({ bookId: 'L', split: 'R', tabs: ['L', 'X'] });
    const { draw } = twoPanes();
    await act(async () => void draw({ left: 0, right: 0 }));
    const bars = () => host.querySelectorAll('[role=tablist]').length;
    expect(bars()).toBe(1);
    act(() => setAppState({ tabs: ['L'] }));
    expect(bars()).toBe(0);
  });
});
