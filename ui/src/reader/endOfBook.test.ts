import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AUTO_NEXT_MS, asNextBook, EndOfBookFlow, type EndView } from './endOfBook';

const vol2 = { id: 'v2', title: 'Volume 2', kind: 'comic', series: 'S', volume: 2 };

function flowWith(answer: () => Promise<unknown>, autoNext = true) {
  const shown: (EndView | null)[] = [];
  const opened: string[] = [];
  const lookup = vi.fn(answer);
  const flow = new EndOfBookFlow('v1', { lookup, autoNext: () => autoNext, open: (id) => opened.push(id), show: (v) => shown.push(v) });
  return { flow, shown, opened, lookup };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the end of a book', () => {
  it('reads the next book from the answer and nothing else', () => {
    expect(asNextBook(vol2, 'v1')).toEqual({ id: 'v2', title: 'Volume 2' });
    expect(asNextBook({ id: 'v2' }, 'v1')).toEqual({ id: 'v2', title: '' });
    for (const none of [null, undefined, 'v2', [], { title: 'x' }, { id: 7 }, { id: '' }, { id: 'v1', title: 'Itself' }]) {
      expect(asNextBook(none, 'v1')).toBeNull();
    }
  });

  it('opens the next volume after the notice, unless cancelled', async () => {
    const a = flowWith(async () => vol2);
    await a.flow.request();
    expect(a.flow.current).toEqual({ mode: 'opening', next: { id: 'v2', title: 'Volume 2' } });
    vi.advanceTimersByTime(AUTO_NEXT_MS - 1);
    expect(a.opened).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(a.opened).toEqual(['v2']);
    expect(a.flow.current).toBeNull();

    const b = flowWith(async () => vol2);
    await b.flow.request();
    b.flow.dismiss();
    vi.advanceTimersByTime(AUTO_NEXT_MS * 2);
    expect(b.opened).toEqual([]);
    expect(b.shown.at(-1)).toBeNull();
  });

  it('offers the next volume on the last-page screen when automatic opening is off', async () => {
    const a = flowWith(async () => vol2, false);
    await a.flow.request();
    expect(a.flow.current).toEqual({ mode: 'last', next: { id: 'v2', title: 'Volume 2' } });
    vi.advanceTimersByTime(AUTO_NEXT_MS * 2);
    expect(a.opened).toEqual([]);
    a.flow.openNext();
    expect(a.opened).toEqual(['v2']);
  });

  it('shows the last-page screen without a next book when there is none or the lookup fails', async () => {
    for (const answer of [async () => null, async () => Promise.reject(new Error('book not found'))]) {
      const a = flowWith(answer);
      await a.flow.request();
      expect(a.flow.current).toEqual({ mode: 'last', next: null });
      a.flow.openNext();
      expect(a.opened).toEqual([]);
    }
  });

  it('asks once while a lookup runs or a screen is shown, and again once it is closed', async () => {
    let answer!: (v: unknown) => void;
    const a = flowWith(() => new Promise((r) => (answer = r)), false);
    const first = a.flow.request();
    void a.flow.request();
    answer(null);
    await first;
    await a.flow.request();
    expect(a.lookup).toHaveBeenCalledTimes(1);
    a.flow.dismiss();
    const again = a.flow.request();
    answer(null);
    await again;
    expect(a.lookup).toHaveBeenCalledTimes(2);
  });

  it('does nothing once the screen is gone', async () => {
    let answer!: (v: unknown) => void;
    const a = flowWith(() => new Promise((r) => (answer = r)));
    const pending = a.flow.request();
    a.flow.dispose();
    answer(vol2);
    await pending;
    vi.advanceTimersByTime(AUTO_NEXT_MS * 2);
    expect(a.shown).toEqual([]);
    expect(a.opened).toEqual([]);

    const b = flowWith(async () => vol2);
    await b.flow.request();
    b.flow.dispose();
    vi.advanceTimersByTime(AUTO_NEXT_MS * 2);
    expect(b.opened).toEqual([]);
  });
});
