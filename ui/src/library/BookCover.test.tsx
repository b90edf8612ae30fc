// Covers of the library's cards: the pictures they let go of, and the shared state they follow.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

vi.mock('../api/bridge', () => ({ invoke: async () => null, listen: async () => () => {}, contentUrl: (p: string) => `/orvel/${p}` }));

const { BookCover, CoverScope, ScopedCover } = await import('./BookCover');
const { bumpCover, coversWaitForRest } = await import('./store');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const book = (id: string) => ({ id, title: `Book ${id}`, author: null, kind: 'text' });

let el: HTMLDivElement;
let root: Root;
beforeEach(() => {
  el = document.createElement('div');
  document.body.append(el);
  root = createRoot(el);
});
afterEach(() => {
  act(() => root.unmount());
  el.remove();
  vi.useRealTimers();
});

const img = () => el.querySelector('img');
const inScope = (id: string) => <CoverScope><ScopedCover book={book(id)} /></CoverScope>;
const alone = (id: string) => <BookCover book={book(id)} />;

describe.each([['a cover of the grid', inScope], ['a cover on its own', alone]])('%s', (_name, draw) => {
  test('lets go of its picture when it shows another book, and when it is taken off the page', () => {
    act(() => root.render(draw('a1')));
    const first = img()!;
    expect(first.getAttribute('src')).toBe('/orvel/cover/a1');
    act(() => root.render(draw('b2')));
    expect(first.hasAttribute('src')).toBe(false);
    const second = img()!;
    expect(second).not.toBe(first);
    expect(second.getAttribute('src')).toBe('/orvel/cover/b2');
    act(() => root.render(<div />));
    expect(second.hasAttribute('src')).toBe(false);
  });
});

describe('covers in one scope', () => {
  test('wait while the library scrolls and load once it rests', () => {
    vi.useFakeTimers();
    act(() => root.render(<CoverScope><ScopedCover book={book('c3')} /><ScopedCover book={book('d4')} /></CoverScope>));
    expect(el.querySelectorAll('img')).toHaveLength(2);
    act(() => root.render(<CoverScope><ScopedCover book={book('e5')} /><ScopedCover book={book('f6')} /></CoverScope>));
    act(() => coversWaitForRest());
    expect(el.querySelectorAll('img')).toHaveLength(0);
    expect(el.querySelectorAll('.gen-cover')).toHaveLength(2);
    act(() => vi.advanceTimersByTime(250));
    expect([...el.querySelectorAll('img')].map((i) => i.getAttribute('src'))).toEqual(['/orvel/cover/e5', '/orvel/cover/f6']);
  });

  test('ask for a cover again once it has changed', () => {
    act(() => root.render(inScope('a7')));
    expect(img()!.getAttribute('src')).toBe('/orvel/cover/a7');
    act(() => bumpCover('a7'));
    expect(img()!.getAttribute('src')).toMatch(/^\/orvel\/cover\/a7\?v=\d+$/);
  });
});
