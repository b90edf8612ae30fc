// The comic viewer's pointer and wheel: click zones, drag to pan, pinch, double-click zoom, the
// wheel (zoom, pan, turning at the page's edge), the right-button loupe and the page menu.
import { useEffect, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from 'react';
import { RESET_VIEW, zoomAbout, zoomToPanel, type ViewState } from './layout';
import type { LoupeState } from './parts';
import type { ComicCallbacks, ComicLive } from './useComicNavigation';

const WHEEL_TURN_MS = 200;
const BAR_TOGGLE_MS = 230;
const LOUPE_HOLD_MS = 220;

interface GesturesInput {
  live: RefObject<ComicLive>;
  viewport: RefObject<HTMLDivElement | null>;
  callbacks: RefObject<ComicCallbacks>;
  anchored: RefObject<boolean>;
  next: () => void;
  prev: () => void;
  setView: Dispatch<SetStateAction<ViewState>>;
  setVzoom: Dispatch<SetStateAction<number>>;
  showMenu: (x: number, y: number) => void;
  vertical: boolean;
  count: number;
}

interface Gesture {
  pointers: Map<number, { x: number; y: number }>;
  start: null | { x: number; y: number; view: ViewState };
  pinch: null | { dist: number; mid: { x: number; y: number }; view: ViewState };
  moved: boolean;
  barTimer: ReturnType<typeof setTimeout> | undefined;
  rightDown: boolean;
  loupeTimer: ReturnType<typeof setTimeout> | undefined;
  loupeUsed: boolean;
  pendingMenu: null | { x: number; y: number };
}

export function useComicGestures(input: GesturesInput) {
  const { live, viewport, callbacks, next, prev, setView, showMenu } = input;
  const [loupe, setLoupe] = useState<LoupeState | null>(null);
  // The last pointer position, where the loupe opens from a key.
  const pointer = useRef({ x: 0, y: 0 });
  useComicWheel(input);

  const gesture = useRef<Gesture>({
    pointers: new Map(),
    start: null,
    pinch: null,
    moved: false,
    barTimer: undefined,
    rightDown: false,
    loupeTimer: undefined,
    loupeUsed: false,
    pendingMenu: null,
  });

  const onPointerDown = (e: React.PointerEvent) => {
    const g = gesture.current;
    pointer.current = { x: e.clientX, y: e.clientY };
    if (e.button === 2) {
      g.rightDown = true;
      g.loupeUsed = false;
      clearTimeout(g.loupeTimer);
      g.loupeTimer = setTimeout(() => {
        g.loupeUsed = true;
        setLoupe({ x: pointer.current.x, y: pointer.current.y });
      }, LOUPE_HOLD_MS);
      return;
    }
    if (e.button !== 0) return;
    g.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    g.moved = false;
    if (g.pointers.size === 2) {
      const [a, b] = [...g.pointers.values()];
      g.pinch = { dist: Math.hypot(a.x - b.x, a.y - b.y), mid: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 }, view: live.current.view };
      g.moved = true;
    } else g.start = { x: e.clientX, y: e.clientY, view: live.current.view };
  };

  const onPointerMove = (e: React.PointerEvent) => {
    const g = gesture.current;
    pointer.current = { x: e.clientX, y: e.clientY };
    if (loupe) setLoupe({ x: e.clientX, y: e.clientY });
    if (!g.pointers.has(e.pointerId)) return;
    g.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    const r = viewport.current!.getBoundingClientRect();
    if (g.pinch && g.pointers.size >= 2) {
      const [a, b] = [...g.pointers.values()];
      const dist = Math.hypot(a.x - b.x, a.y - b.y);
      if (g.pinch.dist > 0) setView(zoomAbout(g.pinch.view, dist / g.pinch.dist, g.pinch.mid.x - r.left, g.pinch.mid.y - r.top));
      return;
    }
    if (!g.start || live.current.vertical) return;
    const dx = e.clientX - g.start.x;
    const dy = e.clientY - g.start.y;
    if (!g.moved && Math.abs(dx) + Math.abs(dy) > 5 && g.start.view.scale > 1) {
      g.moved = true;
      viewport.current?.setPointerCapture?.(e.pointerId);
    }
    if (g.moved) setView({ ...g.start.view, x: g.start.view.x + dx, y: g.start.view.y + dy, animate: false });
  };

  const onPointerUp = (e: React.PointerEvent) => {
    const g = gesture.current;
    if (e.button === 2) {
      clearTimeout(g.loupeTimer);
      g.rightDown = false;
      if (g.loupeUsed) setLoupe(null);
      else if (g.pendingMenu) showMenu(g.pendingMenu.x, g.pendingMenu.y);
      g.pendingMenu = null;
      // A menu event that follows the release of a loupe hold opens nothing.
      setTimeout(() => (g.loupeUsed = false), 60);
      return;
    }
    g.pointers.delete(e.pointerId);
    if (g.pointers.size < 2) g.pinch = null;
    if (g.pointers.size === 0) g.start = null;
  };

  const onContextMenu = (e: React.MouseEvent) => {
    e.preventDefault();
    const g = gesture.current;
    if (g.rightDown) g.pendingMenu = { x: e.clientX, y: e.clientY };
    else if (!g.loupeUsed) showMenu(e.clientX, e.clientY);
  };

  const onClick = (e: React.MouseEvent) => {
    const g = gesture.current;
    if (g.moved) {
      g.moved = false;
      return;
    }
    if (live.current.vertical) {
      callbacks.current.onToggleBars();
      return;
    }
    const r = viewport.current!.getBoundingClientRect();
    const f = (e.clientX - r.left) / Math.max(1, r.width);
    if (f > 0.3 && f < 0.7) {
      clearTimeout(g.barTimer);
      g.barTimer = setTimeout(() => callbacks.current.onToggleBars(), BAR_TOGGLE_MS);
    } else if (f >= 0.7) {
      if (live.current.rtl) prev();
      else next();
    } else if (live.current.rtl) next();
    else prev();
  };

  const onDoubleClick = (e: React.MouseEvent) => {
    const g = gesture.current;
    clearTimeout(g.barTimer);
    const l = live.current;
    if (l.vertical) return;
    const r = viewport.current!.getBoundingClientRect();
    if (l.view.scale > 1.001) {
      if (l.panelView && l.panels && l.panels[l.panelAt]) {
        setView(zoomToPanel(l.panels[l.panelAt], r.width, r.height, 0, 0));
      } else setView({ ...RESET_VIEW, animate: true });
      return;
    }
    const f = (e.clientX - r.left) / Math.max(1, r.width);
    if (f > 0.3 && f < 0.7) setView(zoomAbout(l.view, 2, e.clientX - r.left, e.clientY - r.top, true));
  };

  useEffect(() => () => {
    clearTimeout(gesture.current.barTimer);
    clearTimeout(gesture.current.loupeTimer);
  }, []);

  return { loupe, setLoupe, pointer, onPointerDown, onPointerMove, onPointerUp, onContextMenu, onClick, onDoubleClick };
}

/** The wheel (not passive: it may keep the page from scrolling). */
function useComicWheel({ live, viewport, anchored, next, prev, setView, setVzoom, vertical, count }: GesturesInput) {
  const lastWheelTurn = useRef(0);
  useEffect(() => {
    const el = viewport.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      const l = live.current;
      if (l.vertical) {
        anchored.current = false;
        if (e.ctrlKey) {
          e.preventDefault();
          setVzoom((z) => Math.min(5, Math.max(0.3, e.deltaY < 0 ? z * 1.1 : z / 1.1)));
        }
        return;
      }
      const r = el.getBoundingClientRect();
      if (e.ctrlKey) {
        e.preventDefault();
        setView((v) => zoomAbout(v, Math.exp(-0.0022 * e.deltaY), e.clientX - r.left, e.clientY - r.top));
        return;
      }
      if (l.view.scale > 1 && !l.panelView) {
        e.preventDefault();
        setView((v) => ({ ...v, x: v.x - e.deltaX, y: v.y - e.deltaY, animate: false }));
        return;
      }
      const turn = (forward: boolean) => {
        const now = performance.now();
        if (now - lastWheelTurn.current < WHEEL_TURN_MS) return;
        lastWheelTurn.current = now;
        if (forward) next();
        else prev();
      };
      if (el.scrollHeight - el.clientHeight > 2 && !l.panelView) {
        if (e.deltaY > 0 && el.scrollTop + el.clientHeight >= el.scrollHeight - 2) turn(true);
        else if (e.deltaY < 0 && el.scrollTop <= 2) turn(false);
        return;
      }
      e.preventDefault();
      const d = e.deltaY !== 0 ? e.deltaY : e.deltaX;
      if (d !== 0) turn(d > 0);
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
    // The viewport element changes with the layout and when pages arrive; the refs and setters stay.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [vertical, count, next, prev]);
}
