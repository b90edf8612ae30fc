import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../../api/bridge', async (orig) => ({ ...(await orig<typeof import('../../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { CatalogueBrowser, unreadBadge } = await import('./CatalogueBrowser');
const { hostName, normalizeSourceAddress, NOTICE_KEY } = await import('./adding');
const { DialogHost } = await import('../../controls/dialogs');
const { toasts } = await import('../../controls/toasts');
const { t } = await import('../../i18n');
const { resetUiSettingsForTests, setUiSettingsKey, uiSettings } = await import('../../stores/settings');
const { appState, resetAppStateForTests } = await import('../../stores/appState');
const { feedUnread, resetFeedsForTests, setFeedUnread } = await import('../feeds');
const { pendingLinkUrl, resetDiscoverTabsForTests } = await import('../discover/tabs');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Answer = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Answer>;
let root: Root;
let host: HTMLDivElement;

beforeEach(() => {
  answers = {};
  invoke.mockReset();
  invoke.mockImplementation(async (name: string, args: Record<string, unknown>) => {
    const a = answers[name];
    if (!a) throw new Error(`unexpected ${name}`);
    return a(args);
  });
  resetUiSettingsForTests();
  resetAppStateForTests();
  resetFeedsForTests();
  resetDiscoverTabsForTests();
  localStorage.clear();
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  document.body.innerHTML = '';
});

const settle = () => act(async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0)); });

async function render() {
  await act(async () => root.render(<><CatalogueBrowser /><DialogHost /></>));
}

const crumbs = () => [...host.querySelectorAll('.opds-crumb')].map((b) => b.textContent);

function buttonWith(text: string): HTMLButtonElement {
  const found = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text || b.getAttribute('aria-label') === text);
  if (!found) throw new Error(`no button "${text}"`);
  return found;
}

async function click(el: HTMLElement) {
  await act(async () => el.click());
  await settle();
}

function type(input: HTMLInputElement, value: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  act(() => {
    set.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function addSource(url: string, name = '') {
  const [nameInput, urlInput] = host.querySelectorAll<HTMLInputElement>('.opds-add input');
  type(nameInput, name);
  type(urlInput, url);
  await act(async () => host.querySelector<HTMLFormElement>('.opds-add')!.requestSubmit());
  await settle();
}

const sources = () => uiSettings().sources as { name: string; url: string; kind: string }[];
const lastToast = () => toasts()[toasts().length - 1]?.message;
const feedListing = (url: string, title: string) => ({ kind: 'feed', url, feed: { title, link: null, description: null, items: [] } });

describe('source addresses', () => {
  it.each([
    ['books.example/opds', 'https://books.example/opds'],
    ['  HTTP://Books.example/Cat  ', 'HTTP://Books.example/Cat'],
    ['localhost:8080/opds', 'https://localhost:8080/opds'],
    ['127.0.0.1:8080', 'https://127.0.0.1:8080'],
    ['ftp://books.example/opds', null],
    ['mailto:me@books.example', null],
    ['just words', null],
  ])('%j → %j', (typed, stored) => {
    expect(normalizeSourceAddress(typed)).toBe(stored);
  });

  it.each([
    ['https://www.blog.example/feed', 'blog.example'],
    ['https://opds.example:8080/x', 'opds.example'],
    ['https://', 'https://'],
  ])('host name of %s is %s', (url, name) => {
    expect(hostName(url)).toBe(name);
  });

  it.each([[0, '0'], [99, '99'], [100, '99+'], [150, '99+']])('badge for %i reads %s', (n, text) => {
    expect(unreadBadge(n)).toBe(text);
  });
});

describe('adding a source', () => {
  it('asks once through the notice, then names a feed after its title unless the user named it', async () => {
    answers.feed_fetch = ({ url }) => feedListing(String(url), '  Night Notes ');
    await render();
    await addSource('blog.example/rss');
    // The notice comes first; nothing is sent before it is accepted.
    expect(invoke).not.toHaveBeenCalled();
    expect(document.querySelector('[role=dialog]')?.textContent).toContain(t('opds.noticeBody2'));
    await click(buttonWith(t('opds.noticeAccept')));
    expect(localStorage.getItem(NOTICE_KEY)).toBe('1');
    expect(sources()).toMatchObject([{ name: 'Night Notes', url: 'https://blog.example/rss', kind: 'feed' }]);
    expect(lastToast()).toBe(t('imp.feedAdded', { name: 'Night Notes' }));

    // Accepted before: no notice, and a typed name stays.
    await addSource('https://other.example/atom', 'Mine');
    expect(document.querySelector('[role=dialog]')).toBeNull();
    expect(sources()[1]).toMatchObject({ name: 'Mine', kind: 'feed' });
  });

  it('cancelling the notice adds nothing', async () => {
    await render();
    await addSource('https://opds.example/');
    await click(buttonWith(t('common.cancel')));
    expect(sources()).toEqual([]);
    expect(invoke).not.toHaveBeenCalled();
  });

  it.each([
    ['answers as a catalogue', () => ({ kind: 'opds', url: 'https://opds.example/' })],
    ['cannot be reached', () => { throw new Error('offline'); }],
  ])('adds an address that %s as a catalogue', async (_what, answer) => {
    localStorage.setItem(NOTICE_KEY, '1');
    answers.feed_fetch = answer;
    answers.fetch_text = () => '<feed xmlns="http://www.w3.org/2005/Atom"><title>Shelf</title></feed>';
    await render();
    await addSource('opds.example/');
    expect(sources()).toMatchObject([{ name: 'opds.example', url: 'https://opds.example/', kind: 'opds' }]);
    expect(host.querySelector('.opds-crumb')?.textContent).toBe('Shelf');
  });

  it('refuses other schemes and opens an address that is there already', async () => {
    localStorage.setItem(NOTICE_KEY, '1');
    setUiSettingsKey('sources', [{ id: 'src-1', name: 'Blog', url: 'https://blog.example/rss', kind: 'feed' }]);
    answers.feed_fetch = ({ url }) => feedListing(String(url), 'Blog');
    await render();
    await addSource('ftp://blog.example/rss');
    expect(lastToast()).toBe(t('opds.badUrl'));
    await addSource('https://blog.example/rss');
    expect(lastToast()).toBe(t('imp.alreadyAdded'));
    expect(sources()).toHaveLength(1);
    expect(host.querySelector('.opds-source.active')?.textContent).toContain('Blog');
  });

  it('offers the feeds of a page, named after the host or the typed name', async () => {
    localStorage.setItem(NOTICE_KEY, '1');
    answers.feed_fetch = ({ url }) =>
      url === 'https://blog.example/'
        ? { kind: 'html', url: 'https://blog.example/', feeds: [
          { title: 'Posts', url: 'https://blog.example/rss.xml', kind: 'rss' },
          { title: 'Comments', url: 'https://feeds.example/comments', kind: 'atom' },
        ] }
        : feedListing(String(url), 'From feed');
    await render();
    await addSource('blog.example/');
    expect(sources()).toEqual([]);
    expect([...host.querySelectorAll('.opds-found-name')].map((e) => e.textContent)).toEqual(['Posts', 'Comments']);
    await click(host.querySelectorAll<HTMLButtonElement>('.opds-found-item button')[1]);
    expect(sources()).toMatchObject([{ name: 'From feed', url: 'https://feeds.example/comments', kind: 'feed' }]);

    await addSource('blog.example/', 'My blog');
    await click(host.querySelectorAll<HTMLButtonElement>('.opds-found-item button')[0]);
    expect(sources()[1]).toMatchObject({ name: 'My blog', url: 'https://blog.example/rss.xml' });
  });

  it('sends a page without feeds to the link tab', async () => {
    localStorage.setItem(NOTICE_KEY, '1');
    answers.feed_fetch = () => ({ kind: 'html', url: 'https://news.example/story', feeds: [] });
    await render();
    await addSource('https://news.example/story');
    await click(buttonWith(t('imp.saveThisPage')));
    expect(pendingLinkUrl()).toBe('https://news.example/story');
    expect(appState().page).toBe('discover');
  });
});

describe('feed sources', () => {
  it('shows 99+ for many unread posts, clears it on opening, and forgets a removed feed', async () => {
    setUiSettingsKey('sources', [{ id: 'src-1', name: 'Blog', url: 'https://blog.example/rss', kind: 'feed' }]);
    setFeedUnread('https://blog.example/rss', 150);
    answers.feed_fetch = ({ url }) => feedListing(String(url), 'Blog');
    answers.feed_forget = () => null;
    await render();
    expect(host.querySelector('.opds-badge')?.textContent).toBe('99+');
    expect(host.querySelector('.opds-badge')?.getAttribute('aria-label')).toBe(t('imp.unread', { count: 150 }));
    await click(host.querySelector<HTMLButtonElement>('.opds-source-open')!);
    expect(feedUnread.get('https://blog.example/rss')).toBe(0);
    expect(host.querySelector('.opds-badge')).toBeNull();

    act(() => setFeedUnread('https://blog.example/rss', 3));
    answers.feed_forget = () => { throw new Error('db locked'); };
    await click(buttonWith(t('opds.remove', { name: 'Blog' })));
    expect(invoke).toHaveBeenCalledWith('feed_forget', { url: 'https://blog.example/rss' });
    expect(feedUnread.get('https://blog.example/rss')).toBe(0);
    expect(sources()).toEqual([]);
    expect(host.querySelector('.opds-feed')).toBeNull();
  });
});

describe('browsing a catalogue', () => {
  const atom = (title: string, body: string) => `<feed xmlns="http://www.w3.org/2005/Atom"><title>${title}</title>${body}</feed>`;
  const book = (i: number) =>
    `<entry><title>Book ${i}</title><id>b${i}</id><link rel="http://opds-spec.org/acquisition" type="application/epub+zip" href="/b/${i}.epub"/></entry>`;

  it('pushes sub-lists on the path, pages a long list forward and cuts the path back', async () => {
    setUiSettingsKey('sources', [{ id: 'src-1', name: 'Shelf', url: 'https://opds.example/root', kind: 'opds' }]);
    const pages: Record<string, string> = {
      'https://opds.example/root': atom('Root', '<entry><title>All books</title><link rel="subsection" href="/all"/></entry>'),
      // Long enough to be shown while it is still being read.
      'https://opds.example/all': atom('All', `<link rel="next" href="/all?p=2"/>${Array.from({ length: 450 }, (_, i) => book(i)).join('')}`),
      'https://opds.example/all?p=2': atom('All', book(450) + book(451)),
    };
    answers.fetch_text = ({ url }) => pages[String(url)];
    const cards = () => host.querySelectorAll('.opds-page .dc-card').length;
    await render();
    await click(host.querySelector<HTMLButtonElement>('.opds-source-open')!);
    expect(crumbs()).toEqual(['Root']);
    await click(host.querySelector<HTMLButtonElement>('.opds-nav-item')!);
    expect(crumbs()).toEqual(['Root', 'All']);
    // The page is read in slices between frames: on a busy machine that takes more turns.
    await vi.waitFor(async () => { await settle(); expect(cards()).toBe(450); }, { timeout: 20_000 });
    await vi.waitFor(async () => { await settle(); expect(buttonWith(t('discover.more')).disabled).toBe(false); }, { timeout: 20_000 });
    await click(buttonWith(t('discover.more')));
    await vi.waitFor(async () => { await settle(); expect(cards()).toBe(452); }, { timeout: 20_000 });
    expect(host.textContent).not.toContain(t('discover.more'));
    await click(host.querySelector<HTMLButtonElement>('.opds-crumb')!);
    expect(crumbs()).toEqual(['Root']);
    expect(host.querySelector('.opds-nav-item')?.textContent).toContain('All books');
  }, 60_000);

  it.each<[string, () => string, string]>([
    ['a text that is no catalogue', () => '<html><body>hi</body></html>', t('opds.invalidFeed')],
    ['a server error', () => {
      throw new Error('HTTP status server error (500 Internal Server Error) for https://opds.example/root');
    }, t('discover.errorHttp', { code: '500' })],
    ['a failure the back end names', () => { throw new Error('response too large'); }, 'response too large'],
    ['a failure without a text', () => { throw new Error(''); }, t('discover.errorBody')],
  ])('says what happened for %s and offers Try again', async (_what, answer, text) => {
    setUiSettingsKey('sources', [{ id: 'src-1', name: 'Shelf', url: 'https://opds.example/root', kind: 'opds' }]);
    answers.fetch_text = answer;
    await render();
    await click(host.querySelector<HTMLButtonElement>('.opds-source-open')!);
    expect(host.querySelector('.opds-state-text')?.textContent).toBe(text);
    answers.fetch_text = () => '<feed xmlns="http://www.w3.org/2005/Atom"><title>Shelf</title></feed>';
    await click(buttonWith(t('discover.retry')));
    await vi.waitFor(async () => { await settle(); expect(crumbs()).toEqual(['Shelf']); });
    expect(host.querySelector('.opds-state')).toBeNull();
  });

  it('leads back to the page a failed sub-list was opened from', async () => {
    setUiSettingsKey('sources', [{ id: 'src-1', name: 'Shelf', url: 'https://opds.example/root', kind: 'opds' }]);
    answers.fetch_text = ({ url }) => {
      if (url === 'https://opds.example/root') {
        return `<feed xmlns="http://www.w3.org/2005/Atom"><title>Root</title><entry><title>All</title><id>a</id>
          <link rel="subsection" href="/all" type="application/atom+xml;profile=opds-catalog;kind=acquisition"/></entry></feed>`;
      }
      throw new Error('HTTP status server error (503 Service Unavailable) for https://opds.example/all');
    };
    await render();
    await click(host.querySelector<HTMLButtonElement>('.opds-source-open')!);
    await click(host.querySelector<HTMLButtonElement>('.opds-nav-item')!);
    expect(host.querySelector('.opds-state-text')?.textContent).toBe(t('discover.errorHttp', { code: '503' }));
    const back = host.querySelector<HTMLButtonElement>('.opds-crumb')!;
    expect(back.disabled).toBe(false);
    await click(back);
    expect(host.querySelector('.opds-state')).toBeNull();
    expect(host.querySelector('.opds-nav-item')?.textContent).toContain('All');
  });
});
