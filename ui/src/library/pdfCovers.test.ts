import { describe, expect, it } from 'vitest';
import { pdfCoverQueue } from './pdfCovers';

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('PDF covers asked for by the tiles', () => {
  it('draws one book at a time, each once in a run, and reports only the covers made', async () => {
    const calls: string[] = [];
    let running = 0;
    let most = 0;
    const made: string[] = [];
    const ask = pdfCoverQueue(async () => async (id) => {
      calls.push(id);
      most = Math.max(most, ++running);
      await settle();
      running--;
      if (id === 'broken') throw new Error('bad pdf');
      return id !== 'blank';
    }, (id) => made.push(id));
    for (const id of ['a', 'broken', 'a', 'blank', 'b']) ask(id);
    await settle();
    for (let i = 0; i < 10; i++) await settle();
    ask('a');
    ask('b');
    for (let i = 0; i < 5; i++) await settle();
    expect(calls).toEqual(['a', 'broken', 'blank', 'b']);
    expect(most).toBe(1);
    expect(made).toEqual(['a', 'b']);
  });

  it('stays quiet when the drawing code cannot load', async () => {
    const made: string[] = [];
    const ask = pdfCoverQueue(() => Promise.reject(new Error('chunk failed')), (id) => made.push(id));
    ask('a');
    ask('b');
    for (let i = 0; i < 5; i++) await settle();
    ask('a');
    expect(made).toEqual([]);
  });
});
