import { describe, expect, it } from 'vitest';
import { shortenPath } from './PathText';

describe('shortenPath', () => {
  const within = (n: number) => (text: string) => text.length <= n;
  it.each([
    // path, room in characters -> shown
    ['/tmp/books/comics', 40, '/tmp/books/comics'],
    ['/tmp/books/deep/comics', 16, '…/deep/comics'],
    ['/tmp/books/deep/comics', 12, '…/comics'],
    ['/tmp/books/deep/comics', 3, '…/comics'],
    ['C:\\Users\\me\\Books', 9, '…\\Books'],
    ['/', 0, '/'],
  ])('%s in %i characters: %s', (path, room, want) => {
    expect(shortenPath(path, within(room))).toBe(want);
  });

  it('keeps the leading separator where it belongs', () => {
    const shown = shortenPath('/home/reader/Books', within(100));
    expect(shown.startsWith('/')).toBe(true);
    expect(shown.endsWith('Books')).toBe(true);
  });
});
