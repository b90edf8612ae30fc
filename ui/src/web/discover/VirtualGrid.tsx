// A grid of equal-height cards that draws only the rows near the visible part of its scrolling
// ancestor, so that a list of hundreds of books costs what one screen of them costs.
import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';

export interface VirtualGridProps<T> {
  items: readonly T[];
  itemKey: (item: T) => string;
  render: (item: T) => ReactNode;
  /** The narrowest a column may be, and the height of one row, in CSS pixels. */
  minColumn: number;
  rowHeight: number;
  gap: number;
  className?: string;
}

// Rows drawn above and below the visible ones, so that scrolling shows no empty space.
const OVERSCAN_ROWS = 3;
// Cards drawn before the grid is measured (the measuring follows before the first paint).
const UNMEASURED_CARDS = 8;

function scrollingAncestor(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === 'auto' || y === 'scroll') return p;
  }
  return null;
}

interface Span { columns: number; first: number; last: number }

export function VirtualGrid<T>({ items, itemKey, render, minColumn, rowHeight, gap, className }: VirtualGridProps<T>) {
  const ref = useRef<HTMLDivElement>(null);
  // Until the grid is measured, its start is drawn; where it cannot be measured, all of it.
  const [span, setSpan] = useState<Span | null>(null);
  const measurable = typeof ResizeObserver !== 'undefined';
  const step = rowHeight + gap;

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !measurable) return;
    const scroller = scrollingAncestor(el);
    const measure = () => {
      const width = el.clientWidth;
      if (width === 0) return;
      const columns = Math.max(1, Math.floor((width + gap) / (minColumn + gap)));
      const top = el.getBoundingClientRect().top - (scroller ? scroller.getBoundingClientRect().top : 0);
      const height = scroller ? scroller.clientHeight : window.innerHeight;
      const first = Math.max(0, Math.floor(-top / step) - OVERSCAN_ROWS);
      const last = Math.max(first, Math.ceil((height - top) / step) + OVERSCAN_ROWS);
      setSpan((s) => (s && s.columns === columns && s.first === first && s.last === last ? s : { columns, first, last }));
    };
    measure();
    const target: HTMLElement | Window = scroller ?? window;
    target.addEventListener('scroll', measure, { passive: true });
    const obs = new ResizeObserver(measure);
    obs.observe(el);
    if (scroller) obs.observe(scroller);
    return () => {
      target.removeEventListener('scroll', measure);
      obs.disconnect();
    };
  }, [gap, minColumn, step, measurable]);

  const style = { gridTemplateColumns: `repeat(auto-fill, minmax(min(${minColumn}px, 100%), 1fr))`, gap: `${gap}px` };
  if (!span) {
    const start = measurable ? items.slice(0, UNMEASURED_CARDS) : items;
    return <div ref={ref} className={className} style={style}>{start.map((it) => <div key={itemKey(it)} className="vg-cell">{render(it)}</div>)}</div>;
  }
  const rows = Math.ceil(items.length / span.columns);
  const first = Math.min(span.first, rows);
  const last = Math.min(span.last, rows);
  const shown = items.slice(first * span.columns, last * span.columns);
  return (
    <div ref={ref} className={className}
      style={{ ...style, gridTemplateColumns: `repeat(${span.columns}, minmax(0, 1fr))`, paddingTop: first * step,
        paddingBottom: Math.max(0, rows - last) * step, gridAutoRows: `${rowHeight}px` }}>
      {shown.map((it) => <div key={itemKey(it)} className="vg-cell">{render(it)}</div>)}
    </div>
  );
}
