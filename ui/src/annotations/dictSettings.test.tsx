import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { setUiLanguage } = await import('../i18n');
const { toasts } = await import('../controls/toasts');
const { uiSettings } = await import('../stores/settings');
const { DictionarySettings, countText } = await import('./dictSettings');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const dict = (id: number, name: string, wordCount: number, enabled = true) => ({ id, name, wordCount, enabled, createdAt: id });

let root: Root | null = null;
let host: HTMLDivElement;
const calls = (name: string) => invoke.mock.calls.filter((c) => c[0] === name);
const flush = async () => {
  for (let i = 0; i < 6; i++) await act(async () => { await Promise.resolve(); });
};

async function mount() {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(<DictionarySettings />));
  await flush();
}

beforeAll(async () => {
  await setUiLanguage('en');
});
let lastToast = 0;
const newToasts = () => toasts().filter((t) => t.id > lastToast).map((t) => [t.kind, t.message]);
beforeEach(() => {
  invoke.mockReset();
  lastToast = Math.max(0, ...toasts().map((t) => t.id));
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
});

describe('dictionary settings', () => {
  it('shows nothing until the list arrives, then the empty text', async () => {
    let answer: (v: unknown) => void = () => {};
    invoke.mockImplementation((name: string) => (name === 'annot_dict_list' ? new Promise((r) => { answer = r; }) : Promise.resolve(null)));
    await mount();
    expect(host.textContent).not.toContain('No offline dictionaries added.');
    expect(host.querySelector('.an-dict-rows')).toBeNull();
    await act(async () => answer([]));
    await flush();
    expect(host.textContent).toContain('No offline dictionaries added.');
  });

  it('lists dictionaries with their counts and switches and removes them', async () => {
    let list = [dict(1, 'Small', 1), dict(2, 'Big', 12345, false)];
    invoke.mockImplementation(async (name: string, args: { id?: number; enabled?: boolean }) => {
      if (name === 'annot_dict_list') return list;
      if (name === 'annot_dict_set_enabled') list = list.map((d) => (d.id === args.id ? { ...d, enabled: !!args.enabled } : d));
      if (name === 'annot_dict_remove') list = list.filter((d) => d.id !== args.id);
      return null;
    });
    await mount();
    const rows = [...host.querySelectorAll('.an-dict-rows li')];
    expect(rows.map((r) => r.textContent)).toEqual(['Small1 entry', 'Big12,345 entries']);
    const big = host.querySelector<HTMLButtonElement>('[aria-label="Use Big"]')!;
    expect(big.getAttribute('aria-checked')).toBe('false');
    await act(async () => big.click());
    await flush();
    expect(calls('annot_dict_set_enabled')).toEqual([['annot_dict_set_enabled', { id: 2, enabled: true }]]);
    expect(host.querySelector('[aria-label="Use Big"]')!.getAttribute('aria-checked')).toBe('true');

    await act(async () => host.querySelector<HTMLButtonElement>('[aria-label="Remove Small"]')!.click());
    await flush();
    expect(calls('annot_dict_remove')).toEqual([['annot_dict_remove', { id: 1 }]]);
    expect(newToasts()).toEqual([['info', 'Removed the “Small” dictionary']]);
    expect(host.querySelectorAll('.an-dict-rows li').length).toBe(1);
  });

  it('imports the chosen files one by one and reloads once', async () => {
    invoke.mockImplementation(async (name: string, args: { ifoPath?: string }) => {
      if (name === 'annot_dict_list') return [];
      if (name === 'plugin:dialog|open') return ['/d/a.ifo', '/d/b.ifo', '/d/c.ifo'];
      if (name === 'annot_dict_import') {
        if (args.ifoPath === '/d/b.ifo') throw 'not a StarDict .ifo file';
        return dict(args.ifoPath === '/d/a.ifo' ? 1 : 2, args.ifoPath === '/d/a.ifo' ? 'Alpha 2024' : 'Gamma', args.ifoPath === '/d/a.ifo' ? 1 : 2024);
      }
      return null;
    });
    await mount();
    expect(calls('annot_dict_list').length).toBe(1);
    const button = [...host.querySelectorAll('button')].find((b) => b.textContent === 'Add dictionary')!;
    await act(async () => button.click());
    await flush();
    expect(calls('plugin:dialog|open')[0][1]).toEqual({
      options: { multiple: true, filters: [{ name: 'StarDict (.ifo)', extensions: ['ifo'] }] },
    });
    expect(calls('annot_dict_import').map((c) => c[1])).toEqual([{ ifoPath: '/d/a.ifo' }, { ifoPath: '/d/b.ifo' }, { ifoPath: '/d/c.ifo' }]);
    expect(newToasts()).toEqual([
      ['success', 'Added the “Alpha 2024” dictionary (1 entry)'],
      ['error', 'Couldn’t add the dictionary: not a StarDict .ifo file'],
      ['success', 'Added the “Gamma” dictionary (2,024 entries)'],
    ]);
    expect(calls('annot_dict_list').length).toBe(2);
    expect(button.disabled).toBe(false);
  });

  it('does nothing when the file dialog is cancelled', async () => {
    invoke.mockImplementation(async (name: string) => (name === 'annot_dict_list' ? [] : null));
    await mount();
    const button = [...host.querySelectorAll('button')].find((b) => b.textContent === 'Add dictionary')!;
    await act(async () => button.click());
    await flush();
    expect(calls('annot_dict_import')).toEqual([]);
    expect(calls('annot_dict_list').length).toBe(1);
  });

  it('writes the online switch and the translation target into the settings', async () => {
    invoke.mockImplementation(async (name: string) => (name === 'annot_dict_list' ? [] : null));
    await mount();
    const options = [...host.querySelectorAll('option')].map((o) => o.value);
    expect(options).toEqual(['ko', 'en', 'ja', 'zh-CN', 'zh-TW', 'vi', 'es', 'fr', 'de']);
    const select = host.querySelector('select')!;
    await act(async () => {
      select.value = 'fr';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(uiSettings().annotations.translateTo).toBe('fr');
    const online = host.querySelector<HTMLButtonElement>('[aria-label="Also search online dictionary"]')!;
    const before = uiSettings().annotations.onlineDictionary;
    await act(async () => online.click());
    expect(uiSettings().annotations.onlineDictionary).toBe(!before);
  });

  it('formats counts in the interface language without touching digits in names', () => {
    expect(countText('annotations.dictImported', 12345, { name: 'Dict 12345' })).toBe('Added the “Dict 12345” dictionary (12,345 entries)');
  });
});
