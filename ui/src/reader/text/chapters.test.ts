import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../../api/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

const { ChapterSource, fetchOpeningChapter } = await import('./chapters');

const chapterCalls = () => invoke.mock.calls.filter((c) => c[0] === 'get_chapter').map((c) => c[1]);

describe('the chapter a book opens at', () => {
  beforeEach(() => {
    invoke.mockReset();
    invoke.mockImplementation(async (_name: string, a: { index: number }) => ({ html: `<p>${a.index}</p>`, base: `c${a.index}.xhtml` }));
  });

  it.each([
    ['a saved position', 'c:3:0.25000', 10, 3],
    ['no position', null, 10, 0],
    ['a position past the last chapter', 'c:40:0.5', 5, 4],
    ['an unreadable position', 'nonsense', 5, 0],
  ])('is asked for once and taken over by the book (%s)', async (_name, position, count, index) => {
    const arrived = fetchOpeningChapter('b1', position, count);
    await expect(arrived).resolves.toEqual({ html: `<p>${index}</p>`, base: `c${index}.xhtml` });
    const source = new ChapterSource('b1', count, () => index);
    expect((await source.get(index)).html).toBe(`<p>${index}</p>`);
    expect(chapterCalls()).toEqual([{ id: 'b1', index }]);
    // Its path is known, as for any fetched chapter.
    expect(await source.chapterOf(`c${index}.xhtml`)).toBe(index);
  });

  it('of two books opening side by side goes to each', async () => {
    fetchOpeningChapter('b1', 'c:1:0', 3);
    fetchOpeningChapter('b2', 'c:2:0', 3);
    const second = new ChapterSource('b2', 3, () => 2);
    const first = new ChapterSource('b1', 3, () => 1);
    expect((await first.get(1)).html).toBe('<p>1</p>');
    expect((await second.get(2)).html).toBe('<p>2</p>');
    expect(chapterCalls()).toEqual([{ id: 'b1', index: 1 }, { id: 'b2', index: 2 }]);
  });

  it("is not handed to another book, and only once", async () => {
    fetchOpeningChapter('b1', null, 3);
    const other = new ChapterSource('b2', 3, () => 0);
    await other.get(0);
    expect(chapterCalls()).toEqual([{ id: 'b1', index: 0 }, { id: 'b2', index: 0 }]);
    new ChapterSource('b1', 3, () => 0);
    const again = new ChapterSource('b1', 3, () => 0);
    await again.get(0);
    expect(chapterCalls()).toHaveLength(3);
  });

  it('that failed is asked for again', async () => {
    invoke.mockRejectedValueOnce(new Error('read failed'));
    // What the screen waits for settles either way; the failure goes to the book's source.
    await expect(fetchOpeningChapter('b1', null, 3)).resolves.toBeUndefined();
    const source = new ChapterSource('b1', 3, () => 0);
    await expect(source.get(0)).rejects.toThrow('read failed');
    expect((await source.get(0)).html).toBe('<p>0</p>');
    expect(chapterCalls()).toHaveLength(2);
  });
});
