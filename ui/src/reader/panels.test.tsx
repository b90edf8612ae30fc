import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../api/bridge', () => ({ invoke: async () => null, listen: async () => () => {} }));

const { DisplayPanel, SearchPanel, setDisplaySection } = await import('./panels');
const settings = await import('../stores/settings');
const { readerSettings } = await import('./settings');
const { setUiLanguage } = await import('../i18n');
await setUiLanguage('en');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let el: HTMLDivElement;
let root: Root;
beforeEach(() => {
  settings.resetUiSettingsForTests();
  localStorage.clear();
  el = document.createElement('div');
  document.body.append(el);
  root = createRoot(el);
});
afterEach(() => {
  act(() => root.unmount());
  el.remove();
  vi.useRealTimers();
});

function type(input: HTMLInputElement, v: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, v);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

function fakeHandle() {
  const queries: string[] = [];
  const handle = {
    search: vi.fn(async (q: string) => {
      queries.push(q);
      return [{ chapter: 2, snippet: `…a ${q} here…`, occurrence: 0, label: 'Page 3' }];
    }),
    openHit: vi.fn(),
    clearSearch: vi.fn(),
  };
  return { handle, queries };
}

describe('search panel', () => {
  it('typing letter by letter searches once, 300 ms after the last letter', async () => {
    vi.useFakeTimers();
    const { handle, queries } = fakeHandle();
    act(() => root.render(<SearchPanel handle={handle as never} onClose={() => {}} />));
    const input = el.querySelector<HTMLInputElement>('[data-reader-search]')!;
    for (const v of ['k', 'ki', 'kit', 'kite']) {
      type(input, v);
      act(() => vi.advanceTimersByTime(200));
    }
    expect(queries).toEqual([]);
    await act(async () => vi.advanceTimersByTime(100));
    expect(queries).toEqual(['kite']);
    expect(el.querySelector('.ov-hit mark')?.textContent).toBe('kite');
    expect(localStorage.getItem('ov.lastSearch')).toContain('kite');
  });

  it('Enter searches at once and the pending timer search then replaces it; closing clears the mark', async () => {
    vi.useFakeTimers();
    const { handle, queries } = fakeHandle();
    act(() => root.render(<SearchPanel handle={handle as never} onClose={() => {}} />));
    const input = el.querySelector<HTMLInputElement>('[data-reader-search]')!;
    type(input, '  kite ');
    await act(async () => {
      input.form!.requestSubmit();
    });
    expect(queries).toEqual(['kite']);
    await act(async () => vi.advanceTimersByTime(300));
    expect(queries).toEqual(['kite', 'kite']);
    act(() => root.unmount());
    expect(handle.clearSearch).toHaveBeenCalled();
    root = createRoot(el);
  });

  it('reopening shows the last search text selected', () => {
    localStorage.setItem('ov.lastSearch', JSON.stringify('lighthouse'));
    const { handle } = fakeHandle();
    act(() => root.render(<SearchPanel handle={handle as never} onClose={() => {}} />));
    const input = el.querySelector<HTMLInputElement>('[data-reader-search]')!;
    expect(input.value).toBe('lighthouse');
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 10]);
  });
});

describe('display settings by kind', () => {
  const headings = () => [...el.querySelectorAll('h3')].map((h) => h.textContent);

  it.each([
    ['text', ['Theme', 'Text', 'Layout', 'Book formatting']],
    ['fixed', ['Theme', 'Layout']],
    ['comic', ['Theme']],
  ])('%s books show %j', (kind, want) => {
    act(() => root.render(<DisplayPanel bookId="b" kind={kind} onClose={() => {}} />));
    expect(headings()).toEqual(want);
  });

  it('a fixed-layout book offers the page layout only', () => {
    act(() => root.render(<DisplayPanel bookId="b" kind="fixed" onClose={() => {}} />));
    expect(el.textContent).toContain('Page layout');
    expect(el.textContent).not.toContain('Page turning');
    expect(el.querySelector('.ov-preview')).toBeNull();
  });

  it('a PDF book shows the section its viewer registered', () => {
    setDisplaySection('pdf', () => <section><h3>PDF view</h3></section>);
    act(() => root.render(<DisplayPanel bookId="b" kind="pdf" onClose={() => {}} />));
    expect(headings()).toEqual(['Theme', 'PDF view']);
  });

  it('Scroll hides page layout and page turn effect; a custom font name loses its quotes', () => {
    settings.updateUiSettings({ reader: { layout: 'scroll', fontFamily: "'Noto Serif', sans-serif" } });
    act(() => root.render(<DisplayPanel bookId="b" kind="text" onClose={() => {}} />));
    expect(el.textContent).not.toContain('Page layout');
    expect(el.textContent).not.toContain('Page turn effect');
    const name = el.querySelector<HTMLInputElement>('input.ov-input')!;
    expect(name.value).toBe('Noto Serif');
    type(name, "Nanum'Myeongjo");
    expect(readerSettings().fontFamily).toBe("'NanumMyeongjo', sans-serif");
  });
});
