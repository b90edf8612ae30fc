import { beforeEach, describe, expect, test, vi } from 'vitest';
import { resetUiSettingsForTests, uiSettings, updateUiSettings } from '../stores/settings';
import type { SyncResult } from './api';
import { connectStore } from './store';
import {
  manualSyncWithToasts, onBookChange, resetStartupForTests, runStartupOnce, startIntervalSync, triggerSync,
  type ScheduleClock, type SyncReason,
} from './sync';

const result = (applied: number): SyncResult => ({ pushed: 1, applied, devices: 2, at: 1_700_000_000_000, deviceName: 'desk' });

function syncDeps(answer: () => Promise<SyncResult>) {
  return { syncNow: vi.fn(answer), refresh: vi.fn() };
}

beforeEach(() => {
  resetUiSettingsForTests();
  connectStore.resetForTests();
});

describe('triggerSync', () => {
  const reasons: SyncReason[] = ['startup', 'interval', 'close'];

  test('without a folder the automatic reasons do nothing and manual throws no-folder', async () => {
    const d = syncDeps(async () => result(0));
    for (const r of reasons) expect(await triggerSync(r, d)).toBeNull();
    await expect(triggerSync('manual', d)).rejects.toThrow('no-folder');
    expect(d.syncNow).not.toHaveBeenCalled();
  });

  test.each([
    ['auto on', true, ['startup', 'interval', 'close', 'manual']],
    ['auto off', false, ['manual']],
  ])('with %s only the expected reasons run', async (_n, syncAuto, runs) => {
    updateUiSettings({ connect: { syncFolder: '/cloud/books', syncAuto } });
    for (const r of [...reasons, 'manual'] as SyncReason[]) {
      const d = syncDeps(async () => result(0));
      const got = await triggerSync(r, d);
      expect(got !== null, r).toBe(runs.includes(r));
      if (got) expect(d.syncNow).toHaveBeenCalledWith('/cloud/books');
    }
  });

  test('a running sync makes every other request return null, manual included', async () => {
    updateUiSettings({ connect: { syncFolder: '/f' } });
    let finish!: (r: SyncResult) => void;
    const d = syncDeps(() => new Promise((res) => (finish = res)));
    const first = triggerSync('startup', d);
    expect(connectStore.get().syncing).toBe(true);
    expect(await triggerSync('manual', d)).toBeNull();
    expect(await triggerSync('interval', d)).toBeNull();
    finish(result(0));
    await first;
    expect(d.syncNow).toHaveBeenCalledTimes(1);
    expect(connectStore.get().syncing).toBe(false);
  });

  test.each([
    [0, false],
    [3, true],
  ])('applied %d refreshes the library: %s', async (applied, refreshed) => {
    updateUiSettings({ connect: { syncFolder: '/f', lastSyncError: 'old' } });
    const d = syncDeps(async () => result(applied));
    await triggerSync('close', d);
    expect(d.refresh).toHaveBeenCalledTimes(refreshed ? 1 : 0);
    expect(uiSettings().connect.lastSync).toBe(1_700_000_000_000);
    expect(uiSettings().connect.lastSyncError).toBeNull();
  });

  test('a failure is kept in lastSyncError; only manual rethrows; syncing is cleared', async () => {
    updateUiSettings({ connect: { syncFolder: '/f', lastSync: 5 } });
    const d = syncDeps(async () => Promise.reject('folder is gone'));
    expect(await triggerSync('interval', d)).toBeNull();
    expect(uiSettings().connect.lastSyncError).toBe('folder is gone');
    await expect(triggerSync('manual', d)).rejects.toBe('folder is gone');
    expect(connectStore.get().syncing).toBe(false);
    expect(uiSettings().connect.lastSync).toBe(5);
  });
});

describe('manual sync toasts', () => {
  const ui = () => ({ toast: vi.fn(), t: (k: string, p?: Record<string, unknown>) => (p ? `${k} ${JSON.stringify(p)}` : k), openSettings: vi.fn() });

  test.each([
    ['no folder', null, async () => result(0), 'connect.sync.needFolder', 'info', true],
    ['applied', '/f', async () => result(2), 'connect.sync.doneApplied {"count":2}', 'success', false],
    ['nothing', '/f', async () => result(0), 'connect.sync.doneNothing', 'success', false],
    ['failed', '/f', async () => Promise.reject(new Error('disk full')), 'connect.sync.failed {"error":"disk full"}', 'error', false],
  ])('%s', async (_n, folder, answer, text, kind, settings) => {
    updateUiSettings({ connect: { syncFolder: folder } });
    const u = ui();
    await manualSyncWithToasts(u, syncDeps(answer as () => Promise<SyncResult>));
    expect(u.toast).toHaveBeenCalledWith(text, kind);
    expect(u.openSettings).toHaveBeenCalledTimes(settings ? 1 : 0);
  });
});

function fakeClock() {
  const timers: { at: number; fn: () => void; every?: number; id: number }[] = [];
  let now = 0;
  let next = 1;
  const clock: ScheduleClock = {
    setTimeout: (fn, ms) => (timers.push({ at: now + ms, fn, id: next }), next++),
    clearTimeout: (id) => void timers.splice(timers.findIndex((t) => t.id === id), 1),
    setInterval: (fn, ms) => (timers.push({ at: now + ms, fn, every: ms, id: next }), next++),
    clearInterval: (id) => {
      const i = timers.findIndex((t) => t.id === id);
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
  return { clock, advance, pending: () => timers.length };
}

describe('schedule', () => {
  test('start-up work runs once per run: sync at 2.5 s, update check at 6 s', async () => {
    resetStartupForTests();
    const { clock, advance } = fakeClock();
    const d = {
      restoreWindowSize: vi.fn(),
      remoteInfo: vi.fn(async () => ({ url: 'http://192.168.0.2:1/?t=x', ip: '', port: 1, qrSvg: '' })),
      setRemote: vi.fn(),
      sync: vi.fn(async () => null),
      autoCheckForUpdate: vi.fn(),
    };
    expect(runStartupOnce(d, clock)).toBe(true);
    expect(runStartupOnce(d, clock)).toBe(false);
    expect(d.restoreWindowSize).toHaveBeenCalledTimes(1);
    advance(2_499);
    expect(d.sync).not.toHaveBeenCalled();
    advance(1);
    expect(d.sync).toHaveBeenCalledWith('startup');
    advance(3_499);
    expect(d.autoCheckForUpdate).not.toHaveBeenCalled();
    advance(1);
    expect(d.autoCheckForUpdate).toHaveBeenCalledTimes(1);
    await Promise.resolve();
    expect(d.setRemote).toHaveBeenCalledTimes(1);
  });

  test('a failing remote_info is ignored', async () => {
    resetStartupForTests();
    const { clock } = fakeClock();
    const setRemote = vi.fn();
    runStartupOnce({ restoreWindowSize: () => { throw new Error('no window'); }, remoteInfo: () => Promise.reject(new Error('x')), setRemote, sync: async () => null, autoCheckForUpdate: () => {} }, clock);
    await new Promise((r) => setTimeout(r, 0));
    expect(setRemote).not.toHaveBeenCalled();
  });

  test('the interval sync runs every 5 minutes until stopped', () => {
    const { clock, advance, pending } = fakeClock();
    const sync = vi.fn(async () => null);
    const stop = startIntervalSync(sync, clock);
    advance(299_999);
    expect(sync).not.toHaveBeenCalled();
    advance(600_001);
    expect(sync.mock.calls).toEqual([['interval'], ['interval'], ['interval']]);
    stop();
    expect(pending()).toBe(0);
  });

  test.each([
    ['library to a book', null, 'a', false, false, false],
    ['closing a book', 'a', null, false, true, false],
    ['closing with the phone on', 'a', null, true, true, true],
    ['another book', 'a', 'b', true, true, false],
    ['same book', 'a', 'a', true, false, false],
  ])('%s', (_n, prev, next, remote, sync, idle) => {
    expect(onBookChange(prev, next, remote)).toEqual({ sync, idle });
  });
});
