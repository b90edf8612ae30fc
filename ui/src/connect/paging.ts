// Page turning without keyboard or mouse: a gamepad polled once per display frame while one is
// connected, and touch or pen swipes on the reader's stage (a pen held still opens the menu).
import { useEffect, useRef } from 'react';

export type PadAction = 'next' | 'prev' | 'bars' | 'back' | 'tts';

export const FIRST_REPEAT_MS = 420;
export const REPEAT_MS = 170;
const AXIS_LIMIT = 0.6;
const BTN = { a: 0, b: 1, y: 3, lb: 4, rb: 5, up: 12, down: 13, left: 14, right: 15 } as const;

/** Right-to-left comics, vertical writing and right-to-left fixed-layout spreads turn the other way. */
export function readingReversed(opts: { comic: boolean; comicDirection: string; stage: Element | null }): boolean {
  if (opts.comic) return opts.comicDirection === 'rtl';
  const stage = opts.stage;
  if (!stage) return false;
  if (stage.querySelector('.fxl-spread.is-rtl')) return true;
  for (const el of [stage, ...stage.querySelectorAll('[style*="writing-mode"]')]) {
    if (/^vertical/.test((el as HTMLElement).style?.writingMode ?? '')) return true;
  }
  const first = stage.firstElementChild;
  if (first && typeof getComputedStyle === 'function' && /^vertical/.test(getComputedStyle(first).writingMode ?? '')) return true;
  return false;
}

/** A reader's direction from its book kind, the comic setting and its stage. */
export function readerReversed(ctx: { opened: { book: { kind: string } }; stage: Element | null }, comicDirection: string): boolean {
  return readingReversed({ comic: ctx.opened.book.kind === 'comic', comicDirection, stage: ctx.stage });
}

/** The side marked on the closest enclosing split pane of a stage; null outside the split layout. */
export function paneSide(stage: Element | null): 'left' | 'right' | null {
  const side = stage?.closest('[data-pane]')?.getAttribute('data-pane');
  return side === 'left' || side === 'right' ? side : null;
}

type PadLike = Pick<Gamepad, 'buttons' | 'axes'> | null;

const pressed = (pad: NonNullable<PadLike>, i: number) => !!pad.buttons[i]?.pressed;

/** The actions held over all connected pads. */
export function heldActions(pads: readonly PadLike[], reversed: boolean): Set<PadAction> {
  const held = new Set<PadAction>();
  const forward: PadAction = reversed ? 'prev' : 'next';
  const back: PadAction = reversed ? 'next' : 'prev';
  for (const pad of pads) {
    if (!pad) continue;
    const x = pad.axes[0] ?? 0;
    const y = pad.axes[1] ?? 0;
    if (pressed(pad, BTN.right) || pressed(pad, BTN.rb) || x > AXIS_LIMIT) held.add(forward);
    if (pressed(pad, BTN.left) || pressed(pad, BTN.lb) || x < -AXIS_LIMIT) held.add(back);
    if (pressed(pad, BTN.down) || y > AXIS_LIMIT) held.add('next');
    if (pressed(pad, BTN.up) || y < -AXIS_LIMIT) held.add('prev');
    if (pressed(pad, BTN.a)) held.add('bars');
    if (pressed(pad, BTN.b)) held.add('back');
    if (pressed(pad, BTN.y)) held.add('tts');
  }
  return held;
}

/** Fires a newly held action at once; a held page turn again after 420 ms, then every 170 ms. */
export function createRepeater() {
  const due = new Map<PadAction, number>();
  return (held: Set<PadAction>, now: number): PadAction[] => {
    for (const a of [...due.keys()]) if (!held.has(a)) due.delete(a);
    const fire: PadAction[] = [];
    for (const a of held) {
      const at = due.get(a);
      if (at === undefined) {
        fire.push(a);
        due.set(a, a === 'next' || a === 'prev' ? now + FIRST_REPEAT_MS : Infinity);
      } else if (now >= at) {
        fire.push(a);
        due.set(a, now + REPEAT_MS);
      }
    }
    return fire;
  };
}

export interface GamepadPagingOptions {
  enabled: () => boolean;
  reversed: () => boolean;
  fire: (action: PadAction) => void;
  getGamepads?: () => readonly PadLike[];
  now?: () => number;
  requestFrame?: (cb: () => void) => number;
  cancelFrame?: (id: number) => void;
  hidden?: () => boolean;
  target?: Pick<Window, 'addEventListener' | 'removeEventListener'>;
}

const connectedPads = (get: () => readonly PadLike[]) => {
  try {
    return (get() ?? []).filter((p) => p !== null);
  } catch {
    return [];
  }
};

/** The polling loop: runs only while a pad is connected. The returned function stops it. */
export function startGamepadPaging(o: GamepadPagingOptions): () => void {
  const getPads = o.getGamepads ?? (() => (typeof navigator !== 'undefined' && navigator.getGamepads ? navigator.getGamepads() : []));
  const now = o.now ?? (() => performance.now());
  const raf = o.requestFrame ?? ((cb) => requestAnimationFrame(cb));
  const caf = o.cancelFrame ?? ((id) => cancelAnimationFrame(id));
  const hidden = o.hidden ?? (() => typeof document !== 'undefined' && document.hidden);
  const target = o.target ?? (typeof window !== 'undefined' ? window : undefined);
  const repeat = createRepeater();
  let frame: number | null = null;

  const tick = () => {
    frame = null;
    const pads = connectedPads(getPads);
    if (pads.length === 0) return;
    frame = raf(tick);
    if (!o.enabled() || hidden()) {
      repeat(new Set(), now());
      return;
    }
    // The direction looks at the stage, so it is read only while something is held.
    const active = pads.some((p) => p!.buttons.some((b) => b.pressed) || p!.axes.some((a) => Math.abs(a) > AXIS_LIMIT));
    const held = active ? heldActions(pads, o.reversed()) : new Set<PadAction>();
    for (const a of repeat(held, now())) o.fire(a);
  };
  const start = () => {
    if (frame === null) frame = raf(tick);
  };
  const onDisconnect = () => {
    if (connectedPads(getPads).length === 0 && frame !== null) {
      caf(frame);
      frame = null;
    }
  };
  target?.addEventListener('gamepadconnected', start);
  target?.addEventListener('gamepaddisconnected', onDisconnect);
  if (connectedPads(getPads).length > 0) start();
  return () => {
    target?.removeEventListener('gamepadconnected', start);
    target?.removeEventListener('gamepaddisconnected', onDisconnect);
    if (frame !== null) caf(frame);
    frame = null;
  };
}

/** The longest the gamepad service waits for the first page. */
const GAMEPAD_START_MS = 1000;

/**
 * One reader pane's gamepad paging; the options are read fresh every frame. The browser's gamepad
 * service starts with the first listener and takes some tens of milliseconds, so it starts once
 * the view is `ready` (its first page shown), or after a second.
 */
export function useGamepadPaging(options: GamepadPagingOptions, ready = true) {
  const ref = useRef(options);
  ref.current = options;
  const stop = useRef<(() => void) | null>(null);
  const start = useRef(() => {
    stop.current ??= startGamepadPaging({
      enabled: () => ref.current.enabled(),
      reversed: () => ref.current.reversed(),
      fire: (a) => ref.current.fire(a),
      getGamepads: ref.current.getGamepads,
    });
  });
  useEffect(() => {
    const timer = setTimeout(start.current, GAMEPAD_START_MS);
    return () => {
      clearTimeout(timer);
      stop.current?.();
      stop.current = null;
    };
  }, []);
  useEffect(() => {
    if (!ready) return;
    const timer = setTimeout(start.current, 0);
    return () => clearTimeout(timer);
  }, [ready]);
}

export const SWIPE_MIN_PX = 60;
export const SWIPE_MAX_MS = 700;
export const SWIPE_RATIO = 1.5;
export const PEN_HOLD_MS = 550;
export const PEN_SLOP_PX = 10;
const SWALLOW_AFTER_SWIPE_MS = 400;
const SWALLOW_AFTER_MENU_MS = 500;

export interface PointerLike {
  pointerType: string;
  pointerId: number;
  clientX: number;
  clientY: number;
  target: EventTarget | null;
}

export interface SwipeOptions {
  turn: (dir: 'next' | 'prev') => void;
  reversed: () => boolean;
  hasSelection?: () => boolean;
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (id: unknown) => void;
  /** Opens the context menu at a point (a bubbling, cancelable "contextmenu" by default). */
  openMenu?: (target: EventTarget, x: number, y: number) => void;
}

const defaultMenu = (target: EventTarget, x: number, y: number) => {
  target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y }));
};

const selectionActive = () => {
  const s = typeof window !== 'undefined' ? window.getSelection?.() : null;
  return !!s && !s.isCollapsed && s.toString().trim() !== '';
};

/** The swipe state machine; `click` answers whether a click should be swallowed. */
export function createSwipeTracker(o: SwipeOptions) {
  const now = o.now ?? (() => Date.now());
  const setTimer = o.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = o.clearTimer ?? ((id) => clearTimeout(id as ReturnType<typeof setTimeout>));
  const hasSelection = o.hasSelection ?? selectionActive;
  const openMenu = o.openMenu ?? defaultMenu;
  let start: { id: number; x: number; y: number; at: number; target: EventTarget | null } | null = null;
  let hold: unknown = null;
  let swallowUntil = -Infinity;
  const stopHold = () => {
    if (hold !== null) clearTimer(hold);
    hold = null;
  };
  return {
    down(e: PointerLike) {
      if (e.pointerType !== 'touch' && e.pointerType !== 'pen') return;
      stopHold();
      start = { id: e.pointerId, x: e.clientX, y: e.clientY, at: now(), target: e.target };
      if (e.pointerType === 'pen') {
        const s = start;
        hold = setTimer(() => {
          hold = null;
          if (start !== s || !s.target) return;
          openMenu(s.target, s.x, s.y);
          swallowUntil = now() + SWALLOW_AFTER_MENU_MS;
          start = null;
        }, PEN_HOLD_MS);
      }
    },
    move(e: PointerLike) {
      if (!start || e.pointerId !== start.id) return;
      if (Math.hypot(e.clientX - start.x, e.clientY - start.y) > PEN_SLOP_PX) stopHold();
    },
    up(e: PointerLike) {
      if (!start || e.pointerId !== start.id) return;
      const s = start;
      start = null;
      stopHold();
      const dx = e.clientX - s.x;
      const dy = e.clientY - s.y;
      if (now() - s.at > SWIPE_MAX_MS) return;
      if (Math.abs(dx) < SWIPE_MIN_PX || Math.abs(dx) < SWIPE_RATIO * Math.abs(dy)) return;
      if (hasSelection()) return;
      const leftward = dx < 0;
      o.turn(leftward !== o.reversed() ? 'next' : 'prev');
      swallowUntil = now() + SWALLOW_AFTER_SWIPE_MS;
    },
    cancel() {
      start = null;
      stopHold();
    },
    click: () => now() < swallowUntil,
  };
}

/** Swipe paging and pen long-press on a reader's stage. */
export function useSwipePaging(stage: HTMLElement | null, options: Omit<SwipeOptions, 'now' | 'setTimer' | 'clearTimer'>) {
  const ref = useRef(options);
  ref.current = options;
  useEffect(() => {
    if (!stage) return;
    const tracker = createSwipeTracker({
      turn: (d) => ref.current.turn(d),
      reversed: () => ref.current.reversed(),
      hasSelection: ref.current.hasSelection,
      openMenu: ref.current.openMenu,
    });
    const down = (e: PointerEvent) => tracker.down(e);
    const move = (e: PointerEvent) => tracker.move(e);
    const up = (e: PointerEvent) => tracker.up(e);
    const cancel = () => tracker.cancel();
    const click = (e: MouseEvent) => {
      if (tracker.click()) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    stage.addEventListener('pointerdown', down);
    stage.addEventListener('pointermove', move);
    stage.addEventListener('pointerup', up);
    stage.addEventListener('pointercancel', cancel);
    stage.addEventListener('click', click, true);
    return () => {
      cancel();
      stage.removeEventListener('pointerdown', down);
      stage.removeEventListener('pointermove', move);
      stage.removeEventListener('pointerup', up);
      stage.removeEventListener('pointercancel', cancel);
      stage.removeEventListener('click', click, true);
    };
  }, [stage]);
}
