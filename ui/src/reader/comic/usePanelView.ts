// Panel view: the panels of the laid-out spread, once its analyses and images are there, and the
// zoom onto the current one.
import { useEffect, useMemo, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from 'react';
import type { PageAnalysis } from '../../comic/api';
import { RESET_VIEW, spreadPanels as panelsOfSpread, zoomToPanel, type layoutSpread, type Rect, type Size, type ViewItem, type ViewState } from './layout';

interface PanelViewInput {
  panelView: boolean;
  spread: ViewItem[];
  spreadKey: string;
  layout: ReturnType<typeof layoutSpread>;
  rtl: boolean;
  sizes: RefObject<Map<number, Size>>;
  analyses: RefObject<Map<number, PageAnalysis | null>>;
  viewport: RefObject<HTMLDivElement | null>;
  setView: Dispatch<SetStateAction<ViewState>>;
}

export function usePanelView({ panelView, spread, spreadKey, layout, rtl, sizes, analyses, viewport, setView }: PanelViewInput) {
  // The panels with the spread they were collected for: until the new spread's are in, the last
  // spread's list must not be stepped through or zoomed to.
  const [collected, setCollected] = useState<{ key: string; rects: Rect[] | null }>({ key: '', rects: null });
  const panels = collected.key === spreadKey ? collected.rects : null;
  const [panelAt, setPanelAt] = useState(0);
  // Which end of a spread panel view starts at: its last panel when the spread was reached going back.
  const arrival = useRef<'first' | 'last'>('first');

  // Only a change of the rectangles themselves starts the spread's panels again.
  const ready = spread.every((i) => analyses.current.has(i.page) && sizes.current.has(i.page));
  const spreadPanels = useMemo(
    () => (panelView && ready ? panelsOfSpread(layout, (page) => analyses.current.get(page), rtl) : null),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [panelView, ready, layout, rtl],
  );
  const panelSig = spreadPanels ? spreadPanels.map((r) => `${r.x.toFixed(1)},${r.y.toFixed(1)},${r.w.toFixed(1)},${r.h.toFixed(1)}`).join(';') : '';
  useEffect(() => {
    if (!panelView) {
      setCollected({ key: '', rects: null });
      return;
    }
    const frame = requestAnimationFrame(() => {
      const rects = spreadPanels ?? [];
      setCollected({ key: spreadKey, rects: spreadPanels });
      if (rects.length === 0) {
        setView({ ...RESET_VIEW, animate: true });
        return;
      }
      setPanelAt(arrival.current === 'last' ? rects.length - 1 : 0);
      arrival.current = 'first';
    });
    return () => cancelAnimationFrame(frame);
    // The signature stands for the rectangles.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [panelView, panelSig, spreadKey]);
  useEffect(() => {
    if (!panelView || !panels || panels.length === 0) return;
    const r = panels[Math.min(panelAt, panels.length - 1)];
    const el = viewport.current;
    if (!el || !r) return;
    el.scrollTop = 0;
    el.scrollLeft = 0;
    setView(zoomToPanel(r, el.clientWidth, el.clientHeight, 0, 0));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [panelView, panels, panelAt]);
  // Turning panel view off shows the spread whole at once.
  useEffect(() => {
    if (!panelView) setView(RESET_VIEW);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [panelView]);

  return { panels, panelAt, setPanelAt, arrival };
}
