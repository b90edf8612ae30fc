// Marquee selection on the empty area of the library's scroller: a drag draws a rectangle, the
// items under it are selected (added to the selection with Ctrl), and the list scrolls at the
// edges; a plain click there clears the selection.
import { useCallback, useRef, useState, type RefObject } from 'react';
import { edgeScrollStep, marqueeHits, type Geometry } from './logic';
import { clearSelection, selection, setSelection } from './store';
import { BookList } from './bookList';

export interface MarqueeRect {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

export function useMarquee(
  scroller: RefObject<HTMLDivElement | null>, itemsRef: RefObject<BookList | null>, geo: Geometry, view: 'grid' | 'list',
) {
  const [marquee, setMarquee] = useState<MarqueeRect | null>(null);
  const geoRef = useRef(geo);
  geoRef.current = geo;
  const viewRef = useRef(view);
  viewRef.current = view;
  const onMarqueeDown = useCallback((e: React.PointerEvent<HTMLDivElement>) => {
    const el = scroller.current;
    const target = e.target as HTMLElement;
    if (!el || e.button !== 0 || e.pointerType === 'touch') return;
    if (target.closest('[data-library-item], button, a, input')) return;
    const box = el.getBoundingClientRect();
    if (e.clientX - box.left >= el.clientWidth) return; // on the scroll bar
    const additive = e.ctrlKey || e.metaKey;
    const base = additive ? new Set(selection().ids) : new Set<string>();
    const start = { x: e.clientX - box.left, y: e.clientY - box.top + el.scrollTop };
    let pointer = { x: e.clientX, y: e.clientY };
    let dragging = false;
    let frame = 0;
    const update = () => {
      const r = el.getBoundingClientRect();
      const rect = { x0: start.x, y0: start.y, x1: pointer.x - r.left, y1: pointer.y - r.top + el.scrollTop };
      setMarquee(rect);
      const list = itemsRef.current ?? BookList.empty;
      const ids = new Set(base);
      for (const i of marqueeHits(rect, geoRef.current, list.length, viewRef.current)) ids.add(list.id(i));
      setSelection({ ids, anchor: selection().anchor });
    };
    const scrollTick = () => {
      const r = el.getBoundingClientRect();
      const step = edgeScrollStep(pointer.y, r.top, r.bottom);
      if (step !== 0) {
        el.scrollTop += step;
        update();
      }
      frame = requestAnimationFrame(scrollTick);
    };
    const move = (ev: PointerEvent) => {
      pointer = { x: ev.clientX, y: ev.clientY };
      if (!dragging) {
        if (Math.hypot(ev.clientX - e.clientX, ev.clientY - e.clientY) < 5) return;
        dragging = true;
        frame = requestAnimationFrame(scrollTick);
      }
      update();
    };
    const end = (ev: PointerEvent) => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
      cancelAnimationFrame(frame);
      setMarquee(null);
      if (ev.type === 'pointerup' && !dragging && !additive) clearSelection();
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
    // The refs stay the same for the page's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return { marquee, onMarqueeDown };
}
