import { describe, expect, it } from 'vitest';
import {
  anchorTop, buildListQuery, emptyScope, folderName, geometry, greetingKey, heroBook, historyAfterPick, initialSort, latestOnly,
  moveFocus, noSelection, pruneSelection, rangeSelection, scrollAnchor, selectAll, shuffleExclusion, tagDiff, titleHue, toggleSelection,
  visibleRows, slotRows, windowRowCount, volumePatch, volumeText, windowKey, clickSelects, filterSeries, marqueeHits, edgeScrollStep, patchKeepsList,
  drawnRows, rowsInView,
} from './logic';

describe('sort state', () => {
  it.each([
    [['title', 'desc'], { sort: 'title', order: 'desc' }],
    [['author', 'sideways'], { sort: 'author', order: 'asc' }],
    [['rating', undefined], { sort: 'rating', order: 'desc' }],
    [['bogus', 'asc'], { sort: 'recent', order: 'desc' }],
    [[undefined, undefined], { sort: 'recent', order: 'desc' }],
  ])('saved %j starts as %j', ([s, o], want) => {
    expect(initialSort(s, o)).toEqual(want);
  });

  it('builds the list query with a trimmed search and the scope', () => {
    expect(buildListQuery('  moby ', 'reading', 'title', 'asc', { ...emptyScope(), folder: '/b' })).toEqual({
      query: 'moby', filter: 'reading', sort: 'title', order: 'asc', collectionId: null, tag: null, series: null, folder: '/b',
    });
  });
});

describe('stale answers', () => {
  it('keeps only the newest ticket', () => {
    const l = latestOnly();
    const a = l.next();
    const b = l.next();
    expect(a()).toBe(false);
    expect(b()).toBe(true);
  });
});

describe('grid geometry', () => {
  it.each([
    // width, view, coverSize -> columns, rowHeight
    [1000, 'grid', 150, 5, Math.round(((1000 - 64 - 4 * 20) / 5) * 1.5 + 78)],
    [100, 'grid', 150, 1, Math.round(36 * 1.5 + 78)], // too narrow for one cover: still one column
    [0, 'grid', 230, 1, 78],
    [1600, 'list', 150, 1, 60],
  ] as const)('%i px %s at %i: %i columns', (w, view, size, cols, h) => {
    const g = geometry(w, 103, view, size, false);
    expect(g.columns).toBe(cols);
    expect(g.rowHeight).toBe(h);
    expect(g.rows).toBe(Math.ceil(103 / cols));
    expect(g.contentHeight).toBe(g.rows * h + 24);
    expect(geometry(w, 103, view, size, true).contentHeight).toBe(g.contentHeight + 72);
  });

  it('renders only the rows in view plus three on each side', () => {
    expect(visibleRows(0, 600, 100, 1000)).toEqual({ first: 0, last: 9 });
    expect(visibleRows(5050, 600, 100, 1000)).toEqual({ first: 47, last: 60 });
    expect(visibleRows(99_950, 600, 100, 1000)).toEqual({ first: 996, last: 1000 });
    expect(visibleRows(0, 600, 0, 10)).toEqual({ first: 0, last: 0 });
    // 100,000 books in 5 columns: the window stays a few dozen cards wherever it is.
    const g = geometry(1000, 100_000, 'grid', 150, false);
    const w = visibleRows(g.contentHeight / 2, 800, g.rowHeight, g.rows);
    expect((w.last - w.first) * g.columns).toBeLessThan(80);
  });

  it('a new layout scrolls back to the book that was at the top', () => {
    const grid = geometry(1000, 500, 'grid', 150, false);
    const list = geometry(1000, 500, 'list', 150, false);
    const narrow = geometry(700, 500, 'grid', 150, false);
    // A quarter into the grid's 8th row: its first book is 35 (5 columns).
    const a = scrollAnchor(7.25 * grid.rowHeight, grid);
    expect(a).toEqual({ index: 35, within: 0.25 });
    // In the list that book is row 35, a quarter of it above the view.
    expect(anchorTop(a, list)).toBe(Math.round(35.25 * 60));
    // Back to the grid from there: the same row of covers.
    expect(anchorTop(scrollAnchor(anchorTop(a, list), list), grid)).toBe(Math.round(7.25 * grid.rowHeight));
    // Fewer columns: book 35 sits in the row of 35 div 3.
    expect(narrow.columns).toBe(3);
    expect(anchorTop(scrollAnchor(0, grid), narrow)).toBe(0);
    expect(anchorTop(a, narrow)).toBe(Math.round((11 + 0.25) * narrow.rowHeight));
    expect(scrollAnchor(-20, grid)).toEqual({ index: 0, within: 0 });
    // Nine tenths into a row, the next row is the one in view, just below the edge.
    const next = scrollAnchor(7.9 * grid.rowHeight, grid);
    expect(next.index).toBe(40);
    expect(next.within).toBeCloseTo(-0.1);
    expect(anchorTop(next, list)).toBe(Math.round(39.9 * 60));
  });

  it('draws the same number of rows wherever the view is, covering the rows in view', () => {
    const rows = 1000;
    for (const [top, height, rowHeight] of [[0, 600, 100], [5050, 600, 100], [99_950, 600, 100], [12_345, 684, 307], [0, 0, 307]]) {
      const w = slotRows(top, height, rowHeight, rows);
      const seen = visibleRows(top, height, rowHeight, rows);
      expect(w.last - w.first).toBe(windowRowCount(height, rowHeight));
      expect(w.first).toBeLessThanOrEqual(seen.first);
      expect(w.last).toBeGreaterThanOrEqual(seen.last);
    }
    expect(slotRows(0, 600, 100, 1000)).toEqual({ first: 0, last: 13 });
    expect(slotRows(99_950, 600, 100, 1000)).toEqual({ first: 987, last: 1000 });
    expect(slotRows(500, 600, 100, 5)).toEqual({ first: 0, last: 5 });
    expect(slotRows(0, 600, 0, 10)).toEqual({ first: 0, last: 0 });
  });

  it('draws the rows in view always, the rest of the window anew only after a short move', () => {
    const [height, rowHeight, rows] = [684, 313, 20_000];
    const slots = windowRowCount(height, rowHeight);
    const at = (row: number) => row * rowHeight + 40;
    const whole = (top: number) => { const w = slotRows(top, height, rowHeight, rows); return Array.from({ length: w.last - w.first }, (_, k) => w.first + k); };
    // [top, previous top, whether the whole window is drawn]
    const cases: [number, number, boolean][] = [
      [at(100), at(100), true],
      [at(103), at(100), true],
      [at(97), at(100), true],
      [at(118), at(100), false],
      [at(5000), at(40), false],
      [at(19_999), at(0), false],
      [at(7), at(9000), false],
    ];
    for (const [top, prev, isWhole] of cases) {
      const before = whole(prev);
      const drawn = drawnRows(top, prev, before, height, rowHeight, rows);
      expect(drawn.whole).toBe(isWhole);
      expect(drawn.rows.length).toBe(slots);
      expect(new Set(drawn.rows.map((r) => r % slots)).size).toBe(slots);
      const seen = rowsInView(top, height, rowHeight, rows);
      for (let r = seen.first; r < seen.last; r++) expect(drawn.rows).toContain(r);
      if (isWhole) expect(drawn.rows).toEqual(whole(top));
      // Slots out of view keep their rows: a fast scroll changes only the cards it shows.
      else expect(drawn.rows.filter((r) => r < seen.first || r >= seen.last).every((r) => before.includes(r))).toBe(true);
    }
    // Step after step of a fast scroll, each slot is drawn once and only the rows in view change.
    let prev = at(0);
    let drawn = whole(prev);
    for (const row of [20, 41, 62, 83]) {
      const next = drawnRows(at(row), prev, drawn, height, rowHeight, rows);
      expect(next.rows.filter((r) => !drawn.includes(r))).toEqual([row, row + 1, row + 2]);
      expect(new Set(next.rows.map((r) => r % slots)).size).toBe(slots);
      [prev, drawn] = [at(row), next.rows];
    }
    // Rows past the end of a list that got shorter are not kept.
    expect(drawnRows(at(2), at(40), whole(at(40)), height, rowHeight, 8).rows.every((r) => r < 8)).toBe(true);
    expect(drawnRows(0, 5000, [], height, 0, 10)).toEqual({ rows: [], whole: true });
    expect(rowsInView(at(2), height, rowHeight, rows)).toEqual({ first: 2, last: 5 });
    expect(rowsInView(at(2), height, rowHeight, 3)).toEqual({ first: 2, last: 3 });
  });

  it('re-renders only when the visible row pair changes', () => {
    expect(windowKey(0, 600, 100)).toBe('0:6');
    expect(windowKey(10, 600, 100)).toBe(windowKey(90, 600, 100));
    expect(windowKey(10, 600, 100)).not.toBe(windowKey(110, 600, 100));
  });
});

describe('selection', () => {
  const order = ['a', 'b', 'c', 'd', 'e'];
  it('toggles and keeps the anchor', () => {
    const s = toggleSelection(toggleSelection(noSelection(), 'b'), 'd');
    expect([...s.ids]).toEqual(['b', 'd']);
    expect(s.anchor).toBe('d');
    expect([...toggleSelection(s, 'b').ids]).toEqual(['d']);
  });
  it('selects ranges from the anchor, replacing or adding', () => {
    const s = toggleSelection(toggleSelection(noSelection(), 'a'), 'b');
    expect([...rangeSelection(s, order, 'd', false).ids].sort()).toEqual(['b', 'c', 'd']);
    expect([...rangeSelection(s, order, 'd', true).ids].sort()).toEqual(['a', 'b', 'c', 'd']);
    expect(rangeSelection(s, order, 'd', false).anchor).toBe('b');
  });
  it('without a listed anchor a range is a toggle', () => {
    expect([...rangeSelection(noSelection(), order, 'c', false).ids]).toEqual(['c']);
    const gone = { ids: new Set(['x']), anchor: 'x' };
    expect([...rangeSelection(gone, order, 'c', false).ids].sort()).toEqual(['c', 'x']);
  });
  it('select all, and pruning after a reload', () => {
    const all = selectAll(order);
    expect(all.ids.size).toBe(5);
    expect(all.anchor).toBe('a');
    const kept = pruneSelection(all, ['a', 'c']);
    expect([...kept.ids]).toEqual(['a', 'c']);
    expect(pruneSelection(kept, ['a', 'c', 'z'])).toBe(kept);
    expect(pruneSelection({ ids: new Set(['b']), anchor: 'b' }, ['a']).anchor).toBeNull();
  });
  it.each([
    [{ ctrl: false, shift: false }, false, false, false],
    [{ ctrl: true, shift: false }, false, false, true],
    [{ ctrl: false, shift: true }, false, false, true],
    [{ ctrl: false, shift: false }, true, false, true],
    [{ ctrl: false, shift: false }, false, true, true],
  ])('click with %j, selecting %s, trashed %s selects: %s', (mods, selecting, trashed, want) => {
    expect(clickSelects(mods, selecting, trashed)).toBe(want);
  });
  it.each([
    ['ArrowRight', 4, 5], ['ArrowRight', 9, 9], ['ArrowLeft', 0, 0], ['ArrowDown', 1, 5], ['ArrowDown', 8, 9],
    ['ArrowUp', 7, 3], ['PageDown', 0, 8], ['PageUp', 9, 1], ['Home', 6, 0], ['End', 2, 9], ['x', 2, null],
  ] as const)('%s from %i goes to %s', (key, from, want) => {
    expect(moveFocus(key, from, 10, 4, 2)).toBe(want);
  });
});

describe('random pick history', () => {
  it('excludes the history and the book on screen, at most 40 ids', () => {
    const history = Array.from({ length: 45 }, (_, i) => `h${i}`);
    const ex = shuffleExclusion(history, 'now');
    expect(ex).toHaveLength(40);
    expect(ex[39]).toBe('now');
    expect(ex[0]).toBe('h6');
    expect(shuffleExclusion([], null)).toEqual([]);
    expect(historyAfterPick(history, 'now')).toEqual(ex);
    expect(historyAfterPick(['a'], null)).toEqual(['a']);
  });
});

describe('home and series helpers', () => {
  it.each([[0, 'home.greetNight'], [4, 'home.greetNight'], [5, 'home.greetMorning'], [12, 'home.greetAfternoon'],
    [17, 'home.greetAfternoon'], [18, 'home.greetEvening'], [23, 'home.greetEvening']])('hour %i: %s', (h, key) => {
    expect(greetingKey(h)).toBe(key);
  });
  it('continues the first unfinished recent book', () => {
    expect(heroBook([{ id: 'a', finished: true }, { id: 'b', finished: false }])?.id).toBe('b');
    expect(heroBook([{ id: 'a', finished: true }])?.id).toBe('a');
    expect(heroBook([])).toBeNull();
  });
  it('filters series by a trimmed, case-blind search', () => {
    const list = [{ series: 'One Piece' }, { series: 'Dune' }];
    expect(filterSeries(list, '  piece ').map((s) => s.series)).toEqual(['One Piece']);
    expect(filterSeries(list, '   ')).toHaveLength(2);
  });
  it.each([['/books/novels/', 'novels'], ['C:\\Books\\Comics', 'Comics'], ['/', '/'], ['novels', 'novels']])(
    'folder %s is named %s', (p, name) => expect(folderName(p)).toBe(name));
  it('hashes titles to a stable hue', () => {
    // FNV-1a of "a" is 0xe40c292c, negative as a signed 32-bit value.
    expect(titleHue('a')).toBe(276);
    expect(titleHue('책')).toBe(Math.abs(Math.imul(2166136261 ^ 0xcc45, 16777619) | 0) % 360);
  });
});

describe('details fields', () => {
  it.each([
    ['', true, { clearVolume: true }], ['', false, {}], ['2.5', true, { volume: 2.5 }], ['3', false, { volume: 3 }],
    ['1.2.3', true, {}],
  ])('volume %j (had one: %s) patches %j', (text, had, want) => expect(volumePatch(text, had)).toEqual(want));
  it('keeps digits and dots in the volume field', () => expect(volumeText('v0l. 2,5a')).toBe('0.25'));
  it('diffs tags', () => expect(tagDiff(['a', 'b'], ['b', 'c'])).toEqual({ add: ['c'], remove: ['a'] }));
});

describe('marquee', () => {
  // 1000 px wide, 150 px covers: 5 columns of 171.2 px from x = 32, rows of 335 px (307 px cells) from y = 12.
  const g = geometry(1000, 12, 'grid', 150, false);
  it.each([
    [{ x0: 40, y0: 20, x1: 60, y1: 30 }, [0]],
    [{ x0: 40, y0: 20, x1: 420, y1: 30 }, [0, 1, 2]],
    [{ x0: 40, y0: 20, x1: 400, y1: 30 }, [0, 1]],
    [{ x0: 40, y0: 20, x1: 60, y1: 600 }, [0, 5]],
    [{ x0: 60, y0: 600, x1: 40, y1: 20 }, [0, 5]], // dragged up and left
    [{ x0: 40, y0: 322, x1: 60, y1: 340 }, []], // inside the row gap only
    [{ x0: 205, y0: 20, x1: 220, y1: 30 }, []], // inside the column gap only
    [{ x0: 0, y0: 0, x1: 2000, y1: 5000 }, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]],
  ])('%j selects %j', (rect, want) => expect(marqueeHits(rect, g, 12, 'grid')).toEqual(want));
  it('covers whole rows in the list', () => {
    expect(marqueeHits({ x0: 500, y0: 80, x1: 510, y1: 140 }, geometry(1000, 10, 'list', 150, false), 10, 'list')).toEqual([1, 2]);
  });
  it.each([[300, 0], [50, 0], [40, -3], [0, -16], [-200, -40], [700, 0], [760, 3], [900, 40]])(
    'pointer at %i scrolls by %i', (y, want) => expect(edgeScrollStep(y, 0, 800)).toBe(want));
});

describe('a star shown in place', () => {
  it.each([['all', true], ['reading', true], ['favorite', false]])('in the %s list keeps the list: %s', (filter, keeps) => {
    expect(patchKeepsList(filter, { favorite: true })).toBe(keeps);
  });
});
