import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../../api/bridge', async (orig) => ({ ...(await orig<typeof import('../../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { FeedView, parseFeedDate, postDate } = await import('./FeedView');
const { toasts } = await import('../../controls/toasts');
const { t } = await import('../../i18n');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  invoke.mockReset();
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const settle = () => act(async () => { for (let i = 0; i < 8; i++) await Promise.resolve(); });
const item = (n: number, over: Record<string, unknown> = {}) => ({
  id: `p${n}`, title: `Post ${n}`, link: `https://blog.example/p${n}`, date: null, summary: null, image: null, author: null,
  files: [], saved: false, ...over,
});
const source = { id: 'src-1', name: 'Blog', url: 'https://blog.example/rss', kind: 'feed' as const };

describe('FeedView saving', () => {
  it('saves the unsaved web posts one after another, going on past a failure', async () => {
    const items = [
      item(1), item(2), item(3, { saved: true }), item(4, { files: [{ url: 'https://blog.example/b.epub', mime: 'application/epub+zip', label: 'EPUB' }] }),
      item(5),
    ];
    const saved: unknown[] = [];
    invoke.mockImplementation(async (name: string, args: { url: string; series: string | null }) => {
      if (name === 'feed_fetch') return { kind: 'feed', url: source.url, feed: { title: ' Night Notes ', link: null, description: null, items } };
      if (name === 'web_save') {
        saved.push(args);
        if (args.url.endsWith('p2')) throw 'the page answered 500';
        return { id: `book-${args.url.slice(-2)}`, title: 'x' };
      }
      throw new Error(name);
    });
    await act(async () => root.render(<FeedView source={source} />));
    await settle();
    const saveAll = host.querySelector<HTMLButtonElement>('.opds-feed-toolbar .btn-primary')!;
    // Posts 3 (saved already) and 4 (a book file) are not counted.
    expect(saveAll.textContent).toBe(t('imp.saveAll', { count: 3 }));
    await act(async () => host.querySelector<HTMLInputElement>('.opds-check input')!.click());
    await act(async () => saveAll.click());
    await settle();
    expect(saved).toEqual([
      { url: 'https://blog.example/p1', series: 'Night Notes' },
      { url: 'https://blog.example/p2', series: 'Night Notes' },
      { url: 'https://blog.example/p5', series: 'Night Notes' },
    ]);
    const messages = toasts().map((x) => x.message);
    expect(messages).toContain(`${t('imp.saveFailed', { title: 'Post 2' })} (the page answered 500)`);
    expect(messages[messages.length - 1]).toBe(t('imp.savedMany', { count: 2 }));
    expect(host.querySelector<HTMLButtonElement>('.opds-feed-toolbar .btn-primary')!.textContent).toBe(t('imp.saveAll', { count: 1 }));
  });

  it('shows the error state with a retry when the address is no feed any more', async () => {
    invoke.mockResolvedValueOnce({ kind: 'html', url: source.url, feeds: [] });
    await act(async () => root.render(<FeedView source={source} />));
    await settle();
    expect(host.textContent).toContain(t('imp.notFeedAnymore'));
    invoke.mockResolvedValueOnce({ kind: 'feed', url: source.url, feed: { title: '', link: null, description: null, items: [] } });
    await act(async () => host.querySelector<HTMLButtonElement>('.opds-state button')!.click());
    await settle();
    expect(host.querySelector('.opds-feed-title')?.textContent).toBe('Blog');
    expect(host.textContent).toContain(t('imp.feedEmpty'));
  });

  it.each([
    ['Wed, 01 Apr 2026 08:00:00 GMT', '2026-04-01T08:00:00Z'],
    ['1 Apr 2026 08:00 +0000', '2026-04-01T08:00:00Z'],
    ['2026-04-01T08:00:00Z', '2026-04-01T08:00:00Z'],
    ['sometime in the spring of 2026', null],
    ['Issue 12', null],
  ])('reads %j as a date when it is one', (text, iso) => {
    expect(parseFeedDate(text)).toBe(iso === null ? NaN : Date.parse(iso));
    expect(postDate(text)).toBe(iso === null ? text.slice(0, 16) : postDate('2026-04-01T08:00:00Z'));
  });
});
