import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { normalizeReader } from '../settings';
import { cubicBezier, Pager, type TextElements } from './paged';

/** The reader's three boxes, a pager laid out for a 1,280 × 800 window (a two-column spread), and ten pages. */
function setUp(vertical = false) {
  const mode = { vertical };
  const viewport = document.createElement('div');
  viewport.className = `ov-text is-paged${vertical ? ' is-vertical' : ''}`;
  const frame = document.createElement('div');
  const content = document.createElement('div');
  content.innerHTML = '<p id="a">One</p><p id="b">Two</p>';
  frame.appendChild(content);
  viewport.appendChild(frame);
  document.body.appendChild(viewport);
  const els: TextElements = { viewport, frame, content };
  const pager = new Pager(els, () => mode.vertical);
  pager.layout(normalizeReader({}), null, { width: 1280, height: 800 });
  pager.pages = 10;
  return { ...els, pager, mode };
}

/** A scroll of the frame by someone else than the pager, as the browser reports it. */
function scrollBehind(frame: HTMLElement, left: number, top = 0) {
  frame.scrollLeft = left;
  frame.scrollTop = top;
  frame.dispatchEvent(new Event('scroll'));
}

afterEach(() => {
  document.body.replaceChildren();
  vi.restoreAllMocks();
});

describe('paged mode moves the strip', () => {
  it('scrolls the frame to the page, never to offset 0, and leaves the strip untransformed', () => {
    const { viewport, frame, content, pager } = setUp();
    const step = pager.step;
    // The frame reaches half a gap past the page on either side.
    const half = parseFloat(viewport.style.getPropertyValue('--ov-clip-x'));
    const pageWidth = parseFloat(frame.style.width) - 2 * half;
    expect(half).toBe(Math.floor((step - pageWidth) / 2));
    for (const page of [3, 0, 9]) {
      pager.page = page;
      pager.show('none');
      expect(frame.scrollLeft).toBe(1 + page * step);
      expect(content.style.transform).toBe('');
      expect(frame.style.clipPath).toBe('');
    }
    // The strip reaches past the last page's right column, which a spread may leave empty.
    const reach = frame.querySelector<HTMLElement>('.ov-text-reach')!;
    const reachEnd = () => parseFloat(reach.style.left) + 1;
    // The last page's scroll offset leaves the whole frame on the strip.
    expect(reachEnd()).toBeGreaterThanOrEqual(1 + 9 * step + pageWidth + 2 * half);
    pager.pages = 12;
    pager.page = 11;
    pager.show('none');
    expect(frame.querySelectorAll('.ov-text-reach')).toHaveLength(1);
    expect(reachEnd()).toBeGreaterThanOrEqual(1 + 11 * step + pageWidth + 2 * half);
  });

  it('undoes a scroll of the frame that the pager did not make', () => {
    const { frame, pager } = setUp();
    const step = pager.step;
    pager.page = 2;
    pager.show('none');
    scrollBehind(frame, 5000, 40);
    expect(frame.scrollLeft).toBe(1 + 2 * step);
    expect(frame.scrollTop).toBe(0);
    // In vertical writing the frame is not scrolled at all.
    const v = setUp(true);
    scrollBehind(v.frame, 300);
    expect(v.frame.scrollLeft).toBe(0);
  });

  it('slides by scrolling from where the strip stood, in the theme\'s time and curve, and a turn cuts a slide short', () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'performance'] });
    try {
      const { viewport, frame, content, pager } = setUp();
      viewport.style.setProperty('--dur-slow', '0.28s');
      viewport.style.setProperty('--ease', 'cubic-bezier(0.2, 0.8, 0.2, 1)');
      const step = pager.step;
      const ease = cubicBezier('cubic-bezier(0.2, 0.8, 0.2, 1)');
      pager.page = 4;
      pager.show('none');
      const at4 = 1 + 4 * step;
      pager.page = 5;
      const start = performance.now();
      pager.show('slide', 1);
      // Nothing moves before the next frame; then the strip follows the curve.
      expect(frame.scrollLeft).toBe(at4);
      vi.advanceTimersByTime(16);
      const first = frame.scrollLeft;
      expect(first).toBeGreaterThan(at4);
      vi.advanceTimersByTime(96);
      const t = (performance.now() - start) / 280;
      expect(frame.scrollLeft).toBeGreaterThan(first);
      expect(Math.abs(frame.scrollLeft - (at4 + step * ease(Math.min(1, t))))).toBeLessThan(step * 0.1);
      expect(content.style.transform).toBe('');
      // Back while on the way: the slide starts from where the strip is, and ends on page 4.
      const midway = frame.scrollLeft;
      pager.page = 4;
      pager.show('slide', -1);
      vi.advanceTimersByTime(16);
      expect(frame.scrollLeft).toBeLessThan(midway);
      expect(frame.scrollLeft).toBeGreaterThan(at4);
      vi.advanceTimersByTime(400);
      expect(frame.scrollLeft).toBe(at4);
      // A plain turn lands at once and leaves no slide running.
      pager.page = 7;
      pager.show('slide', 1);
      vi.advanceTimersByTime(32);
      pager.page = 8;
      pager.show('none');
      expect(frame.scrollLeft).toBe(1 + 8 * step);
      vi.advanceTimersByTime(400);
      expect(frame.scrollLeft).toBe(1 + 8 * step);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['cubic-bezier(0, 0, 1, 1)', 0.3, 0.3],
    ['cubic-bezier(0.25, 0.1, 0.25, 1)', 0.5, 0.8024],
    ['ease', 0.5, 0.8024],
    ['cubic-bezier(0.2, 0.8, 0.2, 1)', 0, 0],
    ['cubic-bezier(0.2, 0.8, 0.2, 1)', 1, 1],
  ])('the curve of %s at %d is %d', (value, t, y) => {
    expect(cubicBezier(value)(t)).toBeCloseTo(y, 3);
  });

  describe('the curl', () => {
    let finish: (() => void) | null;
    beforeEach(() => {
      finish = null;
      const animate = vi.fn(function (this: HTMLElement) {
        const anim = { onfinish: null as null | (() => void) };
        if (this.classList.contains('ov-curl')) queueMicrotask(() => (finish = () => anim.onfinish?.()));
        return anim as unknown as Animation;
      });
      Object.defineProperty(HTMLElement.prototype, 'animate', { value: animate, configurable: true, writable: true });
    });
    afterEach(() => {
      delete (HTMLElement.prototype as { animate?: unknown }).animate;
    });

    it('lays a copy of the page being left over the frame, outside it, and takes it away at the end', async () => {
      const { viewport, frame, pager } = setUp();
      const step = pager.step;
      const half = parseFloat(viewport.style.getPropertyValue('--ov-clip-x'));
      pager.page = 6;
      pager.show('none');
      pager.page = 7;
      pager.show('curl', 1);
      const box = viewport.querySelector<HTMLElement>('.ov-curl-box')!;
      expect(box.parentElement).toBe(viewport);
      expect(frame.querySelector('.ov-curl')).toBeNull();
      // Over the page, not over the frame's reach past it.
      const px = (v: string) => parseFloat(v);
      expect([px(box.style.left), px(box.style.top), px(box.style.width), px(box.style.height)])
        .toEqual([px(frame.style.left) + half, px(frame.style.top), px(frame.style.width) - 2 * half, px(frame.style.height)]);
      expect(box.style.clipPath).toBe(`inset(-200px -${half}px)`);
      const copy = box.querySelector<HTMLElement>('.ov-curl > div')!;
      expect(copy.style.transform).toBe(`translateX(${-6 * step}px)`);
      expect(copy.querySelectorAll('[id]')).toHaveLength(0);
      expect(box.querySelector('.ov-curl')!.className).toBe('ov-curl is-forward');
      await Promise.resolve();
      finish?.();
      expect(viewport.querySelector('.ov-curl-box')).toBeNull();
    });

    it('in vertical writing keeps the copy on the strip\'s own place and the frame\'s clip', () => {
      const { viewport, content, pager } = setUp(true);
      pager.vBreaks = [0, 500, 900];
      pager.pages = 3;
      pager.page = 1;
      pager.show('none');
      pager.page = 2;
      pager.show('curl', 1);
      const box = viewport.querySelector<HTMLElement>('.ov-curl-box')!;
      const copy = box.querySelector<HTMLElement>('.ov-curl > div')!;
      expect(copy.style.transform).toBe('translateX(500px)');
      expect(content.style.transform).toBe('translateX(900px)');
      expect(box.style.clipPath).toMatch(/^inset\(0(px)?\)$/);
    });
  });

  it('moves vertical pages by their breaks, clips a short page, and drops a horizontal scroll', () => {
    const h = setUp();
    const pager = h.pager;
    pager.page = 3;
    pager.show('none');
    h.mode.vertical = true;
    pager.layout(normalizeReader({}), null, { width: 1280, height: 800 });
    pager.vBreaks = [0, 400, 700];
    pager.pages = 3;
    pager.page = 1;
    pager.show('none');
    expect(h.frame.scrollLeft).toBe(0);
    expect(h.content.style.transform).toBe('translateX(400px)');
    const width = parseFloat(h.frame.style.width);
    expect(h.frame.style.clipPath).toBe(`inset(0 0 0 ${Math.floor(width - 300)}px)`);
  });
});
