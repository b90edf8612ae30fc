// The open book's highlight list, the remembered colour, the reveal request, and the reading
// aids' arithmetic.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Highlight } from './api';

const invoke = vi.fn();
vi.mock('../api/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a), listen: async () => () => {} }));

const { highlightStore, lastHighlightColor, setRevealTarget, takeRevealTarget } = await import('./store');
const { clampSpeed, rulerBand, scrollStep } = await import('./aids');

const hl = (id: number, chapter: number, start: number, bookId = 'a'): Highlight => ({
  id, bookId, kind: 'text', chapter, start, end: start + 1, text: 'x', color: 'green', note: '', createdAt: 0, updatedAt: 0,
});

beforeEach(() => {
  invoke.mockReset();
  localStorage.clear();
  sessionStorage.clear();
  highlightStore.reset();
});

describe('highlightStore', () => {
  it('keeps the list sorted and drops an answer for a book no longer open', async () => {
    let answerA!: (v: unknown) => void;
    invoke.mockImplementation((_n: string, args: { bookId: string }) =>
      args.bookId === 'a' ? new Promise((r) => (answerA = r)) : Promise.resolve([hl(3, 1, 0, 'b'), hl(2, 0, 9, 'b'), hl(1, 0, 9, 'b')]));
    const first = highlightStore.open('a');
    highlightStore.release('a');
    await highlightStore.open('b');
    answerA([hl(9, 0, 0)]);
    await first;
    expect(highlightStore.get('b').map((h) => h.id)).toEqual([1, 2, 3]);
    expect(highlightStore.isLoaded('b')).toBe(true);
    expect([highlightStore.get('a'), highlightStore.isLoaded('a')]).toEqual([[], false]);
  });

  it('keeps one list per open book, side by side, until the last reader of a book lets go', async () => {
    invoke.mockImplementation(async (name: string, args: { bookId?: string; id?: number }) => {
      if (name === 'annot_list_highlights') return args.bookId === 'a' ? [hl(1, 0, 5)] : [hl(7, 0, 1, 'b')];
      if (name === 'annot_update_highlight') return { ...hl(7, 0, 1, 'b'), color: 'blue' };
      return null;
    });
    await highlightStore.open('a');
    await highlightStore.open('b');
    await highlightStore.open('b');
    await highlightStore.update(7, 'blue', '');
    await highlightStore.remove(1);
    expect([highlightStore.get('a'), highlightStore.get('b').map((h) => h.color)]).toEqual([[], ['blue']]);
    highlightStore.release('b');
    expect(highlightStore.get('b').map((h) => h.id)).toEqual([7]);
    highlightStore.release('b');
    expect(highlightStore.isLoaded('b')).toBe(false);
    expect(highlightStore.isLoaded('a')).toBe(true);
  });

  it('keeps its list when a fetch fails, and adds only highlights of the open book', async () => {
    invoke.mockResolvedValueOnce([hl(1, 0, 5)]);
    await highlightStore.open('a');
    invoke.mockRejectedValueOnce('database is locked');
    await highlightStore.load('a');
    expect(highlightStore.get('a').map((h) => h.id)).toEqual([1]);
    invoke.mockResolvedValueOnce(hl(2, 0, 1));
    await highlightStore.add({ bookId: 'a', kind: 'text', chapter: 0, start: 1, end: 2, text: 'x', color: 'pink' });
    expect(invoke).toHaveBeenLastCalledWith('annot_add_highlight', { input: expect.objectContaining({ note: '', color: 'pink' }) });
    invoke.mockResolvedValueOnce(hl(3, 0, 0, 'other'));
    await highlightStore.add({ bookId: 'other', kind: 'text', chapter: 0, start: 0, end: 1, text: 'x', color: 'blue' });
    expect(highlightStore.get('a').map((h) => h.id)).toEqual([2, 1]);
    expect(lastHighlightColor()).toBe('blue');
  });

  it('changes nothing when a command fails', async () => {
    invoke.mockResolvedValueOnce([hl(1, 0, 5)]);
    await highlightStore.open('a');
    invoke.mockRejectedValue('unknown color');
    await expect(highlightStore.update(1, 'blue', 'n')).rejects.toBe('unknown color');
    await expect(highlightStore.remove(1)).rejects.toBe('unknown color');
    expect(highlightStore.get('a')).toEqual([hl(1, 0, 5)]);
    expect(lastHighlightColor()).toBe('yellow');
  });
});

describe('stored requests', () => {
  it.each([
    [null, 'yellow'],
    ['"purple"', 'purple'],
    ['not json', 'yellow'],
    ['42', 'yellow'],
  ])('last colour stored as %j reads %s', (raw, want) => {
    if (raw !== null) localStorage.setItem('annot.lastColor', raw);
    expect(lastHighlightColor()).toBe(want);
  });

  it('a reveal request waits for its own book and is taken once', () => {
    setRevealTarget('b', 7);
    expect(takeRevealTarget('a')).toBeNull();
    expect(takeRevealTarget('b')).toBe(7);
    expect(takeRevealTarget('b')).toBeNull();
    sessionStorage.setItem('ov.annot.reveal', '{broken');
    expect(takeRevealTarget('b')).toBeNull();
  });
});

describe('reading aids', () => {
  it('sizes the ruler band by lines and keeps it on screen', () => {
    expect(rulerBand(300, 28, 3)).toEqual({ top: 254, height: 92 });
    expect(rulerBand(0, 28, 3).top).toBe(0);
    expect(rulerBand(300, 30, 0).height).toBe(38);
  });

  it('scrolls whole pixels only, 40 a second at 60 frames, at most 100 ms worth after a stall', () => {
    let carry = 0;
    const moves: number[] = [];
    for (let i = 0; i < 60; i++) {
      const s = scrollStep(carry, 40, 1000 / 60);
      carry = s.carry;
      moves.push(s.move);
    }
    expect(moves.every((m) => Number.isInteger(m))).toBe(true);
    expect(moves.slice(0, 3)).toEqual([0, 1, 1]);
    expect(moves.reduce((a, b) => a + b, 0)).toBeGreaterThanOrEqual(39);
    expect(scrollStep(0, 40, 2000).move).toBe(4);
  });

  it.each([[250 * 1.25, 300], [5 / 1.25, 5], [40 * 1.25, 50], [50 * 1.25, 63]])('speed %d becomes %d', (v, want) => {
    expect(clampSpeed(v)).toBe(want);
  });
});
