import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultSettings, resetUiSettingsForTests, updateUiSettings, uiSettings } from '../../stores/settings';
import { matchesShortcut } from '../../frame/shortcuts';
import {
  chapterTitles, chapterToEvict, contentsList, currentEntry, formatPosition, orderOf, pagedGeometry, pageOfBreak, pageOfLeft,
  pagesFromMarker, parsePosition, progressOf, seekTarget, snippetOf, verticalBreaks, WheelPager,
} from '../positions';
import { ProgressKeeper, ReadingSpeed, showsTimeLeft } from '../progress';
import { bookCssOn, normalizeReader, onStep, RANGES, setBookCss, stepFontSize } from '../settings';

describe('positions', () => {
  it.each([
    ['c:3:0.25000', { chapter: 3, target: { kind: 'ratio', value: 0.25 } }],
    ['c:3:1', { chapter: 3, target: { kind: 'ratio', value: 1 } }],
    ['c:2:7', { chapter: 2, target: { kind: 'ratio', value: 1 } }],
    ['a:4:note:12', { chapter: 4, target: { kind: 'anchor', id: 'note:12' } }],
    ['o:1:120', { chapter: 1, target: { kind: 'offset', value: 120 } }],
    ['c:x:y', { chapter: 0, target: { kind: 'ratio', value: 0 } }],
    ['c:-2:0.5', { chapter: 0, target: { kind: 'ratio', value: 0.5 } }],
    ['o:1:abc', { chapter: 1, target: { kind: 'offset', value: 0 } }],
  ])('%s', (text, parsed) => {
    expect(parsePosition(text)).toEqual(parsed);
  });

  it('refuses what is no position', () => {
    for (const p of ['', 'page:3', 'c:1', null, 42]) expect(parsePosition(p)).toBeNull();
  });

  it('writes fractions with five decimals and maps progress through the book', () => {
    expect(formatPosition(3, 0.123456)).toBe('c:3:0.12346');
    expect(formatPosition(0, 1.5)).toBe('c:0:1.00000');
    expect(progressOf(3, 0.5, 10)).toBeCloseTo(0.35);
    expect(progressOf(9, 1, 10)).toBe(1);
    expect(seekTarget(0.35, 10)).toEqual({ chapter: 3, fraction: expect.closeTo(0.5) });
    expect(seekTarget(1, 10)).toEqual({ chapter: 9, fraction: 1 });
  });

  it('places a position in the book by the chapters\' sizes, and a fraction of the book back', () => {
    // A cover, a title page and the novel: the novel's pages make nearly all of the book.
    const sizes = [500, 1500, 98000];
    expect(progressOf(1, 0, 3, sizes)).toBeCloseTo(0.005);
    expect(progressOf(2, 0.5, 3, sizes)).toBeCloseTo(0.02 + 0.49);
    expect(seekTarget(0.51, 3, sizes)).toEqual({ chapter: 2, fraction: expect.closeTo(0.5, 5) });
    expect(seekTarget(0, 3, sizes)).toEqual({ chapter: 0, fraction: 0 });
    // A chapter missing from the archive weighs nothing and is never sought.
    expect(seekTarget(0.5, 3, [0, 100, 100])).toEqual({ chapter: 2, fraction: 0 });
    // Sizes that do not fit the chapters leave every chapter alike.
    expect(progressOf(1, 0, 3, [1, 2])).toBeCloseTo(1 / 3);
    expect(seekTarget(0.5, 2, [0, 0])).toEqual({ chapter: 1, fraction: 0 });
  });

  it('takes the first page of a chapter back to that chapter, never to the end of the one before', () => {
    // Some chapter counts give a start whose progress, times the count, falls just short of it.
    const sizes = (n: number) => Array.from({ length: n }, (_, i) => 100 + ((i * 7919) % 5000));
    for (const count of [1, 12, 49, 98, 100, 103, 365]) {
      const items = contentsList([], Array.from({ length: count }, (_, i) => `Chapter ${i + 1}`));
      for (let c = 0; c < count; c++) {
        expect(seekTarget(progressOf(c, 0, count), count)).toEqual({ chapter: c, fraction: expect.closeTo(0, 9) });
        const p = progressOf(c, 0, count, sizes(count));
        expect(seekTarget(p, count, sizes(count))).toEqual({ chapter: c, fraction: 0 });
        expect(seekTarget(Math.max(0, p - Number.EPSILON), count, sizes(count))).toEqual({ chapter: c, fraction: 0 });
        expect(parsePosition(formatPosition(c, 0))).toEqual({ chapter: c, target: { kind: 'ratio', value: 0 } });
        expect(currentEntry(items, orderOf(c, 0))).toBe(c);
        if (c > 0) expect(currentEntry(items, orderOf(c - 1, 1))).toBe(c - 1);
      }
      expect(seekTarget(1, count)).toEqual({ chapter: count - 1, fraction: 1 });
      expect(seekTarget(progressOf(count - 1, 0.5, count), count)).toEqual({ chapter: count - 1, fraction: expect.closeTo(0.5, 9) });
    }
  });

  it('titles chapters from the contents, else the chapter before, else by number', () => {
    const toc = [{ title: 'One', chapter: 1, anchor: null, level: 0 }, { title: 'One b', chapter: 1, anchor: 'b', level: 1 }, { title: 'Three', chapter: 3, anchor: null, level: 0 }];
    expect(chapterTitles(toc, 5, (n) => `Chapter ${n}`)).toEqual(['Chapter 1', 'One', 'One', 'Three', 'Three']);
    const items = contentsList(toc, []);
    expect(items.map((i) => i.target)).toEqual(['c:1:0.00000', 'a:1:b', 'c:3:0.00000']);
    expect(contentsList([], ['A', 'B']).map((i) => i.target)).toEqual(['c:0:0.00000', 'c:1:0.00000']);
    expect(contentsList([], new Array(401).fill('x'))).toEqual([]);
  });

  it('marks the contents entry last passed, not the first of a long chapter', () => {
    const items = Array.from({ length: 50 }, (_, i) => ({ title: `${i}`, level: 0, target: '', order: 2 + i / 100 }));
    expect(currentEntry(items, null)).toBe(-1);
    expect(currentEntry(items, 1.5)).toBe(-1);
    expect(currentEntry(items, 2.2)).toBe(20);
  });

  it('cuts the bookmark snippet to 48 characters', () => {
    expect(snippetOf('  short\n text ')).toBe('short text');
    expect(snippetOf('x'.repeat(100))).toBe(`${'x'.repeat(48)}…`);
  });
});

describe('page geometry', () => {
  const s = { margin: 48, maxWidth: 760, spread: 'auto', fontSize: 19 };

  it('shows two columns at 1,280 pixels and one at 1,099', () => {
    const wide = pagedGeometry(1280, 800, s);
    expect(wide.columns).toBe(2);
    expect(wide.frameWidth).toBe(1184);
    expect(wide.step).toBe(wide.frameWidth + wide.gap);
    expect(wide.columnWidth * 2 + wide.gap).toBe(wide.frameWidth);
    expect(pagedGeometry(1099, 800, s).columns).toBe(1);
    expect(pagedGeometry(1280, 800, s, true).columns).toBe(1);
    expect(pagedGeometry(600, 800, { ...s, spread: 'double' }).columns).toBe(2);
  });

  it('bounds the padding, centres the frame and stops justifying narrow columns', () => {
    const g = pagedGeometry(800, 2000, s);
    expect(g.padY).toBe(72);
    expect(pagedGeometry(800, 200, s).padY).toBe(28);
    expect(g.frameWidth).toBe(704);
    expect(g.left).toBe(48);
    expect(g.justify).toBe(true);
    expect(pagedGeometry(500, 800, { ...s, fontSize: 30 }).justify).toBe(false);
  });

  it('counts pages from the end marker and finds the page of a position', () => {
    expect(pagesFromMarker(0, 800)).toBe(1);
    expect(pagesFromMarker(799, 800)).toBe(2);
    expect(pagesFromMarker(1650, 800)).toBe(3);
    expect(pageOfLeft(1700, 100, 800, 3)).toBe(2);
    expect(pageOfLeft(99999, 0, 800, 3)).toBe(2);
    expect(pageOfBreak(450, [0, 300, 600])).toBe(1);
  });

  it('breaks vertical pages between lines and keeps ruby with its base', () => {
    // Lines 40 px wide; a page holds 100 px.
    const lines = Array.from({ length: 6 }, (_, i) => ({ start: i * 40, end: i * 40 + 40 }));
    expect(verticalBreaks(lines, 100, 240)).toEqual([0, 77, 157]);
    expect(verticalBreaks(lines.slice(0, 1), 100, 450)).toEqual([0, 100, 200, 300, 400]);
    // A ruby line sitting over the start of a base line pulls that line's start back to its own.
    const withRuby = [{ start: 0, end: 90 }, { start: 92, end: 140 }, { start: 88, end: 96, ruby: true }];
    const b = verticalBreaks(withRuby, 100, 140);
    expect(b[1]).toBeLessThanOrEqual(88);
    expect(verticalBreaks([], 100, 50)).toEqual([0]);
    expect(verticalBreaks([{ start: 0, end: 1e9 }], 1, 1e9, 10000)).toHaveLength(10000);
  });

  it('turns at most one page per 180 ms however fast the wheel spins', () => {
    const w = new WheelPager();
    const turns: number[] = [];
    for (let t = 0; t < 1000; t += 10) if (w.feed(0, 50, t) !== 0) turns.push(t);
    for (let i = 1; i < turns.length; i++) expect(turns[i] - turns[i - 1]).toBeGreaterThanOrEqual(180);
    expect(turns.length).toBeGreaterThan(3);
    const slow = new WheelPager();
    expect([slow.feed(0, 10, 0), slow.feed(0, 10, 50), slow.feed(0, 15, 100)]).toEqual([0, 0, 1]);
    // A pause starts the sum again.
    expect([slow.feed(0, -20, 1000), slow.feed(0, -20, 1500)]).toEqual([0, 0]);
  });

  it('drops the cached chapter farthest from the current one, never the newest', () => {
    expect(chapterToEvict([1, 2, 3], 2, 3, 12)).toBeNull();
    expect(chapterToEvict([0, 5, 6, 7, 20], 6, 20, 4)).toBe(0);
  });
});

describe('reader settings', () => {
  beforeEach(() => {
    resetUiSettingsForTests();
    localStorage.clear();
  });

  it('gives the default of a key that a stored object lacks, and keeps values on their steps', () => {
    const r = normalizeReader({ fontSize: 99, lineHeight: 1.83, margin: 49, layout: 'curl', showRuby: 'yes' as never });
    const d = defaultSettings().reader;
    expect(r.fontSize).toBe(40);
    expect(r.lineHeight).toBe(1.85);
    expect(r.margin).toBe(48);
    expect(r.layout).toBe('paged');
    expect(r.showRuby).toBe(true);
    expect(r.maxWidth).toBe(d.maxWidth);
    expect(r.fontFamily).toBe(d.fontFamily);
    expect(normalizeReader(undefined)).toEqual(d);
  });

  it('moves the font size in whole pixels from 12 to 40', () => {
    expect(stepFontSize(40, 1)).toBe(40);
    expect(stepFontSize(12, -1)).toBe(12);
    expect(stepFontSize(19, 1)).toBe(20);
    for (let v = 1.2; v <= 2.6; v += 0.05) {
      const x = onStep(v, RANGES.lineHeight, 1.8);
      expect(Math.round((x - 1.2) / 0.05) * 0.05 + 1.2).toBeCloseTo(x, 9);
      expect(String(x).length).toBeLessThanOrEqual(4);
    }
  });

  it('stores the book styles switch per book and announces it', () => {
    const seen: unknown[] = [];
    const on = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener('ov:bookcss', on);
    setBookCss('0123456789abcdef', true);
    window.removeEventListener('ov:bookcss', on);
    expect(bookCssOn('0123456789abcdef')).toBe(true);
    expect(bookCssOn('fedcba9876543210')).toBe(false);
    expect(seen).toEqual([{ bookId: '0123456789abcdef', on: true }]);
  });

  it('matches the reader shortcuts, and the user list replaces the defaults', () => {
    const key = (k: string, code: string, mods: Partial<KeyboardEvent> = {}) => new KeyboardEvent('keydown', { key: k, code, ...mods });
    expect(matchesShortcut(key('f', 'KeyF', { ctrlKey: true }), 'reader.search')).toBe(true);
    expect(matchesShortcut(key('+', 'Equal', { shiftKey: true }), 'reader.fontUp')).toBe(true);
    expect(matchesShortcut(key('t', 'KeyT'), 'reader.toc')).toBe(true);
    updateUiSettings({ shortcuts: { 'reader.toc': ['Ctrl+T'] } } as never);
    expect(uiSettings().shortcuts['reader.toc']).toEqual(['Ctrl+T']);
    expect(matchesShortcut(key('t', 'KeyT'), 'reader.toc')).toBe(false);
  });
});

describe('saving progress', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
  });
  afterEach(() => vi.useRealTimers());

  it('sends one save 800 ms after the last of quick turns, and the finished mark once', () => {
    const saves: [string, number][] = [];
    let finished = 0;
    let now = 0;
    const k = new ProgressKeeper('b', { save: (p, g) => saves.push([p, g]), finish: () => finished++ }, () => now);
    for (let i = 0; i < 5; i++) {
      k.report({ position: `c:0:0.${i}0000`, progress: i / 10 });
      vi.advanceTimersByTime(300);
    }
    expect(saves).toEqual([]);
    vi.advanceTimersByTime(500);
    expect(saves).toEqual([['c:0:0.40000', 0.4]]);
    k.report({ position: 'c:9:1.00000', progress: 0.996 });
    k.report({ position: 'c:9:0.50000', progress: 0.95 });
    k.report({ position: 'c:9:1.00000', progress: 1 });
    expect(finished).toBe(1);
    k.dispose();
    expect(saves.at(-1)).toEqual(['c:9:1.00000', 1]);
    void now;
  });

  it('estimates the time left only after a minute of reading, else from the stored rate', () => {
    let now = 0;
    const sink = { save: () => {}, finish: () => {} };
    const k = new ProgressKeeper('b', sink, () => now);
    k.report({ position: 'c:0:0', progress: 0.1 });
    now = 30_000;
    k.report({ position: 'c:0:1', progress: 0.2 });
    expect(k.minutesLeft(0.2)).toBeNull();
    now = 120_000;
    k.report({ position: 'c:1:0', progress: 0.3 });
    expect(k.minutesLeft(0.3)).toBeCloseTo(7);
    const again = new ProgressKeeper('b', sink, () => now);
    expect(again.minutesLeft(0.5)).toBeCloseTo(5);
    expect(showsTimeLeft(0.4, 0.5)).toBe(false);
    expect(showsTimeLeft(5, 0.9995)).toBe(false);
    expect(showsTimeLeft(5, 0.5)).toBe(true);
  });

  it('keeps a steady speed through jumps, flicking, going back, relayouts and time away', () => {
    // A book of 200 pages read at a minute a page: the estimate stays that of the pages left.
    const page = 1 / 200;
    const speed = new ReadingSpeed();
    let at = 0;
    let p = 0.02;
    speed.step(at, p);
    const estimates: number[] = [];
    for (let i = 0; i < 12; i++) {
      at += 60_000;
      p += page;
      speed.step(at, p);
      speed.step(at + 20_000, p); // the same place reported again after a relayout
      if (i === 3) speed.step(at += 10_000, p += 0.3); // the slider: a jump
      if (i === 5) for (let k = 0; k < 5; k++) speed.step(at += 400, p += page); // flicking through
      if (i === 7) speed.step(at += 60_000, p -= 2 * page); // back two pages
      if (i === 9) speed.step(at += 3 * 3_600_000, p += page); // away for three hours
      const rate = speed.rate();
      if (rate !== null) estimates.push((1 - p) / rate / ((1 - p) / page));
    }
    expect(estimates.length).toBeGreaterThan(8);
    for (const e of estimates) expect(e).toBeGreaterThan(0.75);
    for (const e of estimates) expect(e).toBeLessThan(1.35);
  });

  it('reads the rate earlier versions stored', () => {
    localStorage.setItem('ov.rate.old', '0.05');
    expect(new ProgressKeeper('old', { save: () => {}, finish: () => {} }).minutesLeft(0.5)).toBeCloseTo(10);
    localStorage.setItem('ov.rate.bad', '{"minutes":"x"}');
    expect(new ProgressKeeper('bad', { save: () => {}, finish: () => {} }).minutesLeft(0.5)).toBeNull();
  });
});
