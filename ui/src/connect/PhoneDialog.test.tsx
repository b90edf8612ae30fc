import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a), listen: async () => () => {} }));

const { PhoneDialog } = await import('./PhoneDialog');
const { ConnectMount } = await import('./ConnectMount');
const { connectStore } = await import('./store');
const { toasts } = await import('../controls/toasts');
const { t } = await import('../i18n');
const { appState, resetAppStateForTests, setAppState } = await import('../stores/appState');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
let serial = 0;
const info = (n: number) => ({
  url: `http://192.168.1.20:8123/?t=token${n}`, ip: '192.168.1.20', port: 8123,
  qrSvg: `<svg xmlns="http://www.w3.org/2000/svg" data-n="${n}"><rect width="1" height="1"/></svg>`,
});

beforeEach(() => {
  serial = 0;
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string) => {
    if (cmd === 'remote_start') return info(++serial);
    if (cmd === 'remote_info') return null;
    return null;
  });
  connectStore.resetForTests();
  resetAppStateForTests();
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});
const calls = (cmd: string) => invoke.mock.calls.filter((c) => c[0] === cmd).length;
const button = (text: string) =>
  [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === text || b.getAttribute('aria-label') === text);
const qrSource = () => decodeURIComponent(host.querySelector<HTMLImageElement>('.connect-qr img')!.src);

describe('PhoneDialog', () => {
  test('starts the server once and shows its QR code, address and troubleshooting prefix', async () => {
    act(() => root.render(<PhoneDialog onClose={() => {}} />));
    expect(host.querySelector('.connect-qr-wait')).not.toBeNull();
    await flush();
    expect(calls('remote_start')).toBe(1);
    expect(host.querySelector('[role=img]')!.getAttribute('aria-label')).toBe(t('connect.phone.qrAlt'));
    expect(qrSource()).toContain('data-n="1"');
    expect(host.querySelector('.connect-url-text')!.textContent).toBe(info(1).url);
    expect(host.querySelector('.connect-phone-help')!.textContent).toContain(t('connect.phone.help.sameNet', { prefix: '192.168.1.' }));
  });

  test('a server that already runs is shown as it is, without a new start', async () => {
    connectStore.set({ remote: info(7) });
    act(() => root.render(<PhoneDialog onClose={() => {}} />));
    await flush();
    expect(calls('remote_start')).toBe(0);
    expect(host.querySelector('.connect-url-text')!.textContent).toBe(info(7).url);
  });

  test('copy writes the address and confirms; a refused clipboard shows nothing', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    act(() => root.render(<PhoneDialog onClose={() => {}} />));
    await flush();
    const before = toasts().length;
    await act(async () => host.querySelector<HTMLButtonElement>('.connect-url')!.click());
    await flush();
    expect(writeText).toHaveBeenCalledWith(info(1).url);
    expect(toasts().slice(before).map((x) => x.message)).toEqual([t('connect.phone.copied')]);
    writeText.mockRejectedValue(new Error('denied'));
    await act(async () => host.querySelector<HTMLButtonElement>('.connect-url')!.click());
    await flush();
    expect(toasts().length).toBe(before + 1);
  });

  test('Disconnect stops the server and closes; the next opening gets a new address', async () => {
    const close = vi.fn();
    act(() => root.render(<PhoneDialog onClose={close} />));
    await flush();
    await act(async () => button(t('connect.phone.stop'))!.click());
    await flush();
    expect(calls('remote_stop')).toBe(1);
    expect(connectStore.get().remote).toBeNull();
    expect(close).toHaveBeenCalledTimes(1);
    act(() => root.render(<></>));
    act(() => root.render(<PhoneDialog onClose={close} />));
    await flush();
    expect(host.querySelector('.connect-url-text')!.textContent).toBe(info(2).url);
    expect(qrSource()).toContain('data-n="2"');
  });

  test('a failed start shows the error with a retry that starts again', async () => {
    invoke.mockImplementationOnce(async () => {
      throw new Error('bind failed for http://10.0.0.2:9/?t=secret');
    });
    act(() => root.render(<PhoneDialog onClose={() => {}} />));
    await flush();
    expect(host.querySelector('[role=alert]')!.textContent).toBe(t('connect.phone.error'));
    expect(host.textContent).not.toContain('secret');
    expect(button(t('connect.phone.stop'))).toBeUndefined();
    await act(async () => button(t('connect.retry'))!.click());
    await flush();
    expect(calls('remote_start')).toBe(2);
    expect(host.querySelector('[role=alert]')).toBeNull();
    expect(host.querySelector('.connect-url-text')!.textContent).toBe(info(1).url);
  });

  test('Escape, the backdrop, the close button and Done close it and leave the server running', async () => {
    const close = vi.fn();
    act(() => root.render(<PhoneDialog onClose={close} />));
    await flush();
    const outer = vi.fn();
    window.addEventListener('keydown', outer);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    window.removeEventListener('keydown', outer);
    expect(outer).not.toHaveBeenCalled();
    host.querySelector('.dialog-backdrop')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    host.querySelector('.dialog-box')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    act(() => button(t('connect.close'))!.click());
    act(() => button(t('connect.done'))!.click());
    expect(close).toHaveBeenCalledTimes(4);
    expect(calls('remote_stop')).toBe(0);
  });

  test('the mount shows the dialog while phoneOpen is set and Done clears it', async () => {
    act(() => root.render(<ConnectMount />));
    await flush();
    expect(host.querySelector('.connect-phone')).toBeNull();
    act(() => setAppState({ phoneOpen: true }));
    await flush();
    expect(host.querySelector('.connect-phone')).not.toBeNull();
    act(() => button(t('connect.done'))!.click());
    expect(appState().phoneOpen).toBe(false);
    expect(host.querySelector('.connect-phone')).toBeNull();
  });
});
