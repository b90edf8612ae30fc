// Where pages are found on screen and where each bubble's box goes over its page.
import { describe, expect, it } from 'vitest';
import { hqPageUrl } from '../../comic/api';
import { pageUrl } from '../../api/content';
import {
  boxesKey, bubbleBox, currentPage, drawnRect, needsBox, pageBoxes, pageOfSource, scaledSize, visiblePages, type Bubble, type Rect,
} from './geometry';

const image: Rect = { left: 100, top: 50, width: 800, height: 1200 };
const bubble = (x: number, y: number, w: number, h: number, translation = 'Salut', text = 'Hello'): Bubble => ({ x, y, w, h, text, translation });

describe('bubbleBox', () => {
  it.each([
    // padding is 8 % / 10 % of the bubble, at most 3 % / 2 % of the image
    ['a bubble inside the page', bubble(0.25, 0.1, 0.2, 0.1), { left: 287.2, top: 158, width: 185.6, minHeight: 144 }],
    ['a large bubble: the padding is capped', bubble(0.2, 0.3, 0.5, 0.4), { left: 236, top: 386, width: 448, minHeight: 528 }],
    ['at the top left corner: kept on the image', bubble(0, 0, 0.2, 0.1), { left: 100, top: 50, width: 185.6, minHeight: 144 }],
    ['at the bottom right corner: cut at the image edge', bubble(0.95, 0.98, 0.05, 0.02), { left: 856.8, top: 1223.6, width: 43.2, minHeight: 26.4 }],
    ['a speck: at least 28 by 18 px', bubble(0.5, 0.5, 0.01, 0.005), { left: 499.36, top: 649.4, width: 28, minHeight: 18 }],
  ])('%s', (_name, b, want) => {
    const box = bubbleBox(image, b);
    for (const [k, v] of Object.entries(want)) expect(box[k as keyof typeof want], k).toBeCloseTo(v, 6);
    expect(box).toMatchObject({ translation: b.translation, text: b.text });
  });

  it.each([
    ['a short text in a roomy box: at most 18 px', 'Salut', 18],
    ['fifty characters', 'x'.repeat(50), 0.62 * Math.sqrt((185.6 * 144) / 50)],
    ['fifty emoji count as fifty characters', '😀'.repeat(50), 0.62 * Math.sqrt((185.6 * 144) / 50)],
    ['a long text: at least 10 px', 'x'.repeat(400), 10],
  ])('font size: %s', (_name, translation, want) => {
    expect(bubbleBox(image, bubble(0.25, 0.1, 0.2, 0.1, translation)).fontSize).toBeCloseTo(want, 6);
  });

  it('a speck with a short text still gets readable letters', () => {
    expect(bubbleBox(image, bubble(0.5, 0.5, 0.01, 0.005, 'Hi')).fontSize).toBe(10);
  });
});

describe('which bubbles get a box', () => {
  it.each([
    ['a new translation', 'Salut', 'Hello', true],
    ['the translation equals the text', 'Hello', 'Hello', false],
    ['an empty translation', '', 'Hello', false],
    ['a blank translation', '  ', 'Hello', false],
    ['text the model could not read, translated', 'Ah!', '', true],
  ])('%s', (_name, translation, text, want) => {
    expect(needsBox(bubble(0, 0, 0.1, 0.1, translation, text))).toBe(want);
  });

  it('a box whose bubble lies in the cut-off half of a split page is left out', () => {
    // The image is twice as wide as its frame: only its left half is shown.
    const placed = { page: 0, rect: { left: 0, top: 0, width: 1000, height: 800 }, clip: { left: 0, top: 0, width: 500, height: 800 } };
    const boxes = pageBoxes(placed, [bubble(0.1, 0.1, 0.2, 0.1, 'left'), bubble(0.7, 0.1, 0.2, 0.1, 'right'), bubble(0.1, 0.5, 0.2, 0.1, 'Hello')]);
    expect(boxes.map((b) => b.translation)).toEqual(['left']);
  });

  it('the redraw key changes only with whole pixels', () => {
    const a = bubbleBox(image, bubble(0.25, 0.1, 0.2, 0.1));
    expect(boxesKey([{ ...a, left: a.left + 0.2 }])).toBe(boxesKey([a]));
    expect(boxesKey([{ ...a, left: a.left + 1 }])).not.toBe(boxesKey([a]));
  });
});

describe('scaledSize', () => {
  it.each([
    ['a 3000 px tall page is sent 1568 px tall', 2000, 3000, 1045, 1568],
    ['a wide 4000 px spread', 4000, 1000, 1568, 392],
    ['a 1000 px page keeps its size', 700, 1000, 700, 1000],
    ['exactly 1568 px', 1568, 1100, 1568, 1100],
  ])('%s', (_name, w, h, width, height) => {
    expect(scaledSize(w, h)).toEqual({ width, height });
  });
});

describe('drawnRect', () => {
  const box = { left: 10, top: 20, width: 800, height: 800 };
  it.each([
    ['contain, a tall picture: bands left and right', 400, 800, 'contain', { left: 210, top: 20, width: 400, height: 800 }],
    ['contain, a wide picture: bands above and below', 1600, 800, 'contain', { left: 10, top: 220, width: 800, height: 400 }],
    ['fill: the element itself', 400, 800, 'fill', box],
    ['contain before the picture has loaded', 0, 0, 'contain', box],
  ])('%s', (_name, nw, nh, fit, want) => {
    expect(drawnRect(box, nw, nh, fit)).toEqual(want);
  });
});

describe('finding the pages', () => {
  it.each([
    ['a page image', pageUrl('b1', 3), 3],
    ['its absolute address', new URL(pageUrl('b1', 12), document.baseURI).href, 12],
    ['an enlarged page', hqPageUrl('b1', 4, 1200), 4],
    ['a page of another book', pageUrl('b12', 3), null],
    ['a cover', '/orvel/cover/b1', null],
    ['not a page number', '/orvel/page/b1/3/x', null],
    ['nothing', '', null],
  ])('pageOfSource: %s', (_name, src, want) => {
    expect(pageOfSource(src, 'b1')).toBe(want);
  });

  it.each([
    ['i:7', 7],
    ['i:7:2', 7],
    [null, 0],
    ['epubcfi(/6/4)', 0],
  ])('currentPage(%s)', (position, want) => {
    expect(currentPage(position)).toBe(want);
  });

  const view = { width: 1200, height: 800 };
  const area = (images: { page: number; rect: [number, number, number, number]; thumb?: boolean; book?: string }[]) => {
    const root = document.createElement('div');
    const strip = document.createElement('div');
    strip.className = 'cx-thumbs';
    root.append(strip);
    for (const i of images) {
      const img = document.createElement('img');
      img.src = pageUrl(i.book ?? 'b1', i.page);
      const [left, top, width, height] = i.rect;
      img.getBoundingClientRect = () => ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) });
      (i.thumb ? strip : root).append(img);
    }
    return root;
  };

  it.each([
    ['two pages side by side', [{ page: 3, rect: [600, 0, 600, 800] }, { page: 2, rect: [0, 0, 600, 800] }], [2, 3]],
    ['thumbnails are not pages', [{ page: 2, rect: [0, 0, 600, 800] }, { page: 9, rect: [0, 740, 56, 56], thumb: true }], [2]],
    ['a page 40 px wide does not count', [{ page: 2, rect: [0, 0, 40, 800] }, { page: 3, rect: [40, 0, 41, 800] }], [3]],
    ['pages above, below and beside the window', [
      { page: 1, rect: [0, -900, 600, 900] }, { page: 2, rect: [0, -100, 600, 900] }, { page: 3, rect: [0, 800, 600, 900] },
      { page: 4, rect: [1200, 0, 600, 800] },
    ], [2]],
    ['another book\'s image', [{ page: 2, rect: [0, 0, 600, 800], book: 'b2' }], [5]],
    ['nothing on screen: the current page', [], [5]],
  ] as const)('visiblePages: %s', (_name, images, want) => {
    expect(visiblePages(area(images as never), 'b1', 5, view)).toEqual(want);
  });
});
