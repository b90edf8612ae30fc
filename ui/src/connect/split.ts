// Side-by-side reading: the divider's bounds, the two panes' readers as the progress coupling
// sees them, and the coupling itself.
import type { Pane } from './store';

export const SPLIT_MIN = 22;
export const SPLIT_MAX = 78;
export const SPLIT_STEP = 2;
export const SPLIT_DEFAULT = 50;
export const COUPLE_DELAY_MS = 250;
/** Seeks this close to the other pane's progress are left out: they would only jitter. */
export const COUPLE_EPSILON = 0.002;

export const clampRatio = (v: number) =>
  Math.min(SPLIT_MAX, Math.max(SPLIT_MIN, Number.isFinite(v) ? v : SPLIT_DEFAULT));

/** The divider's position for a pointer at `x` over a layout starting at `left` and `width` wide. */
export const ratioAt = (x: number, left: number, width: number) =>
  width > 0 ? clampRatio(((x - left) / width) * 100) : SPLIT_DEFAULT;

/** The ratio after a divider key, or null for keys the divider leaves alone. */
export function ratioAfterKey(ratio: number, key: string): number | null {
  if (key === 'ArrowLeft') return clampRatio(ratio - SPLIT_STEP);
  if (key === 'ArrowRight') return clampRatio(ratio + SPLIT_STEP);
  return null;
}

export const otherPane = (side: Pane): Pane => (side === 'left' ? 'right' : 'left');

/** What the coupling needs of a pane's reader. */
export interface PaneReader {
  seek(fraction: number): void;
  /** The reader's progress, or null while it has none yet. */
  progress(): number | null;
}

const panes = new Map<Pane, PaneReader>();

/** A pane's overlay registers its reader while it is open; the returned function unregisters it. */
export function registerPaneReader(side: Pane, reader: PaneReader): () => void {
  panes.set(side, reader);
  return () => {
    if (panes.get(side) === reader) panes.delete(side);
  };
}

export const paneReader = (side: Pane): PaneReader | null => panes.get(side) ?? null;

export interface CouplerClock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

const realClock: CouplerClock = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

/**
 * One pane's progress coupling: every change restarts a 250 ms wait; when it ends, the other
 * pane's reader moves to the same fraction unless it is already within 0.002 of it.
 */
export function createProgressCoupler(target: () => PaneReader | null, clock: CouplerClock = realClock) {
  let timer: unknown = null;
  let latest = 0;
  const cancel = () => {
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
  };
  return {
    /** `enabled`: side by side, coupling on and this pane the active one. */
    changed(progress: number, enabled: boolean) {
      if (!enabled || !Number.isFinite(progress)) return;
      latest = progress;
      cancel();
      timer = clock.setTimeout(() => {
        timer = null;
        const other = target();
        if (!other) return;
        const own = other.progress();
        // The tolerance keeps a gap of exactly 0.002 from counting as more through rounding.
        if (own !== null && Math.abs(own - latest) <= COUPLE_EPSILON + 1e-9) return;
        other.seek(latest);
      }, COUPLE_DELAY_MS);
    },
    cancel,
    pending: () => timer !== null,
  };
}
