import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../../api/bridge', async (orig) => ({ ...(await orig<typeof import('../../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { LinkTab, acceptsAddress, withScheme } = await import('./LinkTab');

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

describe('link tab', () => {
  it.each([
    ['https://blog.example/a', true],
    ['HTTP://BLOG.EXAMPLE', true],
    ['blog.example/post/1', true],
    ['blog.example', true],
    ['localhost/post', false],
    ['ftp://blog.example/a.epub', false],
    ['not an address', false],
  ])('accepts %j: %s', (text, ok) => {
    expect(acceptsAddress(text)).toBe(ok);
  });

  it.each([
    ['blog.example/files/a.epub', 'https://blog.example/files/a.epub'],
    ['http://blog.example/a', 'http://blog.example/a'],
  ])('downloads %j anyway as %j', (text, url) => {
    expect(withScheme(text)).toBe(url);
  });

  it('checks a pasted host name and path at once, trimmed', async () => {
    invoke.mockResolvedValue({
      kind: 'book', url: 'https://blog.example/files/a.epub', fileName: 'a.epub', title: '', site: null, author: null,
      published: null, excerpt: null, image: null, words: 0, minutes: 0, lang: null, savedBookId: null,
    });
    await act(async () => root.render(<LinkTab />));
    const input = host.querySelector<HTMLInputElement>('#lk-url')!;
    const paste = new Event('paste', { bubbles: true, cancelable: true });
    Object.defineProperty(paste, 'clipboardData', { value: { getData: () => '  blog.example/files/a.epub \n' } });
    await act(async () => input.dispatchEvent(paste));
    await settle();
    expect(invoke).toHaveBeenCalledWith('web_preview', { url: 'blog.example/files/a.epub' });
    expect(host.querySelector('.lk-book')?.textContent).toContain('a.epub');
  });
});
