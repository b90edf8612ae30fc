// Lays each translated bubble as a box over its bubble in the artwork, following the pages as they
// move (turns, zoom, scrolling) frame by frame.
import { useEffect, useRef, useState, type WheelEvent as ReactWheelEvent } from 'react';
import { flushSync } from 'react-dom';
import type { ReaderContext } from '../../reader/overlays';
import { bubbleStore, type BubbleResult } from './bubbleStore';
import { boxesKey, boxesShape, pageBoxes, placedPages, type BubbleBox } from './geometry';
import { pageArea, useAutoTranslate, useStoredResults, useVisiblePages } from './hooks';
import './bubbles.css';

/** The boxes of every visible page with a result, where they lie now. */
export function currentBoxes(area: ParentNode | null, bookId: string, pages: ReadonlyMap<number, BubbleResult>): BubbleBox[] {
  if (!area || pages.size === 0) return [];
  const out: BubbleBox[] = [];
  for (const placed of placedPages(area, bookId)) {
    const result = pages.get(placed.page);
    if (result) out.push(...pageBoxes(placed, result.bubbles));
  }
  return out;
}

export function BubbleOverlay({ ctx }: { ctx: ReaderContext }) {
  const bookId = ctx.opened.book.id;
  const pages = useVisiblePages(ctx);
  useStoredResults(bookId, pages);
  useAutoTranslate(ctx);
  const state = bubbleStore.use();
  if (!state.show || state.bookId !== bookId || state.pages.size === 0) return null;
  return <BoxLayer ctx={ctx} pages={state.pages} />;
}

function place(layer: HTMLElement | null, boxes: readonly BubbleBox[]) {
  if (!layer) return;
  const els = layer.children;
  for (let i = 0; i < boxes.length && i < els.length; i++) {
    (els[i] as HTMLElement).style.transform = `translate(${Math.round(boxes[i].left)}px, ${Math.round(boxes[i].top)}px)`;
  }
}

const LINE_PX = 16;

/**
 * The boxes lie above the viewer, so a wheel over one would reach neither the viewer's zoom and
 * page turns nor its scrolling: it is handed to the viewer, and scrolls it unless the viewer
 * took it.
 */
function forwardWheel(e: ReactWheelEvent, area: ParentNode | null) {
  const viewer = area?.querySelector<HTMLElement>('.cx-view, .cx-vertical');
  if (!viewer) return;
  const n = e.nativeEvent;
  const copy = new WheelEvent('wheel', {
    deltaX: n.deltaX, deltaY: n.deltaY, deltaZ: n.deltaZ, deltaMode: n.deltaMode, clientX: n.clientX, clientY: n.clientY,
    screenX: n.screenX, screenY: n.screenY, ctrlKey: n.ctrlKey, shiftKey: n.shiftKey, altKey: n.altKey, metaKey: n.metaKey,
    bubbles: true, cancelable: true,
  });
  if (!viewer.dispatchEvent(copy)) return;
  const scale = n.deltaMode === WheelEvent.DOM_DELTA_LINE ? LINE_PX : n.deltaMode === WheelEvent.DOM_DELTA_PAGE ? viewer.clientHeight : 1;
  viewer.scrollBy(n.deltaX * scale, n.deltaY * scale);
}

function BoxLayer({ ctx, pages }: { ctx: ReaderContext; pages: ReadonlyMap<number, BubbleResult> }) {
  const bookId = ctx.opened.book.id;
  const stage = ctx.stage;
  const layer = useRef<HTMLDivElement>(null);
  const [boxes, setBoxes] = useState<BubbleBox[]>([]);
  useEffect(() => {
    let frame = 0;
    let drawn = '';
    let shape = '';
    const tick = () => {
      const next = currentBoxes(stage ?? pageArea(ctx), bookId, pages);
      const key = boxesKey(next);
      if (key !== drawn) {
        drawn = key;
        const nextShape = boxesShape(next);
        // Drawn in this frame, so that the boxes move with the page rather than a frame behind it;
        // boxes that only moved are shifted without rendering them again.
        if (nextShape !== shape) {
          shape = nextShape;
          flushSync(() => setBoxes(next));
        }
        place(layer.current, next);
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bookId, pages, stage]);
  return (
    <div className="aib-layer" ref={layer} data-testid="bubble-layer" onWheel={(e) => forwardWheel(e, stage ?? pageArea(ctx))}>
      {boxes.map((b, i) => (
        <div key={i} className="aib-box" title={b.text}
          style={{ width: Math.round(b.width), minHeight: Math.round(b.minHeight), fontSize: `${b.fontSize.toFixed(1)}px` }}>
          {b.translation}
        </div>
      ))}
    </div>
  );
}
