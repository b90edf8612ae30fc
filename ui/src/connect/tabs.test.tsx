import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { appState, resetAppStateForTests, setAppState } from '../stores/appState';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({
  ...(await orig<typeof import('../api/bridge')>()),
  invoke: (...a: unknown[]) => invoke(...a),
}));

const { connectAppKey, connectReaderKey, loadTabTitle, resetTabTitlesForTests, SPLIT_PANEL_ID } = await import('./tabs');
const { TabsBar } = await import('./TabsBar');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const key = (k: string, mods: Partial<KeyboardEventInit> = {}) => new KeyboardEvent('keydown', { key: k, ctrlKey: true, ...mods });

beforeEach(() => {
  resetAppStateForTests();
  resetTabTitlesForTests();
  invoke.mockReset();
});

describe('reader keys of tabs and side by side', () => {
  type Case = [name: string, start: Partial<ReturnType<typeof appState>>, e: KeyboardEvent, handled: boolean,
    want: { bookId?: string | null; tabs?: string[]; split?: string | null }];
  const three = { tabs: ['A', 'B', 'C'], bookId: 'B' };
  const cases: Case[] = [
    ['Ctrl+Tab goes to the next tab', three, key('Tab'), true, { bookId: 'C' }],
    ['Ctrl+Shift+Tab goes back', three, key('Tab', { shiftKey: true }), true, { bookId: 'A' }],
    ['Ctrl+Tab wraps at the end', { ...three, bookId: 'C' }, key('Tab'), true, { bookId: 'A' }],
    ['Ctrl+Tab with one tab does nothing', { tabs: ['A'], bookId: 'A' }, key('Tab'), false, { bookId: 'A' }],
    ['Ctrl+W closes the current tab and shows the one now at its place', three, key('w'), true, { bookId: 'C', tabs: ['A', 'C'] }],
    ['Ctrl+W on the last tab shows the new last one', { ...three, bookId: 'C' }, key('w'), true, { bookId: 'B', tabs: ['A', 'B'] }],
    ['Ctrl+W on the only tab leaves the reader', { tabs: ['A'], bookId: 'A' }, key('w'), true, { bookId: null, tabs: [] }],
    ['Ctrl+W closes the side book first', { ...three, split: 'C' }, key('w'), true, { bookId: 'B', tabs: ['A', 'B', 'C'], split: null }],
    ['Ctrl+Shift+W is not closing', three, key('W', { shiftKey: true }), false, { bookId: 'B', tabs: ['A', 'B', 'C'] }],
    ['Ctrl+Alt+W is not closing', three, key('w', { altKey: true }), false, { bookId: 'B', tabs: ['A', 'B', 'C'] }],
    ['W alone is not closing', three, key('w', { ctrlKey: false }), false, { bookId: 'B', tabs: ['A', 'B', 'C'] }],
    ['Command+W closes too', three, key('w', { ctrlKey: false, metaKey: true }), true, { tabs: ['A', 'C'] }],
  ];
  test.each(cases)('%s', (_name, start, e, handled, want) => {
    setAppState(start);
    expect(connectReaderKey(e, { openPanel: () => {} })).toBe(handled);
    const s = appState();
    for (const [k, v] of Object.entries(want)) expect(s[k as keyof typeof s]).toEqual(v);
  });

  test('Ctrl+\\ opens the side-by-side panel', () => {
    const openPanel = vi.fn();
    setAppState({ tabs: ['A'], bookId: 'A' });
    expect(connectReaderKey(key('\\', { code: 'Backslash' }), { openPanel })).toBe(true);
    expect(openPanel).toHaveBeenCalledWith(SPLIT_PANEL_ID);
  });
});

describe('library keys', () => {
  test('Ctrl+Tab returns to the open books only while tabs exist', () => {
    expect(connectAppKey(key('Tab'))).toBe(false);
    setAppState({ tabs: ['A', 'B'], lastBook: 'A' });
    expect(connectAppKey(key('Tab'))).toBe(true);
    expect(appState().bookId).toBe('A');
  });
});

describe('tab titles', () => {
  test('each book is looked up once; a failed lookup gives an empty title', async () => {
    const get = vi.fn(async (id: string) => {
      if (id === 'bad') throw new Error('book not found');
      return { id, title: `Title ${id}` };
    });
    const [a1, a2] = await Promise.all([loadTabTitle('a', get), loadTabTitle('a', get)]);
    expect([a1, a2, await loadTabTitle('a', get)]).toEqual(['Title a', 'Title a', 'Title a']);
    expect(await loadTabTitle('bad', get)).toBe('');
    expect(await loadTabTitle('bad', get)).toBe('');
    expect(get.mock.calls.map((c) => c[0])).toEqual(['a', 'bad']);
  });
});

describe('TabsBar', () => {
  let host: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  const render = async (tabs: string[], current: string) => {
    await act(async () => root.render(<TabsBar tabs={tabs} current={current} visible />));
  };
  const tabEls = () => [...host.querySelectorAll<HTMLButtonElement>('[role=tab]')];

  test('titles arrive by get_book; "…" stands in while a title is unknown', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    invoke.mockImplementation(async (_cmd: string, { id }: { id: string }) => {
      if (id === 'B') await gate;
      return { id, title: `Book ${id}` };
    });
    setAppState({ tabs: ['A', 'B'], bookId: 'A' });
    await render(['A', 'B'], 'A');
    expect(tabEls().map((b) => b.textContent)).toEqual(['Book A', '…']);
    expect(tabEls().map((b) => b.getAttribute('aria-selected'))).toEqual(['true', 'false']);
    await act(async () => release());
    expect(tabEls().map((b) => b.textContent)).toEqual(['Book A', 'Book B']);
    expect(invoke.mock.calls.every((c) => c[0] === 'get_book')).toBe(true);
  });

  test('arrows move the focus, wrapping, without opening; Enter-click opens; middle click and x close', async () => {
    invoke.mockImplementation(async (_cmd: string, { id }: { id: string }) => ({ id, title: id }));
    setAppState({ tabs: ['A', 'B', 'C'], bookId: 'A' });
    await render(['A', 'B', 'C'], 'A');
    const [a] = tabEls();
    a.focus();
    const press = (el: Element, k: string) => act(() => void el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true })));
    press(a, 'ArrowLeft');
    expect(document.activeElement).toBe(tabEls()[2]);
    press(document.activeElement!, 'ArrowRight');
    expect(document.activeElement).toBe(tabEls()[0]);
    press(document.activeElement!, 'End');
    expect(document.activeElement).toBe(tabEls()[2]);
    expect(appState().bookId).toBe('A');

    // A click on the bar never reaches the reader behind it.
    const behind = vi.fn();
    document.body.addEventListener('click', behind);
    act(() => tabEls()[1].click());
    expect(appState().bookId).toBe('B');
    expect(behind).not.toHaveBeenCalled();
    document.body.removeEventListener('click', behind);

    act(() => void tabEls()[2].parentElement!.dispatchEvent(new MouseEvent('auxclick', { button: 1, bubbles: true })));
    expect(appState().tabs).toEqual(['A', 'B']);
    const close = host.querySelector<HTMLButtonElement>('.ct-tab-close')!;
    expect(close.getAttribute('title')).toMatch(/\(Ctrl\+W\)$/);
    act(() => close.click());
    expect(appState().tabs).toEqual(['B']);
  });
});
