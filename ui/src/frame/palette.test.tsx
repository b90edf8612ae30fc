// Palette ranking over English labels, Korean wording and search words; the palette's keys and
// its book search.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', () => ({
  invoke: (...a: unknown[]) => invoke(...a), listen: async () => () => {}, contentUrl: (p: string) => `orvel://localhost/${p}`,
}));

const { fuzzyScore, paletteCommands, rankCommands } = await import('./palette');
const { CommandPalette } = await import('./CommandPalette');
const { setUiLanguage } = await import('../i18n');
const { appState, resetAppStateForTests, setAppState } = await import('../stores/appState');
const { resetUiSettingsForTests, uiSettings } = await import('../stores/settings');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeAll(async () => {
  await setUiLanguage('en');
});
beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue([]);
  resetAppStateForTests();
  resetUiSettingsForTests();
});

describe('fuzzyScore', () => {
  it.each([
    ['Show library', 'lib', 995],
    ['Show library', 'shlb', 51],
    ['Show library', 'xyz', -1],
    ['Show library', '', 0],
    ['Show library', 'LIB', 995],
    ['Show library', 'show lib', 134],
    ['서재 보기', '서재', 1000],
    ['책 폴더 추가', '폴더', 998],
    ['서재 보기', '서보', 23],
    ['서재 보기', '보서', -1],
  ])('%s for %s is %i', (text, query, want) => {
    expect(fuzzyScore(text, query)).toBe(want);
  });
});

describe('command ranking', () => {
  const ids = (q: string) => rankCommands(paletteCommands(), q).map((c) => c.id);

  it.each([
    // query, the command that must come first
    ['library', 'go-library'],
    ['settings', 'go-settings'],
    ['dark', 'theme-dark'],
    ['gutenberg', 'go-discover'],
    ['위키문헌', 'go-discover'],
    ['서재', 'go-library'],
    ['설정', 'go-settings'],
    ['다크', 'theme-dark'],
    ['폴더 추가', 'add-folder'],
    ['flashcard', 'ext-annotations-review'],
    ['downloads', 'downloads'],
    ['dwnld', 'go-discover'],
  ])('%s ranks %s first', (query, first) => {
    expect(ids(query)[0]).toBe(first);
  });

  it('keeps at most 8 matches, drops non-matches, and keeps list order on equal scores', () => {
    const themes = ids('theme');
    expect(themes.slice(0, 5)).toEqual(['theme-light', 'theme-sepia', 'theme-dark', 'theme-black', 'theme-system']);
    expect(ids('e').length).toBe(8);
    expect(ids('qqqzzz')).toEqual([]);
  });

  it('shows the first six commands without a search text', () => {
    expect(ids('')).toEqual(['go-home', 'go-library', 'go-text', 'go-comic', 'go-pdf', 'go-fav']);
    expect(ids('   ')).toHaveLength(6);
  });

  it('lists feature pages and commands after its own, each once', () => {
    const all = paletteCommands().map((c) => c.id);
    expect(all).toContain('ext-page-series');
    expect(all.indexOf('ext-page-series')).toBeGreaterThan(all.indexOf('downloads'));
    expect(all.filter((id) => id.endsWith('addFolder') || id === 'add-folder')).toEqual(['add-folder']);
    expect(all.filter((id) => /rescan/i.test(id))).toEqual(['rescan']);
  });

  it('offers the opposite of the current always-on-top state', () => {
    const label = () => paletteCommands().find((c) => c.id === 'on-top')!.label;
    expect(label()).toBe('Keep window on top');
    paletteCommands().find((c) => c.id === 'on-top')!.run();
    expect(uiSettings().alwaysOnTop).toBe(true);
    expect(label()).toBe('Turn off always on top');
  });
});

describe('the palette dialog', () => {
  let host: HTMLDivElement;
  let root: ReturnType<typeof createRoot>;
  beforeEach(() => {
    vi.useFakeTimers();
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
    setAppState({ palette: true });
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.useRealTimers();
  });

  const book = (id: string, title: string, progress = 0) => ({ id, title, author: null, progress, kind: 'text' });
  const input = () => host.querySelector('input')!;
  const rows = () => [...host.querySelectorAll('[role=option]')].map((r) => r.textContent);
  const type = async (text: string) => {
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input(), text);
      input().dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const press = (key: string) => act(() => {
    input().dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  });
  const settle = () => act(async () => {
    await vi.advanceTimersByTimeAsync(100);
  });

  it('searches books after a pause, puts them first, and drops an answer for an older text', async () => {
    let resolveOld: (v: unknown) => void = () => {};
    invoke.mockImplementation((name: string, args: { query: string }) => {
      if (args.query === '') return Promise.resolve([book('r1', 'Recent', 0.42)]);
      if (args.query === 'moby') return new Promise((r) => (resolveOld = r));
      return Promise.resolve([book('m2', 'Moby Dick, second edition')]);
    });
    act(() => root.render(<CommandPalette />));
    await settle();
    expect(invoke).toHaveBeenCalledWith('list_books', { query: '', filter: 'all', sort: 'recent' });
    expect(rows()[0]).toContain('Recent');
    expect(rows()[0]).toContain('42%');
    expect(rows()).toHaveLength(7);
    // Before the answer for a new text, the books of the old one are not listed.
    await type('favorites');
    expect(rows().join()).not.toContain('Recent');

    await type('moby');
    await settle();
    await type('moby dick');
    await settle();
    await act(async () => resolveOld([book('old', 'Stale answer')]));
    expect(rows()[0]).toContain('Moby Dick');
    expect(rows().join()).not.toContain('Stale');
  });

  it('moves with the arrows (clamped), runs with Enter and closes', async () => {
    invoke.mockResolvedValue([]);
    act(() => root.render(<CommandPalette />));
    await settle();
    press('ArrowUp');
    for (let i = 0; i < 10; i++) press('ArrowDown');
    expect(host.querySelector('[aria-selected=true]')!.textContent).toContain('Show favorites');
    press('Enter');
    expect(appState()).toMatchObject({ palette: false, page: 'library', filter: 'favorite' });
  });

  it('shows no results for a text nothing matches, and Escape closes', async () => {
    act(() => root.render(<CommandPalette />));
    await type('qqqzzz');
    await settle();
    expect(host.textContent).toContain('No results');
    press('Escape');
    expect(appState().palette).toBe(false);
  });
});
