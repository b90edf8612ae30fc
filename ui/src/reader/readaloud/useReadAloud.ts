// The reader screen's side of read-aloud: one engine per open book, the bar's open state, the
// headphones button and its key, "Read aloud from here", and reading again from the new place
// once the reader stops moving through the book.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ReadAloudEngine } from '../../speech/engine';
import type { ReadAloudProvider } from '../../speech/types';
import type { AnnotationHost } from '../../annotations/host';
import type { ReaderHandle } from '../text/TextView';

/** How long the reader must stay put after moving before reading starts again from there. */
export const RESTART_AFTER_MS = 450;

const busy = (s: string) => s === 'playing' || s === 'loading';

/** Keys that move through the book when the view takes them. */
const PAGE_KEYS = new Set([' ', 'PageDown', 'PageUp', 'ArrowRight', 'ArrowLeft', 'ArrowDown', 'ArrowUp', 'Home', 'End']);

export interface ReaderReadAloud {
  engine: ReadAloudEngine;
  /** The provider of the current view (null when it offers none). */
  provider: ReadAloudProvider | null;
  barOpen: boolean;
  /** The headphones button: closes an idle open bar, else opens it and plays or pauses. */
  pressButton(): void;
  /** The key and the remote: opens the bar and plays or pauses. */
  toggle(): void;
  /** The bar's close button. */
  closeBar(): void;
  /** The reader screen's handle for a view's handle: its moves restart reading, its annotation host reads from a selection. */
  wrapHandle(h: ReaderHandle | null): ReaderHandle | null;
  /** The key binding of read-aloud was pressed. */
  onKey(): void;
}

const wrappedHosts = new WeakSet<AnnotationHost>();

export function useReaderReadAloud(handle: ReaderHandle | null): ReaderReadAloud {
  const [engine] = useState(() => new ReadAloudEngine());
  const [barOpen, setBarOpen] = useState(false);
  const restartTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const restartPending = useRef(false);
  const fromHere = useRef(false);
  const raw = handle?.tts ?? null;

  useEffect(() => {
    engine.revive();
    return () => {
      clearTimeout(restartTimer.current);
      engine.destroy();
    };
  }, [engine]);

  // While a restart waits, the sentence still being spoken does not pull the page back to itself.
  const provider = useMemo<ReadAloudProvider | null>(() => raw && {
    ...raw,
    show: (s) => {
      if (!restartPending.current) raw.show(s);
    },
  }, [raw]);
  const providerRef = useRef(provider);
  providerRef.current = provider;

  // A view that goes away takes its sentences with it.
  useEffect(() => () => {
    if (provider && engine.state.status !== 'idle') engine.stop();
  }, [engine, provider]);

  const toggle = useCallback(() => {
    setBarOpen(true);
    engine.toggle(providerRef.current);
  }, [engine]);

  const pressButton = useCallback(() => {
    if (barOpen && engine.state.status === 'idle') setBarOpen(false);
    else toggle();
  }, [barOpen, engine, toggle]);

  const closeBar = useCallback(() => {
    engine.stop();
    setBarOpen(false);
  }, [engine]);

  const readFromHere = useCallback(() => {
    fromHere.current = false;
    const p = providerRef.current;
    if (!p) return;
    const status = engine.state.status;
    if (busy(status) || status === 'paused') {
      setBarOpen(true);
      void engine.start(p);
    } else toggle();
  }, [engine, toggle]);

  const onKey = useCallback(() => {
    // The selection toolbar presses the key itself right after asking to read from the selection.
    if (fromHere.current) readFromHere();
    else toggle();
  }, [readFromHere, toggle]);

  const navigated = useCallback(() => {
    if (!busy(engine.state.status)) return;
    clearTimeout(restartTimer.current);
    restartPending.current = true;
    restartTimer.current = setTimeout(() => {
      restartPending.current = false;
      const p = providerRef.current;
      if (p && busy(engine.state.status)) void engine.start(p);
    }, RESTART_AFTER_MS);
  }, [engine]);

  const wrapHandle = useCallback((h: ReaderHandle | null): ReaderHandle | null => {
    if (!h) return null;
    const annot = h.annot;
    if (annot && !wrappedHosts.has(annot)) {
      wrappedHosts.add(annot);
      const readFrom = annot.readFrom.bind(annot);
      annot.readFrom = (sel) => {
        readFrom(sel);
        fromHere.current = true;
        // Reads at once when no key press follows in this turn.
        setTimeout(() => {
          if (fromHere.current) readFromHere();
        }, 0);
      };
    }
    const moved = <A extends unknown[], R>(fn: (...a: A) => R) => (...a: A): R => {
      navigated();
      return fn(...a);
    };
    return {
      ...h,
      next: moved(h.next),
      prev: moved(h.prev),
      first: moved(h.first),
      last: moved(h.last),
      seek: moved(h.seek),
      goTo: moved(h.goTo),
      openHit: moved(h.openHit),
      onKey: (e) => {
        const used = h.onKey(e);
        if (used && !e.ctrlKey && !e.metaKey && !e.altKey && PAGE_KEYS.has(e.key)) navigated();
        return used;
      },
    };
  }, [navigated, readFromHere]);

  return { engine, provider, barOpen, pressButton, toggle, closeBar, wrapHandle, onKey };
}
