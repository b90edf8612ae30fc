// The selection bar and the tags dialog against a mocked back end: what each control sends.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import type { BookListItem } from '../types';

const invoke = vi.fn(async (name: string, _args?: unknown): Promise<unknown> => (name === 'lib_all_tags' ? [] : name === 'lib_reset_progress' ? [] : null));
vi.mock('../../api/bridge', () => ({ invoke, listen: async () => () => {}, contentUrl: (p: string) => `/orvel/${p}` }));

const { setUiLanguage } = await import('../../i18n');
const { DialogHost } = await import('../../controls/dialogs');
const { SelectionBar } = await import('./SelectionBar');
const { BookList } = await import('../bookList');
const { setSelection, clearSelection } = await import('../store');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const book = (id: string, extra: Partial<BookListItem> = {}): BookListItem => ({
  id, path: `/b/${id}.epub`, title: `Book ${id}`, author: null, series: null, volume: null, format: 'epub', kind: 'text',
  size: 1, addedAt: 1, lastOpened: null, progress: 0, position: null, finished: false, favorite: false, shelf: null,
  rating: 0, tags: [], ...extra,
});

let el: HTMLDivElement;
let root: Root;
beforeAll(async () => {
  await setUiLanguage('en');
});
beforeEach(() => {
  invoke.mockClear();
  el = document.createElement('div');
  document.body.append(el);
  root = createRoot(el);
});
afterEach(() => {
  act(() => clearSelection());
  act(() => root.unmount());
  el.remove();
});

function show(books: BookListItem[]) {
  act(() => root.render(<><SelectionBar books={BookList.of(books)} trashMode={false} collectionId={null} /><DialogHost /></>));
  act(() => setSelection({ ids: new Set(books.map((b) => b.id)), anchor: books[0].id }));
}
const button = (name: string) => {
  const b = [...document.querySelectorAll<HTMLButtonElement>('button')].find((x) => x.title === name || x.getAttribute('aria-label') === name || x.textContent === name);
  if (!b) throw new Error(`no button ${name}`);
  return b;
};
const click = async (b: HTMLElement) => {
  await act(async () => b.click());
};
const calls = (name: string) => invoke.mock.calls.filter((c) => c[0] === name).map((c) => c[1]);

describe('the selection bar', () => {
  test('with only some favourites the toggle adds all of them', async () => {
    show([book('a', { favorite: true }), book('b', { favorite: true }), book('c')]);
    expect(document.querySelector('[role=toolbar]')?.getAttribute('aria-label')).toBe('Actions for selected books');
    await click(button('Add to favorites'));
    expect(calls('lib_set_flag_many')).toEqual([{ bookIds: ['a', 'b', 'c'], flag: 'favorite', value: true }]);
  });

  test('with every book finished the finish toggle resets reading state instead', async () => {
    show([book('a', { finished: true }), book('b', { finished: true })]);
    await click(button('Mark as unread'));
    expect(calls('lib_reset_progress')).toEqual([{ bookIds: ['a', 'b'] }]);
    expect(calls('lib_set_flag_many')).toEqual([]);
  });

  test('the rating popover sends the chosen star for every book, or 0 to clear', async () => {
    show([book('a'), book('b')]);
    await click(button('Rating'));
    await click(button('3 stars'));
    expect(document.querySelector('.rating-popover')).toBeNull();
    await click(button('Rating'));
    await click([...document.querySelectorAll<HTMLButtonElement>('.rating-popover button')].find((b) => b.textContent === 'Clear rating')!);
    expect(calls('lib_set_rating')).toEqual([{ bookIds: ['a', 'b'], rating: 3 }, { bookIds: ['a', 'b'], rating: 0 }]);
  });

  test('the tags dialog removes struck partial tags and keeps the others', async () => {
    show([book('a', { tags: ['sf', 'old'] }), book('b', { tags: ['sf', 'old'] }), book('c', { tags: ['sf'] })]);
    await click(button('Tags'));
    const dialog = document.querySelector('[role=dialog]')!;
    expect(dialog.getAttribute('aria-label')).toBe('Edit tags');
    expect([...dialog.querySelectorAll('.tag-chip')].map((c) => c.textContent)).toEqual(['#sf']);
    const input = dialog.querySelector<HTMLInputElement>('input')!;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input, '#new,');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect([...dialog.querySelectorAll('.tag-chip')].map((c) => c.textContent)).toEqual(['#sf', '#new']);
    // Struck, the partial tag goes from the two books that have it.
    await click([...dialog.querySelectorAll<HTMLButtonElement>('.tag-pill.partial')].find((b) => b.textContent === '#old')!);
    await click(button('Remove tag sf'));
    await click(button('Save'));
    expect(calls('lib_set_tags')).toEqual([{ bookIds: ['a', 'b', 'c'], add: ['new'], remove: ['sf', 'old'] }]);
    expect(document.querySelector('[role=dialog]')).toBeNull();
    // The tag cache is loaded again after the change.
    expect(calls('lib_all_tags').length).toBeGreaterThanOrEqual(1);
  });
});
