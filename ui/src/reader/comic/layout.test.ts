import { describe, expect, it } from 'vitest';
import {
  buildViewItems, comicLocation, cropInset, croppedAspect, groupSpreads, imageFilter, itemCrop, jumpTarget, layoutSpread,
  parseComicPosition, preloadPages, saveName, sharpenKernel, spreadIndexOf, spreadPanels, upscaleWidth, visiblePanels, zoomAbout, zoomToPanel,
  type Size, type ViewItem,
} from './layout';

const portrait: Size = { width: 1000, height: 1500 };
const wide: Size = { width: 2000, height: 1500 };
const sizesOf = (wideAt: number[] = [], count = 10) =>
  new Map(Array.from({ length: count }, (_, p) => [p, wideAt.includes(p) ? wide : portrait] as const));
const keys = (spreads: ViewItem[][]) => spreads.map((s) => s.map((i) => (i.half ? `${i.page}:${i.half}` : `${i.page}`)).join('+'));
const aspect = (sizes: Map<number, Size>) => (i: ViewItem) => croppedAspect(sizes.get(i.page), itemCrop(i, null, false));

describe('spreads', () => {
  it.each([
    ['cover alone', true, false, [], ['0', '1+2', '3+4', '5']],
    ['offset pairs from the first page', true, true, [], ['0+1', '2+3', '4+5']],
    ['neither: pairs from the first page', false, false, [], ['0+1', '2+3', '4+5']],
    ['both: cover alone again', false, true, [], ['0', '1+2', '3+4', '5']],
    ['a wide page stands alone and so does the one before it', true, false, [2], ['0', '1', '2', '3+4', '5']],
  ])('%s', (_name, coverAlone, offset, wideAt, want) => {
    const sizes = sizesOf(wideAt as number[], 6);
    const items = buildViewItems(6, sizes, false, 'ltr');
    expect(keys(groupSpreads(items, true, coverAlone as boolean, offset as boolean, aspect(sizes)))).toEqual(want);
  });

  it('shows one item at a time in single-page mode', () => {
    const sizes = sizesOf([], 3);
    expect(keys(groupSpreads(buildViewItems(3, sizes, false, 'ltr'), false, true, false, aspect(sizes)))).toEqual(['0', '1', '2']);
  });

  it('splits wide pages into halves in reading order, and halves pair like pages', () => {
    const sizes = sizesOf([1], 3);
    const ltr = buildViewItems(3, sizes, true, 'ltr');
    const rtl = buildViewItems(3, sizes, true, 'rtl');
    expect(ltr.map((i) => `${i.page}:${i.half}`)).toEqual(['0:0', '1:1', '1:2', '2:0']);
    expect(rtl.map((i) => `${i.page}:${i.half}`)).toEqual(['0:0', '1:2', '1:1', '2:0']);
    const spreads = groupSpreads(rtl, true, true, false, (i) => croppedAspect(sizes.get(i.page), itemCrop(i, null, false)));
    expect(keys(spreads)).toEqual(['0', '1:2+1:1', '2']);
    // The first half of a split page in reading order is where a position without a half lands.
    expect(spreadIndexOf(spreads, 1, 0, 'rtl')).toBe(1);
    expect(comicLocation(spreads[1], 1, 3).position).toBe('i:1:2');
    // Vertical never splits; an unknown size is not wide.
    expect(buildViewItems(3, sizes, true, 'vertical')).toHaveLength(3);
    expect(buildViewItems(3, new Map(), true, 'ltr')).toHaveLength(3);
  });

  it('finds the spread of a position, falling back to the whole page or a half', () => {
    const sizes = sizesOf([7], 9);
    const split = groupSpreads(buildViewItems(9, sizes, true, 'ltr'), false, true, false, aspect(sizes));
    const whole = groupSpreads(buildViewItems(9, sizes, false, 'ltr'), false, true, false, aspect(sizes));
    const p = parseComicPosition('i:7:2', 9);
    expect(split[spreadIndexOf(split, p.page, p.half, 'ltr')]).toEqual([{ page: 7, half: 2 }]);
    expect(whole[spreadIndexOf(whole, p.page, p.half, 'ltr')]).toEqual([{ page: 7, half: 0 }]);
    expect(split[spreadIndexOf(split, 7, 0, 'ltr')]).toEqual([{ page: 7, half: 1 }]);
  });
});

describe('positions and reports', () => {
  it.each([
    ['i:3', 10, 3, 0],
    ['i:7:2', 10, 7, 2],
    ['i:7:1', 10, 7, 1],
    ['i:99', 10, 9, 0],
    ['i:3:3', 10, 0, 0],
    ['c:3:0.5', 10, 0, 0],
    [null, 10, 0, 0],
  ])('%s opens page %#', (text, count, page, half) => {
    expect(parseComicPosition(text as string | null, count as number)).toEqual({ page, half });
  });

  it('reports the first page, the last page of the spread and the progress', () => {
    expect(comicLocation([{ page: 3, half: 0 }, { page: 4, half: 0 }], 3, 9)).toEqual({ position: 'i:3', progress: 0.5, order: 3, pageText: '4–5 / 9' });
    expect(comicLocation([{ page: 0, half: 0 }], 0, 9)).toMatchObject({ position: 'i:0', progress: 0, pageText: '1 / 9' });
    expect(comicLocation(null, 8, 9)).toMatchObject({ position: 'i:8', progress: 1, pageText: '9 / 9' });
    expect(comicLocation([{ page: 0, half: 0 }], 0, 1).progress).toBe(1);
  });

  it('accepts whole page numbers in range only in the jump dialog', () => {
    expect([jumpTarget('1', 12), jumpTarget('12', 12), jumpTarget('0', 12), jumpTarget('13', 12), jumpTarget('2.5', 12), jumpTarget('', 12)])
      .toEqual([0, 11, null, null, null, null]);
  });

  it('proposes the page file name and its extension for saving', () => {
    expect(saveName('vol1/012.PNG', 11)).toEqual({ file: '012.PNG', ext: 'png' });
    expect(saveName('cover', 0)).toEqual({ file: 'cover', ext: 'jpg' });
    expect(saveName(undefined, 4)).toEqual({ file: '5.jpg', ext: 'jpg' });
  });
});

describe('crops', () => {
  it('hides the advised margins when cropping and the other half of a half page', () => {
    const crop = [0.1, 0.05, 0.1, 0.05];
    expect(itemCrop({ page: 0, half: 0 }, crop, true)).toEqual([0.1, 0.05, 0.1, 0.05]);
    expect(itemCrop({ page: 0, half: 0 }, crop, false)).toEqual([0, 0, 0, 0]);
    expect(itemCrop({ page: 0, half: 1 }, null, false)).toEqual([0, 0, 0.5, 0]);
    expect(itemCrop({ page: 0, half: 2 }, crop, true)).toEqual([0.5, 0.05, 0.1, 0.05]);
    expect(cropInset([0.1, 0.05, 0.2, 0])).toBe('inset(5.000% 20.000% 0.000% 10.000%)');
    expect(cropInset([0.0004, 0, 0, 0])).toBeNull();
    expect(croppedAspect({ width: 1000, height: 1000 }, [0, 0, 0.5, 0])).toBe(0.5);
    expect(croppedAspect(undefined, [0, 0, 0, 0])).toBeNull();
    expect(croppedAspect({ width: 10, height: 10 }, [0.5, 0, 0.5, 0])).toBeNull();
  });

  it('a cropped page no longer counts as wide', () => {
    const sizes = new Map([[0, portrait], [1, { width: 1200, height: 1000 }], [2, portrait]]);
    const cropped = (i: ViewItem) => croppedAspect(sizes.get(i.page), itemCrop(i, i.page === 1 ? [0.1, 0, 0.1, 0] : null, true));
    expect(keys(groupSpreads(buildViewItems(3, sizes, false, 'ltr'), true, false, false, aspect(sizes)))).toEqual(['0', '1', '2']);
    expect(keys(groupSpreads(buildViewItems(3, sizes, false, 'ltr'), true, false, false, cropped))).toEqual(['0+1', '2']);
  });
});

describe('laying out a spread', () => {
  const view = { width: 1200, height: 800 };
  const size = () => portrait;
  const none = () => [0, 0, 0, 0] as [number, number, number, number];
  const two: ViewItem[] = [{ page: 1, half: 0 }, { page: 2, half: 0 }];

  it('fits the screen: two pages meet in the middle, the first on the right in rtl', () => {
    const ltr = layoutSpread(two, view, 'screen', false, size, none);
    expect(ltr.items.map((p) => [p.item.page, Math.round(p.x), Math.round(p.w), Math.round(p.h)])).toEqual([[1, 67, 533, 800], [2, 600, 533, 800]]);
    const rtl = layoutSpread(two, view, 'screen', true, size, none);
    expect(rtl.items.map((p) => p.item.page)).toEqual([2, 1]);
    expect(rtl.items[1].x).toBeCloseTo(600);
  });

  it('fills the width from the top, the height, or shows the natural size', () => {
    const w = layoutSpread([two[0]], view, 'width', false, size, none);
    expect([w.items[0].w, w.items[0].h, w.items[0].y, w.height]).toEqual([1200, 1800, 0, 1800]);
    const h = layoutSpread(two, view, 'height', false, size, none);
    expect(h.items.map((p) => Math.round(p.w))).toEqual([533, 533]);
    const o = layoutSpread([two[0]], view, 'original', false, size, none);
    expect([o.items[0].w, o.items[0].h, o.width, o.height]).toEqual([1000, 1500, 1200, 1500]);
  });
});

describe('zoom and panels', () => {
  it('zooms about a point that stays still, and resets near scale 1', () => {
    const z = zoomAbout({ scale: 1, x: 0, y: 0, animate: false }, 2, 100, 50);
    expect(z).toMatchObject({ scale: 2, x: -100, y: -50 });
    expect(zoomAbout(z, 0.5005, 0, 0)).toMatchObject({ scale: 1, x: 0, y: 0 });
    expect(zoomAbout(z, 100, 0, 0).scale).toBe(6);
  });

  it('centres a panel at up to 5×', () => {
    const v = zoomToPanel({ x: 100, y: 100, w: 200, h: 100 }, 1000, 800, 0, 0);
    expect(v.scale).toBeCloseTo(4.8);
    expect(v.x + v.scale * 200).toBeCloseTo(500);
    expect(v.y + v.scale * 150).toBeCloseTo(400);
    expect(zoomToPanel({ x: 0, y: 0, w: 10, h: 10 }, 1000, 800, 0, 0).scale).toBe(5);
  });

  const analysis = {
    width: 1000, height: 1000, crop: null,
    panelsLtr: [[0, 0, 0.5, 0.5], [0.5, 0, 0.5, 0.5], [0, 0.5, 1, 0.5]] as [number, number, number, number][],
    panelsRtl: [[0.5, 0, 0.5, 0.5], [0, 0, 0.5, 0.5], [0, 0.5, 1, 0.5]] as [number, number, number, number][],
  };
  const placed = (half: 0 | 1 | 2, crop: [number, number, number, number]) => ({ item: { page: 0, half }, crop, x: 10, y: 20, w: 400, h: 400 });

  it('maps the panels of the reading direction onto the placed image', () => {
    expect(visiblePanels(analysis, placed(0, [0, 0, 0, 0]), false)[1]).toEqual({ x: 210, y: 20, w: 200, h: 200 });
    expect(visiblePanels(analysis, placed(0, [0, 0, 0, 0]), true)[0]).toEqual({ x: 210, y: 20, w: 200, h: 200 });
  });

  it('leaves out panels in a cropped part and clips those reaching into it', () => {
    // The left half: the right panel's centre lies outside, the wide bottom one is clipped.
    const half = visiblePanels(analysis, placed(1, [0, 0, 0.5, 0]), false);
    expect(half).toEqual([{ x: 10, y: 20, w: 400, h: 200 }, { x: 10, y: 220, w: 400, h: 200 }]);
    // A half with a single panel is shown whole.
    const one = { ...analysis, panelsLtr: [[0, 0, 0.5, 1]] as [number, number, number, number][] };
    expect(visiblePanels(one, placed(1, [0, 0, 0.5, 0]), false)).toEqual([]);
    expect(visiblePanels(null, placed(0, [0, 0, 0, 0]), false)).toEqual([]);
  });

  // Two pages of a 2 × 2 grid side by side: each step is one panel of one page, the pages in the
  // order they are read, whichever side of the spread that is.
  const grid = {
    width: 1000, height: 1500, crop: null,
    panelsLtr: [[0, 0, 0.5, 0.5], [0.5, 0, 0.5, 0.5], [0, 0.5, 0.5, 0.5], [0.5, 0.5, 0.5, 0.5]] as [number, number, number, number][],
    panelsRtl: [[0.5, 0, 0.5, 0.5], [0, 0, 0.5, 0.5], [0.5, 0.5, 0.5, 0.5], [0, 0.5, 0.5, 0.5]] as [number, number, number, number][],
  };
  const pair: ViewItem[] = [{ page: 4, half: 0 }, { page: 5, half: 0 }];
  const none = () => [0, 0, 0, 0] as [number, number, number, number];
  it.each([
    // [direction, expected (page, column, row) per step]
    ['ltr', false, ['4 L T', '4 R T', '4 L B', '4 R B', '5 L T', '5 R T', '5 L B', '5 R B']],
    ['rtl', true, ['4 R T', '4 L T', '4 R B', '4 L B', '5 R T', '5 L T', '5 R B', '5 L B']],
  ] as const)('steps through a %s spread one panel of one page at a time, page by page', (_name, rtl, want) => {
    const layout = layoutSpread(pair, { width: 1440, height: 900 }, 'screen', rtl, () => ({ width: 1000, height: 1500 }), none);
    const steps = spreadPanels(layout, () => grid, rtl).map((r) => {
      const page = layout.items.find((p) => r.x >= p.x - 0.01 && r.x + r.w <= p.x + p.w + 0.01)!;
      const col = r.x + r.w / 2 < page.x + page.w / 2 ? 'L' : 'R';
      const row = r.y + r.h / 2 < page.y + page.h / 2 ? 'T' : 'B';
      expect(r.w).toBeCloseTo(page.w / 2);
      return `${page.item.page} ${col} ${row}`;
    });
    expect(steps).toEqual(want);
  });
});

describe('upscaling and image adjustments', () => {
  const base = { crop: [0, 0, 0, 0] as [number, number, number, number], dpr: 1, fit: 'width' as const, itemsInSpread: 1, vertical: false, verticalZoom: 1 };
  it('asks for hq only beyond 1.3 × the scan, in steps of 128 up to 4096', () => {
    const natural = { width: 1000, height: 1500 };
    expect(upscaleWidth({ ...base, natural, view: { width: 1200, height: 900 } })).toBeNull();
    expect(upscaleWidth({ ...base, natural, view: { width: 1400, height: 900 } })).toBe(1408);
    expect(upscaleWidth({ ...base, natural, view: { width: 1400, height: 900 }, dpr: 4 })).toBe(4096);
    expect(upscaleWidth({ ...base, natural, view: { width: 1400, height: 900 }, fit: 'original' })).toBeNull();
    expect(upscaleWidth({ ...base, natural: undefined, view: { width: 1400, height: 900 } })).toBeNull();
  });

  it('builds the filter from the adjustments that change something', () => {
    const neutral = { brightness: 1, contrast: 1, saturation: 1, sharpness: 0, grayscale: false };
    expect(imageFilter(neutral, 'b')).toBe('');
    expect(imageFilter({ ...neutral, sharpness: 0.01 }, 'b')).toBe('');
    expect(imageFilter({ brightness: 1.2, contrast: 0.8, saturation: 0, sharpness: 0.5, grayscale: true }, 'b'))
      .toBe('brightness(1.2) contrast(0.8) saturate(0) grayscale(1) url(#ov-sharpen-b)');
    expect(sharpenKernel(0.5)).toBe('0 -0.45 0 -0.45 2.8 -0.45 0 -0.45 0');
  });
});

describe('preloading', () => {
  it('holds the next two spreads, four pages after the current one and the previous spread', () => {
    const spreads = [[0], [1, 2], [3, 4], [5, 6], [7, 8], [9]].map((s) => s.map((page) => ({ page, half: 0 as const })));
    expect(preloadPages(spreads, 2, 10).sort((a, b) => a - b)).toEqual([1, 2, 5, 6, 7, 8]);
    expect(preloadPages(spreads, 5, 10).sort((a, b) => a - b)).toEqual([7, 8]);
  });
});
