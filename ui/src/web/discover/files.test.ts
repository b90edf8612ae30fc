import { describe, expect, it } from 'vitest';
import { coverSource, downloadFileName, primaryFormat, urlExtension } from './files';

const fmt = (label: string, url = 'https://example.org/book') => ({ label, url, mime: '' });

describe('downloadFileName', () => {
  it.each([
    ['refused characters become spaces, the author up to its comma', 'A/B: C?', 'Doe, Jane', fmt('EPUB'), 'A B C - Doe.epub'],
    ['no author', 'Moby Dick', null, fmt('PDF'), 'Moby Dick.pdf'],
    ['control characters and runs of blanks', ' Tab\there\n  and\u0001there ', '', fmt('TXT'), 'Tab here and there.txt'],
    ['nothing left of the title', '???', null, fmt('EPUB'), 'book.epub'],
    ['another label takes the address extension', 'T', null, fmt('AZW3', 'https://x.org/dl/file.azw3?x=1'), 'T.azw3'],
    ['another label at an address without one', 'T', null, fmt('AZW3', 'https://x.org/dl/file'), 'T.bin'],
    ['every known label', 'T', null, fmt('FB2', 'https://x.org/a.zip'), 'T.fb2'],
  ])('%s', (_name, title, author, format, want) => {
    expect(downloadFileName(title, author, format)).toBe(want);
  });

  it('keeps 120 units and never half of an emoji at the cut', () => {
    const ascii = 'a'.repeat(130);
    expect(downloadFileName(ascii, null, fmt('EPUB'))).toBe(`${'a'.repeat(120)}.epub`);
    // The emoji's two units stand at 120 and 121: cutting at 120 would keep its first half.
    const atCut = `${'a'.repeat(119)}😀tail`;
    const name = downloadFileName(atCut, null, fmt('EPUB'));
    expect(name).toBe(`${'a'.repeat(119)}.epub`);
    expect(/[\ud800-\udbff](?![\udc00-\udfff])/.test(name)).toBe(false);
    // An emoji that ends at 120 stays whole.
    const whole = `${'a'.repeat(118)}😀tail`;
    expect(downloadFileName(whole, null, fmt('EPUB'))).toBe(`${'a'.repeat(118)}😀.epub`);
  });
});

describe('urlExtension', () => {
  it.each([
    ['https://x.org/a/b.EPUB', 'epub'],
    ['https://x.org/a/file.azw3?x=1#y', 'azw3'],
    ['https://x.org/a.b/file', ''],
    ['https://x.org/.hidden', ''],
    ['https://x.org/file.toolong', ''],
    ['https://x.org/file.t-t', ''],
    ['not a url/file.cbz?x', 'cbz'],
    ['https://x.org/', ''],
  ])('%s → %s', (address, want) => {
    expect(urlExtension(address)).toBe(want);
  });
});

describe('primaryFormat', () => {
  it.each([
    [['PDF', 'CBZ'], 'CBZ'],
    [['TXT', 'EPUB', 'PDF'], 'EPUB'],
    [['MOBI', 'ZIP'], 'ZIP'],
    [['MOBI', 'FB2'], 'MOBI'],
    [[], undefined],
  ])('%j → %s', (labels, want) => {
    expect(primaryFormat(labels.map((l) => fmt(l)))?.label).toBe(want);
  });
});

describe('coverSource', () => {
  it.each([
    ['an https picture loads as it is', 'https://covers.example/1.jpg', 'https://covers.example/1.jpg'],
    ['a plain-http one goes through the back end, its address in hex', 'http://nas:8080/c?id=é',
      '/orvel/catalogue-cover/687474703a2f2f6e61733a383038302f633f69643dc3a9'],
    ['the scheme in capitals too', 'HTTP://nas/a', '/orvel/catalogue-cover/485454503a2f2f6e61732f61'],
    ['a data address as it is', 'data:image/png;base64,AA', 'data:image/png;base64,AA'],
  ])('%s', (_name, url, want) => {
    expect(coverSource(url)).toBe(want);
  });
});
