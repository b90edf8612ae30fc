import { describe, expect, test } from 'vitest';
import {
  canvasRatio, fitScale, formatPdfPosition, locateHighlight, mergeRects, nextToDraw, normalizePdf, parsePdfPosition, pdfProgress,
  reflowParagraphs, speakableText, spreadPages,
} from './layout';
import { fetchRange, firstBytes, heldRange, lastBytes } from './load';

describe('spreadPages', () => {
  test.each([
    // page, count, cover alone, shown
    [0, 10, true, [0]],
    [1, 10, true, [1, 2]],
    [2, 10, true, [1, 2]],
    [3, 10, true, [3, 4]],
    [9, 10, true, [9]],
    [8, 10, true, [7, 8]],
    [0, 10, false, [0, 1]],
    [1, 10, false, [0, 1]],
    [5, 10, false, [4, 5]],
    [8, 9, false, [8]],
    [4, 5, true, [3, 4]],
    [0, 1, false, [0]],
    [25, 10, false, [8, 9]],
    [-3, 10, true, [0]],
    [0, 0, true, []],
  ])('page %i of %i (cover alone %s) shows %j', (page, count, cover, shown) => {
    expect(spreadPages(page, count, cover)).toEqual(shown);
  });
});

describe('the page drawn next', () => {
  test.each([
    // waiting, page in the middle of the view, scrolling down, next
    [[3, 4, 5], 4, true, 4],
    [[5, 6, 3, 4], 4, true, 4],
    [[3, 5], 4, true, 5],
    [[3, 5], 4, false, 3],
    [[2, 6], 4, true, 6],
    [[1, 6], 4, true, 6],
    [[7, 3], 4, false, 3],
    [[0], 4, true, 0],
    [[], 4, true, null],
  ])('of %j around page %i (down %s) is %s', (waiting, middle, down, next) => {
    expect(nextToDraw(waiting, middle, down)).toBe(next);
  });
});

describe('reflowParagraphs', () => {
  const long = 'The harbour lights came on one by one while the ferry idled';
  test.each([
    ['joins the lines of a paragraph', `${long}\nat the pier and waited.`, [`${long} at the pier and waited.`]],
    ['an empty line ends a paragraph', `${long}\n\n${long}`, [long, long]],
    ['mends a hyphen before a lower-case word', `${long} in the north-\nern passage`, [`${long} in the northern passage`]],
    ['keeps a hyphen before a capital', `${long} in the North-\nSea`, [`${long} in the North- Sea`]],
    ['a short line closing a sentence ends the paragraph', `${long}\n${long}\nShort end.\n${long}\n${long}`,
      [`${long} ${long} Short end.`, `${long} ${long}`]],
    ['a short line without a closing mark does not', `${long}\n${long}\nShort end\n${long}`, [`${long} ${long} Short end ${long}`]],
    ['with short lines only, closing marks do not split', 'One.\nTwo.\nThree.', ['One. Two. Three.']],
    ['collapses white space in lines', `  ${long}   with\t\tgaps  `, [`${long} with gaps`]],
    ['drops paragraphs without letters or digits', `—— · ——\n\n${long}\n\n* * *`, [long]],
    ['nothing from an empty page', ' \n \n', []],
    ['Korean closing mark', `${long}\n${long}\n끝났다。\n${long}`, [`${long} ${long} 끝났다。`, long]],
  ])('%s', (_, text, paragraphs) => {
    expect(reflowParagraphs(text)).toEqual(paragraphs);
  });
});

describe('position text', () => {
  test.each([
    ['p:12:0.5000', { page: 12, ratio: 0.5 }],
    ['p:0:0', { page: 0, ratio: 0 }],
    ['p:3:1.0000', { page: 3, ratio: 1 }],
    ['p:3:7', { page: 3, ratio: 1 }],
    [' p:4:0.25 ', { page: 4, ratio: 0.25 }],
    ['p:-1:0.5', null],
    ['p:x:0.5', null],
    ['p:1', null],
    ['c:1:0.5', null],
    ['i:3', null],
    ['', null],
    [null, null],
  ])('%j reads as %j', (text, pos) => {
    expect(parsePdfPosition(text as string | null)).toEqual(pos);
  });

  test('written with four decimals and read back', () => {
    expect(formatPdfPosition(12, 0.5)).toBe('p:12:0.5000');
    expect(formatPdfPosition(2, 1.7)).toBe('p:2:1.0000');
    expect(parsePdfPosition(formatPdfPosition(7, 0.12345))).toEqual({ page: 7, ratio: 0.1235 });
  });
});

describe('progress', () => {
  test.each([
    [{ page: 0, lastShown: 0, ratio: 0, count: 10, paged: false }, 0],
    [{ page: 4, lastShown: 4, ratio: 0.5, count: 10, paged: false }, 0.45],
    [{ page: 9, lastShown: 9, ratio: 1, count: 10, paged: false }, 1],
    [{ page: 9, lastShown: 9, ratio: 0, count: 10, paged: true }, 1],
    [{ page: 3, lastShown: 4, ratio: 0, count: 9, paged: true }, 0.5],
    [{ page: 0, lastShown: 0, ratio: 0.3, count: 1, paged: true }, 0],
    [{ page: 0, lastShown: 0, ratio: 0.3, count: 0, paged: false }, 0],
  ])('%j is %d', (input, want) => {
    expect(pdfProgress(input)).toBeCloseTo(want, 6);
  });
});

describe('fitting', () => {
  const letter = { width: 612, height: 792 };
  test.each([
    ['page fits the height in a wide view', { width: 1400, height: 900 }, 'page', false, (900 - 32) / 792],
    ['page fits the width in a narrow view', { width: 500, height: 900 }, 'page', false, (500 - 48) / 612],
    ['width ignores the height', { width: 1400, height: 900 }, 'width', false, (1400 - 48) / 612],
    ['a spread halves the width', { width: 1000, height: 2000 }, 'width', true, (1000 - 48 - 2) / 2 / 612],
    ['a tiny view keeps a minimum', { width: 20, height: 20 }, 'page', false, 100 / 792],
  ] as const)('%s', (_, view, fit, spread, want) => {
    expect(fitScale(letter, view, fit, 1, spread)).toBeCloseTo(want, 6);
  });

  test('zoom multiplies the fit', () => {
    expect(fitScale(letter, { width: 1000, height: 800 }, 'page', 2, false)).toBeCloseTo((2 * 768) / 792, 6);
  });

  test.each([
    [800, 1000, 2, 2],
    [4000, 4000, 2, 1],
    [3000, 3000, 1, 1],
  ])('a %i × %i canvas at ratio %d is drawn at %d or less within the pixel cap', (w, h, dpr, max) => {
    const r = canvasRatio(w, h, dpr);
    expect(r).toBeLessThanOrEqual(max);
    expect(w * h * r * r).toBeLessThanOrEqual(16_000_000 + 1);
  });

  test('settings fall back to their defaults', () => {
    expect(normalizePdf(undefined)).toEqual({ fit: 'page', layout: 'scroll', spread: 'single', coverAlone: true });
    expect(normalizePdf({ fit: 'width', layout: 'paged', spread: 'double', coverAlone: false }))
      .toEqual({ fit: 'width', layout: 'paged', spread: 'double', coverAlone: false });
    expect(normalizePdf({ fit: 'huge', layout: 7, coverAlone: 'no' })).toEqual({ fit: 'page', layout: 'scroll', spread: 'single', coverAlone: true });
  });
});

describe('locating a stored highlight on the page text', () => {
  const text = 'Alpha beta gamma.\nThe zebra crossed the quay.\nAnd the zebra slept.';
  const first = text.indexOf('zebra');
  const second = text.lastIndexOf('zebra');
  test.each([
    ['its own range', { start: first, end: first + 5, text: 'zebra' }, [first, first + 5]],
    ['white space differences still match in place', { start: 0, end: 10, text: 'Alpha  beta' }, [0, 10]],
    ['moved text: the occurrence nearest the stored start', { start: second + 3, end: second + 8, text: 'zebra' }, [second, second + 5]],
    ['moved text near the first occurrence', { start: first - 4, end: first + 1, text: 'zebra' }, [first, first + 5]],
    ['a line break inside the text', { start: 200, end: 210, text: 'gamma. The' }, [text.indexOf('gamma'), text.indexOf('The') + 3]],
    ['characters not on the page', { start: 0, end: 5, text: 'lion' }, null],
    ['an empty text', { start: 0, end: 0, text: '  ' }, null],
    ['special characters are literal', { start: 0, end: 3, text: 'a.*' }, null],
  ])('%s', (_, h, want) => {
    expect(locateHighlight(text, h)).toEqual(want);
  });
});

describe('merging line boxes', () => {
  const box = (left: number, top: number, right: number, bottom: number) => ({ left, top, right, bottom });
  test.each([
    ['pieces of one line join', [box(0, 0, 10, 10), box(10, 1, 20, 10)], [box(0, 0, 20, 10)]],
    ['a small gap on the line joins', [box(0, 0, 10, 10), box(18, 0, 30, 10)], [box(0, 0, 30, 10)]],
    ['a far piece stays apart', [box(0, 0, 10, 10), box(40, 0, 50, 10)], [box(0, 0, 10, 10), box(40, 0, 50, 10)]],
    ['the next line stays apart', [box(0, 0, 10, 10), box(0, 12, 10, 22)], [box(0, 0, 10, 10), box(0, 12, 10, 22)]],
    ['slivers are dropped', [box(0, 0, 0.2, 10), box(0, 0, 10, 0.3), box(0, 0, 5, 5)], [box(0, 0, 5, 5)]],
  ])('%s', (_, rects, want) => {
    expect(mergeRects(rects)).toEqual(want);
  });
});

test('read-aloud text joins hyphenated line ends and turns line breaks into spaces', () => {
  expect(speakableText('the north-\nern sea\n  and the\r\nNorth-\nSea')).toBe('the northern sea and the North- Sea');
});

describe('range fetching', () => {
  const file = Uint8Array.from({ length: 100 }, (_, i) => i);
  /** A route that answers at most `cap` bytes per request, or the given status. */
  const route = (cap: number, status = 206, calls: string[] = []) => async (_url: string, init?: RequestInit) => {
    const range = (init?.headers as Record<string, string>).Range;
    calls.push(range);
    const [a, b] = /bytes=(\d+)-(\d+)/.exec(range)!.slice(1).map(Number);
    if (status !== 206) return new Response(null, { status });
    return new Response(file.slice(a, Math.min(b + 1, a + cap)), { status });
  };

  test('short answers are continued until the range is complete', async () => {
    const calls: string[] = [];
    const got = await fetchRange('f', 10, 60, route(20, 206, calls));
    expect([...got]).toEqual([...file.slice(10, 60)]);
    expect(calls).toEqual(['bytes=10-59', 'bytes=30-59', 'bytes=50-59']);
  });

  test('an answer longer than asked for is cut', async () => {
    const long = async () => new Response(file.slice(0, 50), { status: 200 });
    expect([...(await fetchRange('f', 0, 5, long))]).toEqual([0, 1, 2, 3, 4]);
  });

  test.each([
    [416, 'range 0-10: 416'],
    [500, 'range 0-10: 500'],
  ])('a %i answer fails the range', async (status, message) => {
    await expect(fetchRange('f', 0, 10, route(100, status))).rejects.toThrow(message);
  });

  test('an empty answer fails the range', async () => {
    await expect(fetchRange('f', 5, 10, async () => new Response(new Uint8Array(0), { status: 206 }))).rejects.toThrow('range 5-10: empty response');
  });

  test.each([
    ['a missing file', async () => new Response(null, { status: 404 })],
    ['an empty file', async () => new Response(null, { status: 416 })],
    ['an empty answer', async () => new Response(new Uint8Array(0), { status: 200 })],
    ['an unreadable length', async () => new Response(file.slice(0, 10), { status: 206, headers: { 'Content-Range': 'bytes 0-9/*' } })],
    ['no answer', async () => Promise.reject(new TypeError('network'))],
  ])('%s is unavailable', async (_, fetchFn) => {
    await expect(firstBytes('f', 10, fetchFn)).rejects.toThrow('pdf: file unavailable');
  });

  test('the first bytes say the length, from the range answer or the whole file', async () => {
    const ranged = (cap: number) => async (_: string, init?: RequestInit) => {
      const [a, b] = /bytes=(\d+)-(\d+)/.exec((init?.headers as Record<string, string>).Range)!.slice(1).map(Number);
      const end = Math.min(b + 1, a + cap, file.length);
      return new Response(file.slice(a, end), { status: 206, headers: { 'Content-Range': `bytes ${a}-${end - 1}/${file.length}` } });
    };
    for (const [chunk, cap] of [[40, 100], [40, 15], [500, 100]]) {
      const got = await firstBytes('f', chunk, ranged(cap));
      expect(got.length).toBe(file.length);
      expect([...got.first]).toEqual([...file.slice(0, Math.min(chunk, file.length))]);
    }
    const whole = await firstBytes('f', 40, async () => new Response(file, { status: 200 }));
    expect(whole.length).toBe(file.length);
    expect([...whole.first]).toEqual([...file.slice(0, 40)]);
  });

  test('the file\'s end comes from one suffix request, with where it begins and the length', async () => {
    const calls: string[] = [];
    const end = await lastBytes('f', 30, async (_, init) => {
      calls.push((init?.headers as Record<string, string>).Range);
      return new Response(file.slice(70), { status: 206, headers: { 'Content-Range': 'bytes 70-99/100' } });
    });
    expect(calls).toEqual(['bytes=-30']);
    expect(end?.begin).toBe(70);
    expect(end?.length).toBe(100);
    expect([...end!.bytes]).toEqual([...file.slice(70)]);
  });

  test.each([
    ['the whole file', 200, file, {}],
    ['a range short of the end', 206, file.slice(70, 90), { 'Content-Range': 'bytes 70-89/100' }],
    ['fewer bytes than the range says', 206, file.slice(70, 90), { 'Content-Range': 'bytes 70-99/100' }],
    ['no range said', 206, file.slice(70), {}],
    ['an unreadable range', 206, file.slice(70), { 'Content-Range': 'bytes 70-99/*' }],
    ['a refusal', 416, null, {}],
    ['more than was asked for', 206, file.slice(50), { 'Content-Range': 'bytes 50-99/100' }],
  ])('%s is not held as the file\'s end', async (_, status, body, headers) => {
    expect(await lastBytes('f', 30, async () => new Response(body, { status, headers }))).toBeNull();
  });

  test('a whole file sent for its end is not read', async () => {
    let cancelled = false;
    // A body that never ends: reading it would never answer.
    const endless = new ReadableStream<Uint8Array>({ start: (c) => c.enqueue(file), cancel: () => void (cancelled = true) });
    expect(await lastBytes('f', 30, async () => new Response(endless, { status: 200 }))).toBeNull();
    expect(cancelled).toBe(true);
  });

  test('no answer leaves the end to be fetched when asked for', async () => {
    expect(await lastBytes('f', 30, async () => Promise.reject(new TypeError('network')))).toBeNull();
  });

  test('held bytes answer the ranges inside them, as copies', () => {
    const held = { begin: 60, bytes: file.slice(60), length: 100 };
    const got = heldRange(held, 64, 80)!;
    expect([...got]).toEqual([...file.slice(64, 80)]);
    got[0] = 255;
    expect(held.bytes[4]).toBe(64);
    expect([...heldRange(held, 60, 100)!]).toEqual([...file.slice(60)]);
    for (const [a, b] of [[59, 80], [64, 101], [0, 10]]) expect(heldRange(held, a, b)).toBeNull();
    expect(heldRange(null, 64, 80)).toBeNull();
  });
});
