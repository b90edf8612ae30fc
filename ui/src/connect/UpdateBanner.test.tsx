import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a), listen: async () => () => {} }));

const { UpdateBanner } = await import('./UpdateBanner');
const { connectStore } = await import('./store');
const { parseUpdateManifest } = await import('./update');
const { toasts } = await import('../controls/toasts');
const { t } = await import('../i18n');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
  connectStore.resetForTests();
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<UpdateBanner />));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const flush = () => act(async () => {
  for (let i = 0; i < 4; i++) await Promise.resolve();
});
const show = (info: { version: string; notes: string; url: string }) => act(() => connectStore.set({ update: info }));
const button = (text: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === text);
const opened = () => invoke.mock.calls.filter((c) => c[0] === 'plugin:opener|open_url').map((c) => c[1].url);

describe('UpdateBanner', () => {
  test('nothing shows without an update', () => {
    expect(host.innerHTML).toBe('');
  });

  test('markup in the notes is shown as text, never as elements', () => {
    const notes = '<img src=x onerror="alert(1)"><b>bold</b> fixes';
    show(parseUpdateManifest(JSON.stringify({ version: '9.0.0', notes, url: 'https://example.com/get' }), ''));
    const box = host.querySelector('.connect-update-notes')!;
    expect(box.textContent).toBe(notes);
    expect(box.querySelector('img, b')).toBeNull();
    expect(host.textContent).toContain(t('connect.update.title', { v: '9.0.0' }));
  });

  test('long notes are cut at 180 characters with an ellipsis', () => {
    show({ version: '2.0', notes: 'x'.repeat(200), url: '' });
    expect(host.querySelector('.connect-update-notes')!.textContent).toBe(`${'x'.repeat(180)}…`);
  });

  test.each([
    ['javascript:alert(1)'],
    ['file:///etc/passwd'],
    ['ftp://example.com/app.zip'],
    [''],
  ])('the address %j gets no download button and is never opened', async (url) => {
    show({ version: '2.0', notes: '', url });
    expect(button(t('connect.update.get'))).toBeUndefined();
    act(() => button(t('connect.update.later'))!.click());
    await flush();
    expect(connectStore.get().update).toBeNull();
    expect(opened()).toEqual([]);
  });

  test('Download opens a web address and clears the banner; a refusal shows the error toast', async () => {
    show({ version: '2.0', notes: '', url: 'https://example.com/get' });
    await act(async () => button(t('connect.update.get'))!.click());
    await flush();
    expect(opened()).toEqual(['https://example.com/get']);
    expect(connectStore.get().update).toBeNull();
    expect(host.querySelector('.connect-update-banner')).toBeNull();

    invoke.mockRejectedValueOnce(new Error('no browser'));
    const before = toasts().length;
    show({ version: '2.1', notes: '', url: 'http://example.com/get' });
    await act(async () => button(t('connect.update.get'))!.click());
    await flush();
    expect(toasts().slice(before).map((x) => [x.message, x.kind])).toEqual([[t('connect.update.openFailed'), 'error']]);
  });
});
