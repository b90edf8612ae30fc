import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { resetAppStateForTests, setAppState, appState } from '../stores/appState';
import { resetUiSettingsForTests, uiSettings } from '../stores/settings';
import { t } from '../i18n';
import type { ReaderContext } from '../reader/overlays';
import { clampRatio, createProgressCoupler, ratioAfterKey, ratioAt, type PaneReader } from './split';
import { SplitDivider } from './SplitView';
import { pickSplitBooks, SplitPanel, SPLIT_LIST_MAX } from './SplitPanel';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  resetAppStateForTests();
  resetUiSettingsForTests();
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

describe('divider position', () => {
  test.each([
    [0, 22], [10, 22], [22, 22], [50, 50], [78, 78], [99, 78], [Number.NaN, 50],
  ])('clamp %s → %s', (v, want) => expect(clampRatio(v)).toBe(want));

  test.each([
    // pointer x, layout left, width → ratio
    [600, 100, 1000, 50],
    [100, 100, 1000, 22],
    [1200, 100, 1000, 78],
    [400, 100, 0, 50],
  ])('pointer at %s over [%s, +%s] gives %s', (x, left, width, want) => expect(ratioAt(x, left, width)).toBe(want));

  test.each([
    [50, 'ArrowLeft', 48], [50, 'ArrowRight', 52], [23, 'ArrowLeft', 22], [22, 'ArrowLeft', 22], [77, 'ArrowRight', 78],
    [50, 'ArrowUp', null], [50, 'Enter', null],
  ])('%s with %s gives %s', (ratio, k, want) => expect(ratioAfterKey(ratio, k)).toBe(want));
});

describe('SplitDivider', () => {
  test('arrow keys step by 2 without reaching the reader, a double click resets to 50, the value is whole', () => {
    let ratio = 50.4;
    const seen: number[] = [];
    const draw = () => act(() => root.render(
      <SplitDivider ratio={ratio} layout={() => null} onChange={(r) => { seen.push(r); ratio = r; draw(); }} />));
    draw();
    const sep = host.querySelector<HTMLElement>('[role=separator]')!;
    expect(sep.getAttribute('aria-valuenow')).toBe('50');
    expect([sep.getAttribute('aria-valuemin'), sep.getAttribute('aria-valuemax')]).toEqual(['22', '78']);
    const reader = vi.fn();
    window.addEventListener('keydown', reader);
    const press = (k: string) => act(() => void sep.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true })));
    press('ArrowLeft');
    press('ArrowLeft');
    expect(sep.getAttribute('aria-valuenow')).toBe('46');
    expect(reader).not.toHaveBeenCalled();
    press('Tab');
    expect(reader).toHaveBeenCalledTimes(1);
    window.removeEventListener('keydown', reader);
    act(() => void sep.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    expect(seen.at(-1)).toBe(50);
  });
});

describe('progress coupling', () => {
  function setup(other: { progress: number | null } | null) {
    vi.useFakeTimers();
    const seeks: number[] = [];
    const reader: PaneReader | null = other && { seek: (f) => seeks.push(f), progress: () => other.progress };
    const coupler = createProgressCoupler(() => reader);
    return { seeks, coupler };
  }

  test('the other pane follows 250 ms after the last change', () => {
    const { seeks, coupler } = setup({ progress: 0.1 });
    coupler.changed(0.3, true);
    vi.advanceTimersByTime(200);
    coupler.changed(0.4, true);
    vi.advanceTimersByTime(249);
    expect(seeks).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(seeks).toEqual([0.4]);
  });

  test.each([
    ['within 0.002 stays', 0.501, 0.5, []],
    ['exactly 0.002 away stays', 0.502, 0.5, []],
    ['further away moves', 0.503, 0.5, [0.5]],
    ['an unknown progress moves', null, 0.5, [0.5]],
  ] as const)('%s', (_name, own, progress, want) => {
    const { seeks, coupler } = setup({ progress: own });
    coupler.changed(progress, true);
    vi.advanceTimersByTime(250);
    expect(seeks).toEqual(want);
  });

  test('nothing moves while coupling is off for this pane, or without another reader', () => {
    const off = setup({ progress: 0 });
    off.coupler.changed(0.7, false);
    vi.advanceTimersByTime(1000);
    expect(off.seeks).toEqual([]);
    const alone = setup(null);
    alone.coupler.changed(0.7, true);
    expect(() => vi.advanceTimersByTime(1000)).not.toThrow();
  });
});

describe('side-by-side panel', () => {
  const ctx = (closePanel = vi.fn()) => ({
    opened: { book: { id: 'own', title: 'Own', kind: 'text', format: 'epub' } }, handle: null, location: null, stage: null,
    barsVisible: true, closePanel,
  }) as unknown as ReaderContext;

  test('lists at most 60 books other than this one, with the unknown author spelled out', () => {
    const list = [{ id: 'own', title: 'Own' }, ...Array.from({ length: 80 }, (_, i) => ({ id: `b${i}`, title: `B${i}`, author: i ? 'Ann' : '' }))];
    const picked = pickSplitBooks(list, 'own');
    expect(picked).toHaveLength(SPLIT_LIST_MAX);
    expect(picked[0]).toEqual({ id: 'b0', title: 'B0', author: null });
    expect(picked.some((b) => b.id === 'own')).toBe(false);
    expect(pickSplitBooks({ error: 1 }, 'own')).toEqual([]);
  });

  test('search waits 120 ms after the last keystroke; the buttons open beside or in a new tab', async () => {
    vi.useFakeTimers();
    setAppState({ tabs: ['own'], bookId: 'own' });
    const list = vi.fn(async (q: string) => [{ id: 'own', title: 'Own' }, { id: `x-${q}`, title: `Found ${q}`, author: null }]);
    const closePanel = vi.fn();
    await act(async () => root.render(<SplitPanel ctx={ctx(closePanel)} list={list} />));
    expect(list.mock.calls.map((c) => c[0])).toEqual(['']);
    const input = host.querySelector<HTMLInputElement>('input[type=search]')!;
    const type = (v: string) => act(() => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input, v);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    type('ha');
    await act(async () => void vi.advanceTimersByTime(100));
    type('harb');
    await act(async () => void vi.advanceTimersByTime(119));
    expect(list).toHaveBeenCalledTimes(1);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(list.mock.calls.at(-1)?.[0]).toBe('harb');
    const items = [...host.querySelectorAll('.ct-split-item')];
    expect(items.map((i) => i.getAttribute('data-book-id'))).toEqual(['x-harb']);
    expect(items[0].querySelector('.ct-split-author')!.textContent).toBe(t('connect.unknownAuthor'));

    const [side, tab] = items[0].querySelectorAll('button');
    act(() => side.click());
    expect(appState().split).toBe('x-harb');
    expect(closePanel).toHaveBeenCalledTimes(1);
    act(() => tab.click());
    expect(appState().tabs).toEqual(['own', 'x-harb']);
    expect(appState().bookId).toBe('x-harb');
    expect(appState().split).toBeNull();
  });

  test('the rows are drawn from the first items of a long answer, before the whole list is in', async () => {
    let finish!: (v: unknown) => void;
    const list = vi.fn((_q: string, first?: (items: unknown[]) => void) => {
      first?.(Array.from({ length: 600 }, (_, i) => ({ id: `b${i}`, title: `B${i}`, author: 'Ann' })));
      return new Promise((r) => (finish = r));
    });
    await act(async () => root.render(<SplitPanel ctx={ctx()} list={list} />));
    expect(host.querySelectorAll('.ct-split-item')).toHaveLength(SPLIT_LIST_MAX);
    const firstRow = host.querySelector('.ct-split-item');
    await act(async () => finish(Array.from({ length: 9000 }, (_, i) => ({ id: `b${i}`, title: `B${i}`, author: 'Ann' }))));
    // The whole list changes nothing shown.
    expect(host.querySelector('.ct-split-item')).toBe(firstRow);
    expect(host.querySelectorAll('.ct-split-item')).toHaveLength(SPLIT_LIST_MAX);
  });

  test('a failed listing shows the empty list; the switch saves the coupling', async () => {
    await act(async () => root.render(<SplitPanel ctx={ctx()} list={async () => { throw new Error('db'); }} />));
    expect(host.querySelector('.ct-split-list')).toBeNull();
    expect(host.querySelector('.ct-split-status')).not.toBeNull();
    const sw = host.querySelector<HTMLButtonElement>('[role=switch]')!;
    act(() => sw.click());
    expect(uiSettings().connect.splitSync).toBe(true);
  });
});
