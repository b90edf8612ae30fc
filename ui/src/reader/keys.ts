// The keys the viewers share: the page keys, which every viewer binds to its own moves, and the
// zoom keys. The rebindable shortcuts and the user's own keys for them are matched by the frame's
// shortcut table (matchesShortcut).

export interface PageKeys {
  next(): void;
  prev(): void;
  first(): void;
  last(): void;
  /** Page Down and Up and the arrows across the page, where they move otherwise than Space. */
  turn?(dir: 1 | -1): void;
  /** The down and up arrows, where they move otherwise than a turn. */
  line?(dir: 1 | -1): void;
}

/**
 * Runs the page key pressed without Ctrl, Alt or Meta and answers whether it was one. Space goes
 * on and Shift+Space back, Home and End to either end; with `rtl` (right-to-left pages, vertical
 * writing) the left arrow turns forward.
 */
export function pageKey(e: KeyboardEvent, keys: PageKeys, rtl = false): boolean {
  if (e.ctrlKey || e.altKey || e.metaKey) return false;
  const turn = keys.turn ?? ((dir: 1 | -1) => (dir > 0 ? keys.next() : keys.prev()));
  const line = keys.line ?? turn;
  switch (e.key) {
    case ' ':
      if (e.shiftKey) keys.prev();
      else keys.next();
      return true;
    case 'PageDown':
      return turn(1), true;
    case 'PageUp':
      return turn(-1), true;
    case 'ArrowRight':
      return turn(rtl ? -1 : 1), true;
    case 'ArrowLeft':
      return turn(rtl ? 1 : -1), true;
    case 'ArrowDown':
      return line(1), true;
    case 'ArrowUp':
      return line(-1), true;
    case 'Home':
      return keys.first(), true;
    case 'End':
      return keys.last(), true;
    default:
      return false;
  }
}

export type ZoomKey = 'in' | 'out' | 'reset';

/** The zoom a key asks for when pressed with the viewer's zoom modifier. */
export function zoomKey(key: string): ZoomKey | null {
  if (key === '=' || key === '+') return 'in';
  if (key === '-') return 'out';
  return key === '0' ? 'reset' : null;
}

/** The zoom after a zoom key, by the step the page viewers share. */
export function zoomAfter(zoom: number, key: ZoomKey, step = 1.15): number {
  if (key === 'reset') return 1;
  return key === 'in' ? zoom * step : zoom / step;
}
