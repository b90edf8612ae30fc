import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { VocabItem } from './api';

const invoke = vi.fn();
vi.mock('../api/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a), listen: async () => () => {} }));

const { VocabReview, VocabPage } = await import('./VocabPage');
const { afterGrade, dueWords, nextReviewDays, searchWords } = await import('./vocab');
const { setUiLanguage } = await import('../i18n');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const word = (id: number, w: string, definition = '', dueAt = 0): VocabItem => ({
  id, word: w, sentence: '', definition, bookId: null, bookTitle: null, createdAt: 0, dueAt, intervalDays: 0, ease: 2.5, reps: 0,
});

describe('derived lists', () => {
  const items = [word(1, 'Lucid', 'clear', 100), word(2, 'tarn', 'a small LAKE', 101), word(3, 'fen', '', 99)];
  it.each([
    ['', [1, 2, 3]],
    ['   ', [1, 2, 3]],
    ['LUC', [1]],
    ['  lake ', [2]],
    ['e', [1, 2, 3]],
    ['sentence', []],
    ['zzz', []],
  ])('search %j', (q, want) => {
    expect(searchWords(items, q).map((w) => w.id)).toEqual(want);
  });
  it.each([
    [98, []],
    [99, [3]],
    [100, [1, 3]],
    [101, [1, 2, 3]],
  ])('due at %i, a word due exactly now included', (now, want) => {
    expect(dueWords(items, now).map((w) => w.id)).toEqual(want);
  });
  it('again sends the card to the back, good and easy retire it', () => {
    expect(afterGrade(['a', 'b', 'c'], 0)).toEqual(['b', 'c', 'a']);
    expect(afterGrade(['a'], 0)).toEqual(['a']);
    expect(afterGrade(['a', 'b'], 1)).toEqual(['b']);
    expect(afterGrade(['a', 'b'], 2)).toEqual(['b']);
    expect(afterGrade([], 0)).toEqual([]);
  });
});

describe('the next review', () => {
  it.each([
    // interval, ease, reps -> days after good, after easy
    [0, 2.5, 0, 1, 4],
    [1, 2.5, 1, 3, 4],
    [3, 2.5, 2, 7.5, 9.75],
    [0, 1.3, 3, 1, 4], // an interval of 0 after again: never under a day, nor under 4 for easy
    [10, 3.2, 5, 32, 41.6],
  ])('interval %f, ease %f, reps %i: good %f, easy %f', (intervalDays, ease, reps, good, easy) => {
    const w = { intervalDays, ease, reps };
    expect(nextReviewDays(w, 1)).toBeCloseTo(good);
    expect(nextReviewDays(w, 2)).toBeCloseTo(easy);
  });
});

let el: HTMLDivElement;
let root: Root;
beforeEach(() => {
  invoke.mockReset();
  el = document.createElement('div');
  document.body.append(el);
  root = createRoot(el);
});
afterEach(() => {
  act(() => root.unmount());
  el.remove();
});

const key = async (k: string) => {
  const target = (document.activeElement ?? document.body) as HTMLElement;
  const e = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
  await act(async () => {
    target.dispatchEvent(e);
  });
  return e;
};
const shownWord = () => document.body.querySelector('.an-card-word')?.textContent ?? null;

describe('VocabReview', () => {
  it('goes A, B, C, A for again, good, good, good and counts a failed grade', async () => {
    invoke.mockImplementation(async (_name: string, args: { id: number }) => {
      if (args.id === 2) throw 'Query returned no rows';
      return null;
    });
    const onDone = vi.fn();
    const items = [word(1, 'A', 'first'), word(2, 'B'), word(3, 'C')];
    await act(async () => root.render(<VocabReview items={items} onDone={onDone} />));
    // With the focus on the close button, Space reveals and does not press it.
    document.body.querySelector<HTMLButtonElement>('.an-review-head .icon-btn')!.focus();
    const seen: string[] = [];
    for (const grade of ['1', '2', '2', '2']) {
      seen.push(shownWord()!);
      expect(await key('3').then(() => shownWord())).toBe(seen.at(-1)); // no grade before the meaning shows
      const space = await key(' ');
      expect(space.defaultPrevented).toBe(true);
      expect(document.body.querySelector('.an-grades')).not.toBeNull();
      await key(grade);
    }
    expect(seen).toEqual(['A', 'B', 'C', 'A']);
    expect(invoke.mock.calls.map((c) => [c[0], c[1]])).toEqual([
      ['annot_vocab_review', { id: 1, grade: 0 }],
      ['annot_vocab_review', { id: 2, grade: 1 }],
      ['annot_vocab_review', { id: 3, grade: 1 }],
      ['annot_vocab_review', { id: 1, grade: 1 }],
    ]);
    expect(onDone).not.toHaveBeenCalled();
    expect(document.body.querySelector('.an-review-done')).not.toBeNull();
    expect(document.body.querySelector('.an-review-done p')?.textContent).toContain('4');
    await key('Escape');
    expect(onDone).toHaveBeenCalledTimes(1);
  });
});

describe('VocabReview grades', () => {
  it('tells on every grade when the word comes back', async () => {
    await setUiLanguage('en');
    const items = [{ ...word(1, 'tarn'), intervalDays: 3, ease: 2.5, reps: 2 }];
    await act(async () => root.render(<VocabReview items={items} onDone={() => {}} />));
    await key(' ');
    const hints = [...document.body.querySelectorAll('.an-grade small')].map((n) => n.textContent);
    expect(hints).toEqual(['1 · In 10 min', '2 · In 8 days', '3 · In 10 days']);
  });
});

describe('VocabPage', () => {
  it('lists, searches and reloads after a delete', async () => {
    let list = [word(2, 'tarn', 'a small lake', Date.now() + 86400000 * 3), word(1, 'lucid', 'clear', 0)];
    invoke.mockImplementation(async (name: string, args: { id: number }) => {
      if (name === 'annot_vocab_list') return list;
      if (name === 'annot_vocab_delete') {
        list = list.filter((w) => w.id !== args.id);
        return null;
      }
      throw new Error(`unexpected ${name}`);
    });
    await act(async () => root.render(<VocabPage />));
    const words = () => [...el.querySelectorAll('.an-vocab-word')].map((n) => n.textContent);
    expect(words()).toEqual(['tarn', 'lucid']);
    const review = el.querySelector<HTMLButtonElement>('.an-vocab-head .btn')!;
    expect(review.disabled).toBe(false);
    const input = el.querySelector<HTMLInputElement>('.an-vocab-search input')!;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      setter.call(input, ' LAKE ');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(words()).toEqual(['tarn']);
    await act(async () => {
      setter(input, 'nothing');
    });
    expect(el.querySelector('.an-vocab')).not.toBeNull();
    expect(words()).toEqual([]);
    await act(async () => setter(input, ''));
    await act(async () => el.querySelectorAll<HTMLButtonElement>('.an-vocab-delete')[1].click());
    expect(words()).toEqual(['tarn']);
    expect(review.disabled).toBe(true);
  });
});

function setter(input: HTMLInputElement, value: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}
