import { afterEach, describe, expect, it } from 'vitest';
import { FixedLayoutEngine } from './engine';
import {
  buildSpreads, clampZoom, fitScale, PageCache, pageOfFraction, pageOfPosition, scrollKeepingPoint, spreadOfPage,
  spreadProgress, twoPages,
} from './spreads';

describe('one page or two', () => {
  it.each([
    // width, height, book, user, two
    [1600, 900, 'auto', 'auto', true],
    [1000, 960, 'auto', 'auto', false], // 1000 is not above 1.05 × 960
    [1010, 960, 'auto', 'auto', true],
    [800, 1200, 'auto', 'auto', false],
    [1600, 900, 'none', 'auto', false],
    [800, 1200, 'portrait', 'auto', true],
    [800, 1200, 'both', 'auto', true],
    [800, 1200, 'landscape', 'auto', false],
    [1600, 900, 'landscape', 'auto', true],
    [1600, 900, 'odd-value', 'auto', true],
    [1600, 900, 'both', 'single', false],
    [800, 1200, 'none', 'double', true],
  ])('%d×%d, book %s, user %s → two %s', (w, h, book, user, two) => {
    expect(twoPages(w, h, book, user)).toBe(two);
  });
});

describe('pairing pages into spreads', () => {
  it.each([
    ['no sides, left to right: cover alone, then pairs', 7, [], false, [[0], [1, 2], [3, 4], [5, 6]]],
    ['no sides, right to left: the same pages pair', 6, [], true, [[0], [1, 2], [3, 4], [5]]],
    ['a center page breaks the pairing', 7, ['', '', 'center', '', '', '', ''], false, [[0], [1], [2], [3, 4], [5, 6]]],
    ['declared sides', 5, ['right', 'left', 'right', 'left', 'right'], false, [[0], [1, 2], [3, 4]]],
    ['a leading page after a leading page stands alone', 4, ['', 'left', 'left', 'right'], false, [[0], [1], [2, 3]]],
    ['a trailing page with nothing open stands alone', 3, ['', 'right', 'right'], false, [[0], [1], [2]]],
    ['right to left: right leads', 5, ['', 'right', 'left', 'left', 'right'], true, [[0], [1, 2], [3], [4]]],
    ['page 0 with a side pairs', 4, ['left', 'right', 'left', 'right'], false, [[0, 1], [2, 3]]],
    ['spread-none pages read as center', 3, ['', '', 'center'], false, [[0], [1], [2]]],
    ['unknown side values count as none', 3, ['', 'LEFT', 'weird'], false, [[0], [1, 2]]],
    ['an empty book has one page', 0, [], false, [[0]]],
  ])('%s', (_name, count, sides, rtl, want) => {
    expect(buildSpreads(count as number, sides as string[], rtl as boolean, true)).toEqual(want);
  });

  it('one page per view makes every page its own spread', () => {
    expect(buildSpreads(3, ['left', 'right', 'center'], false, false)).toEqual([[0], [1], [2]]);
  });

  it.each([
    [[[0], [1, 2], [3, 4]], 0, 0],
    [[[0], [1, 2], [3, 4]], 2, 1],
    [[[0], [1, 2], [3, 4]], 4, 2],
    [[[0], [1, 2], [3, 4]], 9, 2],
  ])('spread of a page', (spreads, page, want) => {
    expect(spreadOfPage(spreads, page)).toBe(want);
  });
});

describe('scaling and zoom', () => {
  it.each([
    ['one page, height bound', { width: 1032, height: 1032 }, [{ width: 1000, height: 2000 }], 1, 0.5],
    ['two pages, width bound', { width: 1032, height: 2032 }, [{ width: 500, height: 800 }, { width: 500, height: 800 }], 1, 1],
    ['tallest page decides the height', { width: 4032, height: 1032 }, [{ width: 500, height: 500 }, { width: 500, height: 1000 }], 1, 1],
    ['zoom multiplies', { width: 1032, height: 1032 }, [{ width: 1000, height: 2000 }], 2, 1],
    ['a tiny viewport counts as 100 × 100', { width: 20, height: 20 }, [{ width: 1000, height: 1000 }], 1, 0.1],
  ])('%s', (_name, viewport, pages, zoom, want) => {
    expect(fitScale(viewport, pages, zoom)).toBeCloseTo(want, 6);
  });

  it.each([[0.5, 1], [1, 1], [2.5, 2.5], [4, 4], [9, 4], [Number.NaN, 1]])('zoom %d is held at %d', (z, want) => {
    expect(clampZoom(z)).toBe(want);
  });

  it.each([
    // The page starts at 100 and the cursor at 300 (200 page pixels in); doubling the scale puts
    // that point at 100 + 400 = 500 without scrolling, so the scroll moves by 200.
    [{ cursor: 300, origin: 100, oldScale: 1, newOrigin: 100, newScale: 2, scroll: 0 }, 200],
    // After the zoom the page was moved (centred stage shrank): the new origin counts.
    [{ cursor: 300, origin: 100, oldScale: 1, newOrigin: 16, newScale: 2, scroll: 0 }, 116],
    // Zooming out: the point 225 page pixels in lands at 16 + 225 on the page, 191 past the cursor.
    [{ cursor: 50, origin: -400, oldScale: 2, newOrigin: 16, newScale: 1, scroll: 10 }, 201],
    [{ cursor: 20, origin: 10, oldScale: 2, newOrigin: 10, newScale: 1, scroll: 0 }, 0],
  ])('scroll keeping the point %#', (a, want) => {
    expect(scrollKeepingPoint(a)).toBeCloseTo(want, 6);
  });
});

describe('positions and progress', () => {
  it.each([
    ['c:4:0', 10, 4],
    ['a:7:anchor', 10, 7],
    ['o:3:120', 10, 3],
    ['c:42:0', 10, 9],
    ['x:3:0', 10, 0],
    [null, 10, 0],
    ['', 10, 0],
  ])('page of %s', (pos, count, want) => {
    expect(pageOfPosition(pos, count)).toBe(want);
  });

  it.each([
    [[8, 9], 10, 1],
    [[0], 10, 0],
    [[1, 2], 11, 0.2],
    [[0], 1, 1],
  ])('progress of spread %j in %d pages', (spread, count, want) => {
    expect(spreadProgress(spread, count)).toBeCloseTo(want, 6);
  });

  it.each([[0, 10, 0], [1, 10, 9], [0.5, 10, 5], [0.44, 10, 4], [2, 10, 9], [0.7, 1, 0]])('fraction %d of %d pages', (f, n, want) => {
    expect(pageOfFraction(f, n)).toBe(want);
  });

  it('the page cache drops the first stored page when full', () => {
    const c = new PageCache<string>(3);
    for (const n of [5, 1, 9, 2]) c.set(n, `p${n}`);
    expect(c.keys()).toEqual([1, 9, 2]);
    expect(c.get(5)).toBeUndefined();
  });
});

describe('the engine with pages served here', () => {
  const engines: FixedLayoutEngine[] = [];
  afterEach(() => {
    engines.splice(0).forEach((e) => e.destroy());
    document.body.replaceChildren();
  });

  const page = (body: string, head = '') =>
    `<?xml version="1.0" encoding="UTF-8"?><html xmlns="http://www.w3.org/1999/xhtml" class="root"><head>${head}</head><body class="pg" style="background: red; position: fixed">${body}</body></html>`;

  function make(pages: string[], extra: Partial<ConstructorParameters<typeof FixedLayoutEngine>[0]> = {}) {
    const viewport = document.createElement('div');
    const stage = document.createElement('div');
    viewport.appendChild(stage);
    document.body.appendChild(viewport);
    const loads: number[] = [];
    const reports: string[] = [];
    const engine: FixedLayoutEngine = new FixedLayoutEngine({
      viewport, stage, bookId: 'b', pageCount: pages.length, pageSides: [], rtl: false, bookSpread: 'auto',
      userSpread: 'double', titles: pages.map((_, i) => `Page ${i + 1}`), locale: 'en',
      onReport: () => reports.push(engine.location().position), onToggleBars: () => {},
      texts: { chapterError: 'Couldn’t load this chapter.', pageText: (p, t) => `${p} of ${t}` },
      getChapter: async (i) => {
        loads.push(i);
        if (pages[i] === 'FAIL') throw new Error('no page');
        return { html: pages[i], base: `OEBPS/p${i}.xhtml` };
      },
      pictureSize: async (url) => (url.includes('big.png') ? { width: 2000, height: 3000 } : null),
      ...extra,
    });
    engines.push(engine);
    return { engine, stage, loads, reports };
  }

  it('lays out a spread: sizes from the viewport, a picture or the default; book classes and a clean body', async () => {
    const { engine, stage } = make([
      page('<p>Cover</p>', '<meta name="viewport" content="width=600, height=800"/>'),
      page('<img src="../Images/big.png"/>'),
      page('<p onclick="x()">Text<script>bad()</script></p>'),
    ]);
    await engine.show(1);
    const row = stage.querySelector('.fxl-spread')!;
    expect(row.classList.contains('is-single')).toBe(false);
    const bodies = [...stage.querySelectorAll<HTMLElement>('.fxl-body')];
    expect(bodies.map((b) => b.dataset.fxl)).toEqual(['1', '2']);
    expect(bodies.map((b) => [b.style.width, b.style.height])).toEqual([['2000px', '3000px'], ['1200px', '1700px']]);
    expect(bodies[1].className).toBe('fxl-body bk-root bk-pg');
    expect(bodies[1].style.position).toBe('absolute');
    expect(bodies[1].innerHTML).not.toMatch(/script|onclick/);
    await engine.show(0);
    const cover = stage.querySelector<HTMLElement>('.fxl-body')!;
    expect([cover.style.width, cover.style.height]).toEqual(['600px', '800px']);
    expect(stage.querySelector('.fxl-spread')!.classList.contains('is-single')).toBe(true);
  });

  it('reports the spread’s first page and its last page’s progress; a failed page shows the error and retries', async () => {
    const pages = Array.from({ length: 10 }, (_, i) => page(`<p>${i}</p>`));
    pages[5] = 'FAIL';
    const { engine, stage, loads } = make(pages);
    expect(engine.spreads).toEqual([[0], [1, 2], [3, 4], [5, 6], [7, 8], [9]]);
    await engine.goToPage(8);
    expect(engine.location()).toMatchObject({ position: 'c:7:0', order: 7, label: 'Page 8', pageText: '8 of 10' });
    expect(engine.location().progress).toBeCloseTo(8 / 9, 6);
    await engine.goToPage(6);
    expect(stage.querySelector('.ov-error')?.textContent).toBe('Couldn’t load this chapter.');
    const before = loads.filter((n) => n === 5).length;
    await engine.goToPage(5);
    expect(loads.filter((n) => n === 5).length).toBe(before + 1);
    await engine.goToPage(9);
    expect(engine.location().progress).toBe(1);
  });

  it('turning with the keys follows the reading direction, and Ctrl keys zoom within 1..4', async () => {
    const pages = Array.from({ length: 5 }, (_, i) => page(`<p>${i}</p>`));
    const { engine } = make(pages, { rtl: true });
    await engine.show(0);
    const key = (key: string, ctrlKey = false) => engine.onKey(new KeyboardEvent('keydown', { key, ctrlKey }));
    expect(key('ArrowRight')).toBe(true);
    expect(engine.spread).toBe(0);
    key('ArrowLeft');
    await new Promise((r) => setTimeout(r, 0));
    expect(engine.spread).toBe(1);
    for (let i = 0; i < 20; i++) key('=', true);
    expect(engine.zoom).toBe(4);
    key('0', true);
    expect(engine.zoom).toBe(1);
    key('-', true);
    expect(engine.zoom).toBe(1);
    expect(key('b', true)).toBe(false);
  });

  it('quick turns count from the spread last asked for, not the one still on screen', async () => {
    const pages = Array.from({ length: 9 }, (_, i) => page(`<p>${i}</p>`));
    const { engine } = make(pages, { userSpread: 'single' });
    await engine.show(0);
    engine.next();
    engine.next();
    engine.next();
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(engine.location().position).toBe('c:3:0');
    engine.prev();
    engine.prev();
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(engine.location().position).toBe('c:1:0');
  });

  it('a turn past the last spread asks for what comes next; turns before it do not', async () => {
    const pages = Array.from({ length: 4 }, (_, i) => page(`<p>${i}</p>`));
    let ends = 0;
    const { engine } = make(pages, { userSpread: 'single', onEnd: () => ends++ });
    await engine.show(2);
    engine.next();
    await new Promise((r) => setTimeout(r, 0));
    expect([engine.location().position, ends]).toEqual(['c:3:0', 0]);
    engine.next();
    expect(ends).toBe(1);
    expect(engine.location().position).toBe('c:3:0');
  });

  it('confines the book’s styles to the page bodies', async () => {
    const { engine } = make([page('<p class="big">x</p>', '<style>body { margin: 0 } .big { font-size: 40px }</style>')]);
    await engine.show(0);
    const css = document.head.querySelector('style[data-orvel-fxl="b"]')!.textContent!;
    expect(css).toContain('.fxl-body[data-fxl="0"] .bk-big');
    expect(css).not.toMatch(/(^|\n)\s*\.big/);
    engine.destroy();
    expect(document.head.querySelector('style[data-orvel-fxl="b"]')).toBeNull();
  });
});
