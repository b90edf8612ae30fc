import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../../api/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a), listen: async () => () => {} }));

const { SearchTab } = await import('./SearchTab');
const { gutenbergCatalogue, wikisourceCatalogue } = await import('./catalogues');
const { resetDiscoverCacheForTests, STATE_KEY } = await import('./cache');
const { setUiLanguage } = await import('../../i18n');
await setUiLanguage('en');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const book = (id: number) => ({
  id: String(id), title: `Book ${id}`, author: 'Doe, Jane', coverUrl: null, summary: null, language: 'en',
  formats: [{ label: 'EPUB', url: `https://x.org/${id}.epub`, mime: 'application/epub+zip' }], source: 'gutenberg',
});
const page = (ids: number[], count = ids.length, hasNext = false) => ({ results: ids.map(book), count, hasNext });
const searches = () => invoke.mock.calls.filter((c) => /_search$/.test(c[0] as string)).map((c) => c[1]);

let el: HTMLDivElement;
let root: Root;
const settle = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});
async function mount(catalogue = gutenbergCatalogue) {
  el = document.createElement('div');
  document.body.append(el);
  root = createRoot(el);
  await act(async () => root.render(<SearchTab catalogue={catalogue} />));
  await settle();
}
function unmount() {
  act(() => root.unmount());
  el.remove();
}
const field = () => el.querySelector<HTMLInputElement>('input[type=search]')!;
async function searchFor(text: string) {
  await act(async () => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    set.call(field(), text);
    field().dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => el.querySelector('form')!.requestSubmit());
  await settle();
}
const caption = () => el.querySelector('.dc-caption')!.textContent;
const titles = () => [...el.querySelectorAll('.dc-card-title')].map((h) => h.textContent);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date('2026-03-01T12:00:00Z'));
  localStorage.clear();
  resetDiscoverCacheForTests();
  invoke.mockReset();
  invoke.mockResolvedValue(page([1, 2]));
});
afterEach(() => {
  unmount();
  vi.useRealTimers();
});

describe('SearchTab', () => {
  it('shows a cached search at once and asks the back end again only once it is 6 hours old', async () => {
    await mount();
    await searchFor('Pride');
    expect(titles()).toEqual(['Book 1', 'Book 2']);
    unmount();

    // The same words with other case and blanks: the cached list, no request.
    invoke.mockClear();
    invoke.mockResolvedValue(page([3, 1]));
    vi.setSystemTime(Date.now() + 6 * 3600_000 - 1000);
    await mount();
    await searchFor('  pride ');
    expect(searches().filter((a) => (a as { query: string }).query !== '')).toEqual([]);
    expect(titles()).toEqual(['Book 1', 'Book 2']);
    unmount();

    vi.setSystemTime(Date.now() + 2000);
    await mount();
    await searchFor('pride');
    expect(searches()).toContainEqual({ query: 'pride', filter: '', page: 1 });
    expect(titles()).toEqual(['Book 3', 'Book 1']);
  });

  it.each([
    ['the catalogue marks a count with more pages with "+"', gutenbergCatalogue, true, '50+ results for “moby”'],
    ['the catalogue without more pages', gutenbergCatalogue, false, '50 results for “moby”'],
    ['the wiki library never does', wikisourceCatalogue, true, '50 results for “moby”'],
  ])('%s', async (_name, catalogue, hasNext, want) => {
    invoke.mockResolvedValue(page([1, 2], 50, hasNext));
    await mount(catalogue);
    await searchFor('moby');
    expect(caption()).toContain(want);
  });

  it('sends the selected facets as the filter and keeps query and facets for the next visit', async () => {
    await mount(wikisourceCatalogue);
    const chip = [...el.querySelectorAll<HTMLButtonElement>('.dc-chip')].find((b) => b.textContent === 'Novels')!;
    await act(async () => chip.click());
    await settle();
    await searchFor('봄');
    expect(searches().at(-1)).toEqual({ query: '봄', filter: 'incategory:"장편소설"', page: 1 });
    expect(JSON.parse(localStorage.getItem(STATE_KEY)!)).toEqual({ wikisource: { q: '봄', facets: { genre: 'novel' } } });
    unmount();

    // A stored choice the facet no longer offers counts as "All".
    localStorage.setItem(STATE_KEY, JSON.stringify({ wikisource: { q: '봄', facets: { genre: 'gone', author: '김소월' } } }));
    invoke.mockClear();
    await mount(wikisourceCatalogue);
    expect(field().value).toBe('봄');
    expect(searches()).toEqual([{ query: '봄', filter: 'insource:"김소월" insource:/(저자|글쓴이):김소월[|]]/', page: 1 }]);
  });

  it('shows the error state when nothing is shown, keeps a shown list on failure, and retries forced', async () => {
    invoke.mockRejectedValue('offline');
    await mount();
    expect(el.textContent).toContain('Couldn’t load');
    invoke.mockResolvedValue(page([4]));
    const retry = [...el.querySelectorAll('button')].find((b) => b.textContent === 'Try again')!;
    await act(async () => retry.click());
    await settle();
    expect(titles()).toEqual(['Book 4']);

    invoke.mockRejectedValue('offline');
    await searchFor('');
    expect(titles()).toEqual(['Book 4']);
    expect(el.textContent).not.toContain('Couldn’t load');
  });

  it('says what went wrong in a failed search, without counting results beside it', async () => {
    invoke.mockRejectedValue('HTTP status server error (502 Bad Gateway) for https://wiki.example/search');
    await mount();
    await searchFor('harbour');
    expect(el.querySelector('.dc-error')?.textContent).toContain('The server answered with an error (HTTP 502).');
    expect(caption()).not.toMatch(/\d+ results/);
    expect(caption()).toContain('harbour');
    invoke.mockRejectedValue('');
    await searchFor('lighthouse');
    expect(el.querySelector('.dc-error')?.textContent).toContain('Check your internet connection and try again.');
    expect(caption()).not.toMatch(/\d+ results/);
  });

  it('loads the next page below the shown one', async () => {
    invoke.mockResolvedValue(page([1, 2], 4, true));
    await mount();
    invoke.mockResolvedValue(page([2, 3], 4, false));
    const more = [...el.querySelectorAll('button')].find((b) => b.textContent === 'Load more')!;
    await act(async () => more.click());
    await settle();
    expect(searches().at(-1)).toEqual({ query: '', filter: '', page: 2 });
    expect(titles()).toEqual(['Book 1', 'Book 2', 'Book 3']);
    expect([...el.querySelectorAll('button')].some((b) => b.textContent === 'Load more')).toBe(false);
  });
});
