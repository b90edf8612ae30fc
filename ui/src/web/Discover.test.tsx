import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a), listen: async () => () => {} }));
// The link and catalogue tabs have tests of their own; here they only show what they were given.
vi.mock('./link/LinkTab', () => ({ LinkTab: ({ initialUrl }: { initialUrl?: string | null }) => <p className="link-stub">{initialUrl ?? '-'}</p> }));
vi.mock('./catalogue/CatalogueBrowser', () => ({ CatalogueBrowser: () => <p className="opds-stub" /> }));
const checkFeeds = vi.fn();
vi.mock('./feeds', () => ({ checkFeeds: () => checkFeeds(), startAutoFeedChecks: () => () => {} }));
vi.mock('../controls/toasts', () => ({ showToast: vi.fn() }));

const { Discover } = await import('./Discover');
const tabs = await import('./discover/tabs');
const { runFeedCheckCommand, importFeature } = await import('./feature');
const { showToast } = await import('../controls/toasts');
const { setUiLanguage } = await import('../i18n');
const { appState, resetAppStateForTests } = await import('../stores/appState');
const { resetUiSettingsForTests, updateUiSettings } = await import('../stores/settings');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let el: HTMLDivElement | null = null;
let root: Root;
async function mount() {
  el = document.createElement('div');
  document.body.append(el);
  root = createRoot(el);
  await act(async () => root.render(<Discover />));
}
function unmount() {
  if (!el) return;
  act(() => root.unmount());
  el.remove();
  el = null;
}
const selected = () => el!.querySelector('[role=tab][aria-selected=true]')!.id.replace('dc-tab-', '');

beforeEach(async () => {
  localStorage.clear();
  tabs.resetDiscoverTabsForTests();
  resetAppStateForTests();
  resetUiSettingsForTests();
  invoke.mockReset();
  invoke.mockResolvedValue({ results: [], count: 0, hasNext: false });
  vi.mocked(showToast).mockClear();
  checkFeeds.mockReset();
  await setUiLanguage('en');
});
afterEach(unmount);

describe('the first tab', () => {
  it.each([
    ['Korean without a stored tab', 'ko', null, 'wikisource'],
    ['another language without a stored tab', 'en', null, 'gutenberg'],
    ['a stored tab', 'ko', 'link', 'link'],
    ['a stored id that is no tab', 'de', 'settings', 'gutenberg'],
  ])('%s', async (_name, lang, stored, want) => {
    await setUiLanguage(lang as 'ko');
    if (stored) localStorage.setItem(tabs.TAB_KEY, stored);
    await mount();
    expect(selected()).toBe(want);
  });

  it('is the tab chosen last in this run, and the keys move through the list', async () => {
    await mount();
    const list = el!.querySelector<HTMLElement>('[role=tablist]')!;
    const key = (k: string) => act(() => list.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true })));
    key('ArrowLeft');
    expect(selected()).toBe('wikisource');
    key('ArrowLeft');
    expect(selected()).toBe('link');
    key('Home');
    key('ArrowRight');
    key('ArrowRight');
    expect(selected()).toBe('opds');
    expect(document.activeElement?.id).toBe('dc-tab-opds');
    expect(localStorage.getItem(tabs.TAB_KEY)).toBe('opds');
    unmount();
    localStorage.setItem(tabs.TAB_KEY, 'link');
    await mount();
    expect(selected()).toBe('opds');
  });
});

describe('openDiscoverTab', () => {
  it('switches a shown page, and hands an address to the link tab once', async () => {
    await mount();
    await act(async () => tabs.openDiscoverTab('link', 'https://blog.example/post'));
    expect(selected()).toBe('link');
    expect(appState().page).toBe('discover');
    expect(el!.querySelector('.link-stub')!.textContent).toBe('https://blog.example/post');
    // Shown again, the tab starts empty.
    await act(async () => tabs.openDiscoverTab('gutenberg'));
    await act(async () => tabs.openDiscoverTab('link'));
    expect(el!.querySelector('.link-stub')!.textContent).toBe('-');
  });

  it('takes a page that is not shown to the tab, with the address waiting for it', async () => {
    tabs.openDiscoverTab('link', 'example.org/a');
    await mount();
    expect(selected()).toBe('link');
    expect(el!.querySelector('.link-stub')!.textContent).toBe('example.org/a');
  });
});

describe('the import commands', () => {
  it('lists each command once, one of them adding files', () => {
    expect(importFeature.commands!.map((c) => c.id)).toEqual(['add-files', 'web-save', 'feed-add', 'feed-check']);
  });

  it('without a feed, the feed check says so and opens the catalogue tab', async () => {
    await runFeedCheckCommand();
    expect(checkFeeds).not.toHaveBeenCalled();
    expect(vi.mocked(showToast).mock.calls).toEqual([['You haven’t subscribed to any feeds yet. Add one in My catalogs.', 'info']]);
    expect(appState().page).toBe('discover');
    expect(tabs.firstTab()).toBe('opds');
  });

  it.each([
    [3, ['3 new posts in your feeds', 'success']],
    [1, ['1 new post in your feeds', 'success']],
    [0, ['No new posts', 'info']],
  ])('with feeds, %i new posts', async (total, toast) => {
    updateUiSettings({ sources: [{ id: 's', name: 'Blog', url: 'https://blog.example/feed', kind: 'feed' }] });
    checkFeeds.mockResolvedValue(total);
    await runFeedCheckCommand();
    expect(vi.mocked(showToast).mock.calls).toEqual([toast]);
  });
});
