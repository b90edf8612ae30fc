// The all-highlights page: one request per pause in typing, groups by book in result order, and
// one Markdown file for all books in reading order.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { BookHighlight } from './api';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { setUiLanguage } = await import('../i18n');
const { HighlightsPage, allHighlightsMarkdown, groupByBook } = await import('./HighlightsPage');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const bh = (id: number, bookId: string, chapter: number, start: number, text: string): BookHighlight => ({
  id, bookId, kind: 'text', chapter, start, end: start + text.length, text, color: 'yellow', note: '', createdAt: 0, updatedAt: 100 - id,
  bookTitle: `Book ${bookId}`, bookAuthor: bookId === 'a' ? 'Ann' : null, bookKind: 'text',
});
// Newest change first, as the back end answers.
const result = [bh(1, 'a', 3, 0, 'late'), bh(2, 'b', 0, 0, 'other'), bh(3, 'a', 0, 9, 'early')];

let root: Root | null = null;
beforeAll(async () => {
  await setUiLanguage('en');
});
afterEach(() => {
  act(() => root?.unmount());
  document.body.replaceChildren();
  vi.useRealTimers();
  invoke.mockReset();
});

describe('grouping and export', () => {
  it('groups by book in result order and exports each book by chapter and position, books apart by ---', () => {
    const groups = groupByBook(result);
    expect(groups.map((g) => [g.bookId, g.items.map((h) => h.id)])).toEqual([['a', [1, 3]], ['b', [2]]]);
    const md = allHighlightsMarkdown(groups, (h) => `Chapter ${h.chapter + 1}`);
    expect(md.indexOf('> early')).toBeLessThan(md.indexOf('> late'));
    expect(md.split('\n---\n')).toHaveLength(2);
    expect(md).toMatch(/^# Book a\n\n\*Ann\*/);
    expect(md).toContain('# Book b');
  });
});

describe('HighlightsPage', () => {
  it('asks once 150 ms after the last keystroke and says when nothing matches', async () => {
    vi.useFakeTimers();
    invoke.mockImplementation(async (_n: string, args: { query: string }) => (args.query === '' ? result : []));
    const el = document.createElement('div');
    document.body.appendChild(el);
    root = createRoot(el);
    await act(async () => root!.render(<HighlightsPage />));
    await act(async () => vi.advanceTimersByTime(200));
    expect(el.querySelectorAll('.an-hp-group')).toHaveLength(2);
    expect(el.querySelector('.an-hp-sub')!.textContent).toBe('3 highlights from 2 books');
    const input = el.querySelector('input')!;
    for (const q of ['z', 'ze', 'zeb', 'zebr', 'zebra']) {
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, q);
        input.dispatchEvent(new Event('input', { bubbles: true }));
        vi.advanceTimersByTime(40);
      });
    }
    await act(async () => vi.advanceTimersByTime(200));
    expect(invoke.mock.calls.map((c) => c[1].query)).toEqual(['', 'zebra']);
    expect(el.textContent).toContain('No matching highlights');
  });
});
