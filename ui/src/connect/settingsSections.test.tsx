import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a), listen: async () => () => {} }));

const { SyncSettings, UpdateSettings } = await import('./settingsSections');
const { connectStore } = await import('./store');
const { connectSettings, saveConnectSettings } = await import('./settings');
const { toasts } = await import('../controls/toasts');
const { formatters, t } = await import('../i18n');
const settings = await import('../stores/settings');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  handlers = {
    sync_device: () => ['0123456789abcdef', 'DESK-A'],
    'plugin:app|version': () => '1.3.6',
  };
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: Record<string, unknown>) => {
    const h = handlers[cmd];
    return h ? h(args) : null;
  });
  settings.resetUiSettingsForTests();
  connectStore.resetForTests();
  localStorage.clear();
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const flush = () => act(async () => {
  for (let i = 0; i < 8; i++) await Promise.resolve();
});
const button = (text: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === text);
const newToasts = (before: number) => toasts().slice(before).map((x) => [x.message, x.kind]);
const result = (at: number, applied = 0, devices = 1) => ({ pushed: 1, applied, devices, at, deviceName: 'DESK-A' });

describe('SyncSettings', () => {
  test('without a folder only the chooser and the help show; a cancelled picker changes nothing', async () => {
    handlers['plugin:dialog|open'] = () => null;
    act(() => root.render(<SyncSettings />));
    await flush();
    expect(host.querySelector('.field-hint')!.textContent).toBe(t('connect.sync.folderHint'));
    expect(button(t('connect.sync.now'))).toBeUndefined();
    expect(button(t('connect.sync.off'))).toBeUndefined();
    await act(async () => button(t('connect.sync.choose'))!.click());
    await flush();
    expect(connectSettings().syncFolder).toBeNull();
    expect(invoke.mock.calls.some((c) => c[0] === 'sync_now')).toBe(false);
  });

  test('a chosen folder is saved, synced at once and announced with the devices found', async () => {
    saveConnectSettings({ lastSyncError: 'old failure' });
    handlers['plugin:dialog|open'] = () => '/cloud/Orvel';
    handlers.sync_now = () => result(1_000, 0, 2);
    act(() => root.render(<SyncSettings />));
    const before = toasts().length;
    await act(async () => button(t('connect.sync.choose'))!.click());
    await flush();
    expect(invoke.mock.calls.find((c) => c[0] === 'sync_now')![1]).toEqual({ folder: '/cloud/Orvel' });
    expect(connectSettings()).toMatchObject({ syncFolder: '/cloud/Orvel', lastSync: 1_000, lastSyncError: null });
    expect(newToasts(before)).toEqual([[t('connect.sync.firstDone', { devices: 2 }), 'success']]);
    expect(host.querySelector('.field-hint')!.textContent).toBe('/cloud/Orvel');
    expect(button(t('connect.sync.change'))).toBeDefined();
    expect(host.querySelector('.connect-sync-device')!.textContent).toBe(t('connect.sync.device', { name: 'DESK-A' }));
  });

  test('a failing first sync is told, and the status block keeps the failure', async () => {
    handlers['plugin:dialog|open'] = () => '/gone';
    handlers.sync_now = () => Promise.reject('Can’t find the sync folder');
    act(() => root.render(<SyncSettings />));
    const before = toasts().length;
    await act(async () => button(t('connect.sync.choose'))!.click());
    await flush();
    expect(newToasts(before)).toEqual([[t('connect.sync.failed', { error: 'Can’t find the sync folder' }), 'error']]);
    const status = host.querySelector('.connect-sync-status')!;
    expect(status.classList.contains('is-error')).toBe(true);
    expect(status.textContent).toContain(t('connect.sync.lastError', { error: 'Can’t find the sync folder' }));
  });

  test('a new folder that fails leaves the working one in place and says why', async () => {
    saveConnectSettings({ syncFolder: '/cloud/Orvel', lastSync: 500, lastSyncError: null });
    handlers['plugin:dialog|open'] = () => '/read-only';
    handlers.sync_now = () => Promise.reject('/read-only/orvel-sync: Permission denied');
    act(() => root.render(<SyncSettings />));
    const before = toasts().length;
    await act(async () => button(t('connect.sync.change'))!.click());
    await flush();
    expect(invoke.mock.calls.find((c) => c[0] === 'sync_now')![1]).toEqual({ folder: '/read-only' });
    expect(connectSettings()).toMatchObject({ syncFolder: '/cloud/Orvel', lastSync: 500, lastSyncError: null });
    const error = '/read-only/orvel-sync: Permission denied';
    expect(newToasts(before)).toEqual([[t('connect.sync.failed', { error }), 'error']]);
    expect(host.querySelector('.field-hint')!.textContent).toBe('/cloud/Orvel');
    expect(host.querySelector('[role="alert"]')!.textContent).toBe(
      t('connect.sync.folderKept', { folder: '/read-only', error }),
    );
    expect(host.querySelector('.connect-sync-status')!.classList.contains('is-error')).toBe(false);

    // A folder that works replaces it, and the note goes.
    handlers['plugin:dialog|open'] = () => '/cloud/Other';
    handlers.sync_now = () => result(2_000, 0, 1);
    await act(async () => button(t('connect.sync.change'))!.click());
    await flush();
    expect(connectSettings()).toMatchObject({ syncFolder: '/cloud/Other', lastSync: 2_000, lastSyncError: null });
    expect(host.querySelector('[role="alert"]')).toBeNull();
  });

  test.each([
    ['running', { lastSync: 5, lastSyncError: 'x' }, true, () => t('connect.sync.running'), false],
    ['error', { lastSync: 5, lastSyncError: 'disk full' }, false, () => t('connect.sync.lastError', { error: 'disk full' }), true],
    ['last time', { lastSync: Date.now() - 120_000, lastSyncError: null }, false,
      () => t('connect.sync.lastAt', { when: formatters.relative(Date.now() - 120_000) }), false],
    ['never', { lastSync: null, lastSyncError: null }, false, () => t('connect.sync.never'), false],
  ])('status line: %s', async (_name, patch, syncing, line, error) => {
    saveConnectSettings({ syncFolder: '/cloud', ...patch });
    connectStore.set({ syncing });
    act(() => root.render(<SyncSettings />));
    await flush();
    expect(host.querySelector('.connect-sync-line')!.textContent).toBe(line());
    expect(host.querySelector('.connect-sync-status')!.classList.contains('is-error')).toBe(error);
    expect(button(t('connect.sync.now'))!.disabled).toBe(syncing);
  });

  test('turning sync off forgets the folder and the failure', async () => {
    saveConnectSettings({ syncFolder: '/cloud', lastSyncError: 'x' });
    act(() => root.render(<SyncSettings />));
    act(() => button(t('connect.sync.off'))!.click());
    expect(connectSettings()).toMatchObject({ syncFolder: null, lastSyncError: null });
    expect(host.querySelector('.connect-sync-status')).toBeNull();
  });
});

describe('UpdateSettings', () => {
  const manifest = (version: string) => JSON.stringify({ version, url: 'https://example.com/get' });

  test.each([
    ['a blank address', '  ', null, () => t('connect.update.disabled')],
    ['the same version', 'https://u.example/m.json', () => manifest('1.3.6'), () => t('connect.update.latest', { v: '1.3.6' })],
    ['a newer version', 'https://u.example/m.json', () => manifest('v2.0.0'), () => t('connect.update.available', { v: '2.0.0' })],
    ['an invalid manifest', 'https://u.example/m.json', () => '{"version":"1.2.3.4.5"}', () => t('connect.update.failed')],
    ['a failed fetch', 'https://u.example/m.json', () => Promise.reject('timed out'), () => t('connect.update.failed')],
  ])('%s: the button saves the trimmed address and tells the result', async (_name, typed, answer, line) => {
    if (answer) handlers.fetch_text = answer;
    act(() => root.render(<UpdateSettings />));
    await flush();
    expect(host.querySelector('.field-hint')!.textContent).toBe('v1.3.6');
    const input = host.querySelector<HTMLInputElement>('#connect-update-url')!;
    act(() => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input, ` ${typed} `);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => button(t('connect.update.check'))!.click());
    await flush();
    expect(connectSettings().updateUrl).toBe(typed.trim());
    expect(host.querySelector('.connect-update-result')!.textContent).toBe(line());
    expect(connectStore.get().update !== null).toBe(line() === t('connect.update.available', { v: '2.0.0' }));
  });

  test('a known update shows without a check of its own', async () => {
    connectStore.set({ update: { version: '3.1', notes: '', url: '' } });
    act(() => root.render(<UpdateSettings />));
    await flush();
    expect(host.querySelector('.connect-update-result')!.textContent).toBe(t('connect.update.available', { v: '3.1' }));
  });
});
