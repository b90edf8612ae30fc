import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { VirtualGrid } from './VirtualGrid';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// jsdom lays nothing out: the scroller is 500 px high, the grid 640 px wide and its top follows
// the scroll position, as a browser would place them.
let scroller: HTMLDivElement;
let root: Root;
const observers: (() => void)[] = [];
beforeEach(() => {
  vi.stubGlobal('ResizeObserver', class {
    constructor(private fn: () => void) { observers.push(() => this.fn()); }
    observe() {}
    disconnect() {}
  });
  scroller = document.createElement('div');
  scroller.style.overflowY = 'auto';
  Object.defineProperty(scroller, 'clientHeight', { value: 500 });
  scroller.getBoundingClientRect = () => ({ top: 0 }) as DOMRect;
  document.body.append(scroller);
  const host = document.createElement('div');
  scroller.append(host);
  root = createRoot(host);
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(640);
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    return { top: 200 - scroller.scrollTop } as DOMRect;
  });
});
afterEach(() => {
  act(() => root.unmount());
  scroller.remove();
  observers.length = 0;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const items = Array.from({ length: 300 }, (_, i) => i);
const drawn = () => [...scroller.querySelectorAll('.vg-cell')].map((c) => Number(c.textContent));
function render() {
  act(() => root.render(
    <VirtualGrid items={items} itemKey={String} render={(i) => i} minColumn={300} rowHeight={100} gap={20} />,
  ));
}

describe('VirtualGrid', () => {
  it('draws the rows near the visible part, with room kept for the others', () => {
    render();
    // Two columns of 300 px fit in 640; rows of 120 px from y = 200: rows 0–2 show, 3 more below.
    expect(drawn()).toEqual(items.slice(0, 12));
    const grid = scroller.querySelector<HTMLElement>('.vg-cell')!.parentElement!;
    expect(grid.style.paddingTop).toBe('0px');
    expect(grid.style.paddingBottom).toBe(`${(150 - 6) * 120}px`);
  });

  it('follows the scroll position to the end of the list', () => {
    render();
    act(() => {
      scroller.scrollTop = 200 + 100 * 120;
      scroller.dispatchEvent(new Event('scroll'));
    });
    expect(drawn()).toEqual(items.slice(97 * 2, 108 * 2));
    act(() => {
      scroller.scrollTop = 200 + 150 * 120 - 500;
      scroller.dispatchEvent(new Event('scroll'));
    });
    expect(drawn().at(-1)).toBe(299);
  });

  it('counts the columns again when it is resized', () => {
    render();
    vi.mocked(Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'clientWidth')!.get!).mockReturnValue(1000);
    act(() => observers.forEach((o) => o()));
    expect(drawn()).toEqual(items.slice(0, 18));
  });
});
