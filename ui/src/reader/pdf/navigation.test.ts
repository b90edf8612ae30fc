import { describe, expect, it } from 'vitest';
import { PDF_DEFAULTS, type PdfSettings } from './layout';
import { PdfNavigation } from './navigation';
import { Placement } from './placement';

/** A viewport of 500 px over `content` px of pages, scrolled to `top`. */
function setUp(layout: PdfSettings['layout'], page: number, top: number, content = 2000) {
  const viewport = document.createElement('div');
  Object.defineProperty(viewport, 'clientHeight', { value: 500 });
  Object.defineProperty(viewport, 'scrollHeight', { value: content });
  viewport.scrollTop = top;
  const place = new Placement(viewport, { ...PDF_DEFAULTS, layout });
  place.count = 3;
  place.page = page;
  const gone: string[] = [];
  let ends = 0;
  const nav = new PdfNavigation(place, {
    viewport,
    goTo: async (target) => void gone.push(target),
    setZoom: () => {},
    onToggleBars: () => {},
    onEnd: () => ends++,
  });
  return { nav, viewport, gone, ends: () => ends };
}

describe('moving past the end of a PDF', () => {
  it('asks for what comes next only from the bottom of the last page', () => {
    const mid = setUp('scroll', 2, 600);
    mid.nav.next();
    expect([mid.viewport.scrollTop, mid.ends()]).toEqual([1050, 0]);
    const bottom = setUp('scroll', 2, 1500);
    bottom.nav.next();
    bottom.nav.turn(1);
    expect(bottom.ends()).toBe(2);
  });

  it('in pages, turning past the last page asks, turning inside the document goes on', async () => {
    const inside = setUp('paged', 1, 0, 500);
    inside.nav.next();
    await Promise.resolve();
    expect([inside.gone, inside.ends()]).toEqual([['p:2:0.0000'], 0]);
    const last = setUp('paged', 2, 0, 500);
    last.nav.next();
    last.nav.turn(1);
    await Promise.resolve();
    expect([last.gone, last.ends()]).toEqual([[], 2]);
  });
});
