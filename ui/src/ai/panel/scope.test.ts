// What a request may read: the reader's position turned into `upto` (and PDF page texts), and
// where a source passage sends the reader back.
import { describe, expect, it, vi } from 'vitest';
import { pageText, passagePosition, readingScope } from './scope';

const pages = Array.from({ length: 40 }, (_, i) => `page ${i}`);
const loader = vi.fn(async () => pages);

describe('readingScope', () => {
  it.each([
    ['PDF at page index 23', 'pdf', 'p:23:0.5000', false, { chapter: 2, ratio: 1 }, 24],
    ['PDF at page index 23, whole book', 'pdf', 'p:23:0.5000', true, { chapter: 2, ratio: 0.4 }, 40],
    ['PDF at its first page', 'pdf', 'p:0:0', false, { chapter: 0, ratio: 1 }, 1],
    ['PDF at the last page of a pseudo-chapter, whole book', 'pdf', 'p:19:0', true, { chapter: 1, ratio: 1 }, 40],
    ['PDF without a PDF position', 'pdf', 'c:3:0.5', false, { chapter: 0, ratio: 1 }, 1],
    ['text book in a chapter', 'text', 'c:4:0.25000', false, { chapter: 4, ratio: 0.25 }, null],
    ['text book, whole book changes nothing', 'text', 'c:4:0.25000', true, { chapter: 4, ratio: 0.25 }, null],
    ['text book at an anchor position', 'text', 'a:3:note-7', false, { chapter: 0, ratio: 0 }, null],
    ['text book with a ratio past the end', 'text', 'c:2:1.7', false, { chapter: 2, ratio: 1 }, null],
    ['text book with numbers that are not numbers', 'text', 'c:x:y', false, { chapter: 0, ratio: 0 }, null],
    ['no position yet', 'text', null, false, { chapter: 0, ratio: 0 }, null],
  ] as const)('%s', async (_name, kind, position, whole, upto, pageCount) => {
    const scope = await readingScope({ id: 'b1', kind }, position, whole, loader);
    expect(scope.upto).toEqual(upto);
    if (pageCount === null) expect(scope.pages).toBeUndefined();
    else {
      expect(scope.pages).toHaveLength(pageCount);
      expect(scope.pages![0]).toBe('page 0');
    }
  });

  it('passes a failure to read the pages on', async () => {
    await expect(readingScope({ id: 'b1', kind: 'pdf' }, 'p:1:0', false, async () => {
      throw new Error('pdf: file unavailable');
    })).rejects.toThrow('pdf: file unavailable');
  });
});

describe('passagePosition', () => {
  it.each([
    ['text', 2, 0.123456, 'c:2:0.12346'],
    ['text', 0, 0, 'c:0:0.00000'],
    ['pdf', 2, 0.37, 'p:23:0'],
    ['pdf', 1, 1, 'p:19:0'],
    ['pdf', 0, 0, 'p:0:0'],
  ])('%s chapter %d ratio %d goes to %s', (kind, chapter, ratio, want) => {
    expect(passagePosition(kind, chapter, ratio)).toBe(want);
  });
});

describe('pageText', () => {
  it('joins items by spaces, ends lines where items do, and drops marked-content entries', () => {
    const items = [
      { str: 'Call me', hasEOL: false },
      { str: 'Ishmael.  ', hasEOL: true },
      {},
      { str: '\tSome years ago', hasEOL: false },
      { str: '', hasEOL: true },
    ];
    expect(pageText(items)).toBe('Call me Ishmael.\n\tSome years ago');
  });
});
