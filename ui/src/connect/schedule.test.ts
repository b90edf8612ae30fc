import { beforeEach, describe, expect, test, vi } from 'vitest';
import { appState, resetAppStateForTests, setAppState, subscribeAppState } from '../stores/appState';
import { resetUiSettingsForTests, subscribeUiSettings, uiSettings, updateUiSettings } from '../stores/settings';
import { startConnectSchedule, type ConnectScheduleDeps } from './schedule';
import { connectStore } from './store';
import { resetStartupForTests, type ScheduleClock } from './sync';

function fakeClock() {
  const timers: { at: number; fn: () => void; every?: number; id: number }[] = [];
  let now = 0;
  let id = 0;
  const clock: ScheduleClock = {
    setTimeout: (fn, ms) => (timers.push({ at: now + ms, fn, id: ++id }), id),
    clearTimeout: (x) => void timers.splice(timers.findIndex((t) => t.id === x), 1),
    setInterval: (fn, ms) => (timers.push({ at: now + ms, fn, every: ms, id: ++id }), id),
    clearInterval: (x) => {
      const i = timers.findIndex((t) => t.id === x);
      if (i >= 0) timers.splice(i, 1);
    },
  };
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      now = due.at;
      if (due.every) due.at += due.every;
      else timers.splice(timers.indexOf(due), 1);
      due.fn();
    }
    now = end;
  };
  return { clock, advance };
}

function setup() {
  const { clock, advance } = fakeClock();
  let uploadHandler: ((title: string) => void) | null = null;
  const d = {
    clock,
    sync: vi.fn(async () => null),
    remoteInfo: vi.fn(async () => ({ url: 'http://10.0.0.2:1/?t=x', ip: '10.0.0.2', port: 1, qrSvg: '' })),
    restoreWindowSize: vi.fn(),
    autoCheckForUpdate: vi.fn(),
    sendIdle: vi.fn(),
    setTablet: vi.fn(),
    uploaded: vi.fn(),
    listenUploaded: vi.fn(async (h: (title: string) => void) => {
      uploadHandler = h;
      return () => void (uploadHandler = null);
    }),
    bookId: () => appState().bookId,
    subscribeBook: subscribeAppState,
    tablet: () => uiSettings().connect.tablet,
    subscribeSettings: subscribeUiSettings,
  } satisfies ConnectScheduleDeps;
  return { d, advance, upload: (t: string) => uploadHandler?.(t), hasUploadListener: () => uploadHandler !== null };
}

beforeEach(() => {
  resetStartupForTests();
  resetAppStateForTests();
  resetUiSettingsForTests();
  connectStore.resetForTests();
});

describe('connect schedule', () => {
  test('start-up: the running server is shown again, syncs at 2.5 s and every 5 minutes, update check at 6 s', async () => {
    const { d, advance } = setup();
    const stop = startConnectSchedule(d);
    await Promise.resolve();
    await Promise.resolve();
    expect(connectStore.get().remote?.ip).toBe('10.0.0.2');
    advance(6_000);
    expect(d.sync.mock.calls).toEqual([['startup']]);
    expect(d.autoCheckForUpdate).toHaveBeenCalledTimes(1);
    advance(300_000 - 6_000);
    expect(d.sync.mock.calls).toEqual([['startup'], ['interval']]);
    stop();
    advance(600_000);
    expect(d.sync).toHaveBeenCalledTimes(2);
  });

  test('a remount repeats only the interval, not the start-up work', () => {
    const a = setup();
    startConnectSchedule(a.d)();
    const b = setup();
    const stop = startConnectSchedule(b.d);
    expect(b.d.restoreWindowSize).not.toHaveBeenCalled();
    b.advance(300_000);
    expect(b.d.sync.mock.calls).toEqual([['interval']]);
    stop();
  });

  test('book changes: closing or switching syncs, opening from the library does not, closing with the phone on sends idle', () => {
    const { d } = setup();
    const stop = startConnectSchedule(d);
    setAppState({ bookId: 'a' });
    expect(d.sync).not.toHaveBeenCalled();
    setAppState({ bookId: 'b' });
    expect(d.sync.mock.calls).toEqual([['close']]);
    setAppState({ palette: true });
    expect(d.sync).toHaveBeenCalledTimes(1);
    setAppState({ bookId: null });
    expect(d.sync).toHaveBeenCalledTimes(2);
    expect(d.sendIdle).not.toHaveBeenCalled();
    connectStore.set({ remote: { url: 'http://h/?t=x', ip: 'h', port: 1, qrSvg: '' } });
    setAppState({ bookId: 'c' });
    setAppState({ bookId: null });
    expect(d.sendIdle).toHaveBeenCalledTimes(1);
    stop();
    setAppState({ bookId: 'd' });
    setAppState({ bookId: null });
    expect(d.sync).toHaveBeenCalledTimes(3);
  });

  test('tablet mode follows the setting; uploads show their toast until stopped', async () => {
    const { d, upload, hasUploadListener } = setup();
    const stop = startConnectSchedule(d);
    expect(d.setTablet.mock.calls).toEqual([[false]]);
    updateUiSettings({ connect: { tablet: true } });
    updateUiSettings({ connect: { gamepad: false } });
    expect(d.setTablet.mock.calls).toEqual([[false], [true]]);
    await Promise.resolve();
    upload('Moby Dick');
    expect(d.uploaded).toHaveBeenCalledWith('Moby Dick');
    stop();
    expect(hasUploadListener()).toBe(false);
  });
});
