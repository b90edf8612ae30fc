// The comic viewer's keys, as the reader frame passes them on: zoom, the option shortcuts, the
// loupe held on Z, auto-scroll, and the page and spread steps in the reading direction.
import { useCallback, useEffect, useRef, type Dispatch, type RefObject, type SetStateAction } from 'react';
import { matchesShortcut } from '../../frame/shortcuts';
import { pageKey, zoomKey } from '../keys';
import { zoomAbout, type ViewState } from './layout';
import type { ComicOptions } from './options';
import type { LoupeState } from './parts';
import type { ComicLive } from './useComicNavigation';

interface KeysInput {
  live: RefObject<ComicLive>;
  viewport: RefObject<HTMLDivElement | null>;
  anchored: RefObject<boolean>;
  pointer: RefObject<{ x: number; y: number }>;
  change: (patch: Partial<ComicOptions>) => void;
  next: () => void;
  prev: () => void;
  first: () => void;
  last: () => void;
  openJump: () => void;
  resetZoom: () => void;
  toggleCrop: () => void;
  togglePanels: () => void;
  setView: Dispatch<SetStateAction<ViewState>>;
  setVzoom: Dispatch<SetStateAction<number>>;
  setAutoScroll: Dispatch<SetStateAction<boolean>>;
  setLoupe: Dispatch<SetStateAction<LoupeState | null>>;
}

export function useComicKeys(input: KeysInput): (e: KeyboardEvent) => boolean {
  const { live, viewport, anchored, pointer, change, next, prev, first, last, openJump, resetZoom, toggleCrop, togglePanels } = input;
  const { setView, setVzoom, setAutoScroll, setLoupe } = input;
  const loupeKey = useRef(false);
  const onKey = useCallback((e: KeyboardEvent): boolean => {
    const l = live.current;
    const ctrl = e.ctrlKey || e.metaKey;
    const el = viewport.current;
    const zoom = ctrl ? zoomKey(e.key) : null;
    if (zoom === 'in') {
      if (l.vertical) setVzoom((z) => Math.min(5, z * 1.15));
      else if (el) setView((v) => zoomAbout(v, 1.25, el.clientWidth / 2, el.clientHeight / 2, true));
      return true;
    }
    if (zoom === 'out') {
      if (l.vertical) setVzoom((z) => Math.max(0.3, z / 1.15));
      else if (el) setView((v) => zoomAbout(v, 1 / 1.25, el.clientWidth / 2, el.clientHeight / 2, true));
      return true;
    }
    if (zoom === 'reset') {
      resetZoom();
      return true;
    }
    if (matchesShortcut(e, 'comic.spread')) return void change({ spread: l.opts.spread === 'double' ? 'single' : 'double' }), true;
    if (matchesShortcut(e, 'comic.direction')) {
      const order = ['ltr', 'rtl', 'vertical'] as const;
      return void change({ direction: order[(order.indexOf(l.opts.direction) + 1) % 3] }), true;
    }
    if (matchesShortcut(e, 'comic.fit')) {
      const order = ['screen', 'width', 'height', 'original'] as const;
      return void change({ fit: order[(order.indexOf(l.opts.fit) + 1) % 4] }), true;
    }
    if (matchesShortcut(e, 'comic.panels')) return togglePanels(), true;
    if (matchesShortcut(e, 'comic.crop')) return toggleCrop(), true;
    if (matchesShortcut(e, 'comic.offset')) return void change({ offset: !l.opts.offset }), true;
    if (matchesShortcut(e, 'comic.goto')) return openJump(), true;
    if (ctrl || e.altKey) return false;
    const key = e.key;
    if (key === 'z' || key === 'Z') {
      if (!e.repeat && !loupeKey.current) {
        loupeKey.current = true;
        setLoupe({ x: pointer.current.x, y: pointer.current.y });
      }
      return true;
    }
    if ((key === 'a' || key === 'A') && l.vertical && !e.shiftKey) return setAutoScroll((a) => !a), true;
    const line = (dir: number) => {
      anchored.current = false;
      el?.scrollBy({ top: dir * 120 });
    };
    return pageKey(e, { next, prev, first, last, line: l.vertical ? line : undefined }, l.rtl);
    // The refs and state setters stay the same for the view's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [change, next, prev, first, last, openJump, resetZoom, toggleCrop, togglePanels]);

  // The loupe key is released outside the frame's key path.
  useEffect(() => {
    const up = (e: KeyboardEvent) => {
      if ((e.key === 'z' || e.key === 'Z') && loupeKey.current) {
        loupeKey.current = false;
        setLoupe(null);
      }
    };
    const blur = () => {
      loupeKey.current = false;
      setLoupe(null);
    };
    window.addEventListener('keyup', up);
    window.addEventListener('blur', blur);
    return () => {
      window.removeEventListener('keyup', up);
      window.removeEventListener('blur', blur);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return onKey;
}
