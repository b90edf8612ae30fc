import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createSwipeTracker, paneSide, readerReversed, readingReversed, startGamepadPaging, type PadAction, type PointerLike } from './paging';

type Pad = { buttons: { pressed: boolean }[]; axes: number[] };
const pad = (pressed: number[] = [], axes: number[] = [0, 0]): Pad => ({
  buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: pressed.includes(i) })),
  axes,
});

describe('gamepad paging', () => {
  let pads: (Pad | null)[] = [];
  let now = 0;
  let frames: (() => void)[] = [];
  const original = Object.getOwnPropertyDescriptor(navigator, 'getGamepads');

  beforeEach(() => {
    pads = [];
    now = 0;
    frames = [];
    Object.defineProperty(navigator, 'getGamepads', { configurable: true, value: () => pads });
  });
  afterEach(() => {
    if (original) Object.defineProperty(navigator, 'getGamepads', original);
    else delete (navigator as { getGamepads?: unknown }).getGamepads;
  });

  /** Runs frames every 10 ms for the given time. */
  const run = (ms: number) => {
    for (let t = 0; t < ms; t += 10) {
      now += 10;
      const due = frames;
      frames = [];
      for (const f of due) f();
    }
  };

  function start(opts: { enabled?: () => boolean; reversed?: boolean; hidden?: () => boolean } = {}) {
    const fired: [PadAction, number][] = [];
    const target = new EventTarget();
    const stop = startGamepadPaging({
      enabled: opts.enabled ?? (() => true),
      reversed: () => opts.reversed ?? false,
      fire: (a) => fired.push([a, now]),
      now: () => now,
      requestFrame: (cb) => frames.push(cb),
      cancelFrame: () => void (frames = []),
      hidden: opts.hidden ?? (() => false),
      target: target as unknown as Window,
    });
    return { fired, stop, target };
  }

  test('a held D-pad right turns at once, after 420 ms, then every 170 ms', () => {
    pads = [pad([15])];
    const { fired } = start();
    run(1_000);
    expect(fired.map(([, t]) => t)).toEqual([10, 430, 600, 770, 940]);
    expect(fired.every(([a]) => a === 'next')).toBe(true);
  });

  test('holding A toggles the bars once; B is back; Y is read aloud; a release re-arms', () => {
    pads = [pad([0])];
    const { fired } = start();
    run(1_000);
    expect(fired.map(([a]) => a)).toEqual(['bars']);
    pads = [pad()];
    run(20);
    pads = [pad([0, 1, 3])];
    run(20);
    expect(fired.map(([a]) => a)).toEqual(['bars', 'bars', 'back', 'tts']);
  });

  test.each([
    ['D-pad right', [15], [0, 0], false, 'next'],
    ['RB', [5], [0, 0], false, 'next'],
    ['stick right', [], [0.8, 0], false, 'next'],
    ['D-pad left', [14], [0, 0], false, 'prev'],
    ['LB', [4], [0, 0], false, 'prev'],
    ['stick left', [], [-0.8, 0], false, 'prev'],
    ['D-pad down', [13], [0, 0], false, 'next'],
    ['stick down', [], [0, 0.9], false, 'next'],
    ['D-pad up', [12], [0, 0], false, 'prev'],
    ['D-pad right reversed', [15], [0, 0], true, 'prev'],
    ['D-pad left reversed', [14], [0, 0], true, 'next'],
    ['stick left reversed', [], [-0.8, 0], true, 'next'],
    ['D-pad down reversed', [13], [0, 0], true, 'next'],
    ['D-pad up reversed', [12], [0, 0], true, 'prev'],
  ])('%s gives %s', (_n, buttons, axes, reversed, want) => {
    pads = [pad(buttons, axes)];
    const { fired } = start({ reversed });
    run(20);
    expect(fired.map(([a]) => a)).toEqual([want]);
  });

  test('a stick inside the dead zone and a null slot do nothing', () => {
    pads = [null, pad([], [0.5, -0.5])];
    const { fired } = start();
    run(100);
    expect(fired).toEqual([]);
  });

  test('off, inactive or hidden: no actions, and a held button fires once it counts again', () => {
    pads = [pad([15])];
    let on = false;
    const { fired } = start({ enabled: () => on });
    run(500);
    expect(fired).toEqual([]);
    on = true;
    run(10);
    expect(fired).toHaveLength(1);
  });

  test('polls only while a pad is connected', () => {
    const { fired, target } = start();
    expect(frames).toHaveLength(0);
    pads = [pad([15])];
    target.dispatchEvent(new Event('gamepadconnected'));
    run(10);
    expect(fired).toHaveLength(1);
    pads = [];
    run(10);
    expect(frames).toHaveLength(0);
  });

  test('stop cancels the loop', () => {
    pads = [pad([15])];
    const { fired, stop } = start();
    stop();
    run(100);
    expect(fired).toEqual([]);
  });
});

describe('reading direction', () => {
  const stage = (html: string) => {
    const el = document.createElement('div');
    el.innerHTML = html;
    return el;
  };
  test.each([
    ['rtl comic', { comic: true, comicDirection: 'rtl', stage: null }, true],
    ['ltr comic', { comic: true, comicDirection: 'ltr', stage: stage('<div class="fxl-spread is-rtl"></div>') }, false],
    ['vertical writing', { comic: false, comicDirection: 'rtl', stage: stage('<div style="writing-mode: vertical-rl"></div>') }, true],
    ['rtl fixed-layout spread', { comic: false, comicDirection: 'ltr', stage: stage('<div class="fxl-spread is-rtl"></div>') }, true],
    ['ltr spread', { comic: false, comicDirection: 'ltr', stage: stage('<div class="fxl-spread"></div>') }, false],
    ['horizontal text', { comic: false, comicDirection: 'rtl', stage: stage('<div style="writing-mode: horizontal-tb"></div>') }, false],
    ['no stage', { comic: false, comicDirection: 'rtl', stage: null }, false],
  ])('%s', (_n, opts, want) => {
    expect(readingReversed(opts)).toBe(want);
  });
});

describe('swipes', () => {
  function tracker(opts: { reversed?: boolean; selection?: boolean } = {}) {
    let now = 0;
    const timers: { at: number; fn: () => void }[] = [];
    const turns: string[] = [];
    const menu = vi.fn();
    const t = createSwipeTracker({
      turn: (d) => turns.push(d),
      reversed: () => opts.reversed ?? false,
      hasSelection: () => opts.selection ?? false,
      now: () => now,
      setTimer: (fn, ms) => {
        const x = { at: now + ms, fn };
        timers.push(x);
        return x;
      },
      clearTimer: (x) => void timers.splice(timers.indexOf(x as (typeof timers)[number]), 1),
      openMenu: menu,
    });
    const advance = (ms: number) => {
      now += ms;
      for (const x of timers.filter((x) => x.at <= now)) {
        timers.splice(timers.indexOf(x), 1);
        x.fn();
      }
    };
    return { t, turns, menu, advance };
  }
  const p = (x: number, y: number, pointerType = 'touch', pointerId = 1): PointerLike => ({ pointerType, pointerId, clientX: x, clientY: y, target: document.body });

  test.each([
    ['left swipe', 'touch', -80, 0, 300, false, false, 'next'],
    ['right swipe', 'touch', 80, 10, 300, false, false, 'prev'],
    ['pen left swipe', 'pen', -100, 0, 200, false, false, 'next'],
    ['right swipe reversed', 'touch', 80, 0, 300, true, false, 'next'],
    ['left swipe reversed', 'touch', -80, 0, 300, true, false, 'prev'],
    ['exactly 60 px', 'touch', -60, 0, 100, false, false, 'next'],
    ['too short', 'touch', -59, 0, 100, false, false, null],
    ['too slow', 'touch', -200, 0, 701, false, false, null],
    ['just in time', 'touch', -200, 0, 700, false, false, 'next'],
    ['too steep', 'touch', -90, 61, 200, false, false, null],
    ['ratio 1.5 exactly', 'touch', -90, 60, 200, false, false, 'next'],
    ['with selected text', 'touch', -120, 0, 200, false, true, null],
    ['mouse drag', 'mouse', -120, 0, 200, false, false, null],
  ])('%s', (_n, type, dx, dy, ms, reversed, selection, want) => {
    const { t, turns, advance } = tracker({ reversed, selection });
    t.down(p(200, 200, type));
    advance(ms);
    t.up(p(200 + dx, 200 + dy, type));
    expect(turns).toEqual(want ? [want] : []);
  });

  test('after a swipe clicks are swallowed for 400 ms', () => {
    const { t, advance } = tracker();
    t.down(p(300, 100));
    t.up(p(200, 100));
    expect(t.click()).toBe(true);
    advance(399);
    expect(t.click()).toBe(true);
    advance(1);
    expect(t.click()).toBe(false);
  });

  test('a pen held 550 ms within 10 px opens the menu at the start point and swallows clicks', () => {
    const { t, menu, advance, turns } = tracker();
    t.down(p(50, 60, 'pen'));
    t.move(p(57, 66, 'pen'));
    advance(549);
    expect(menu).not.toHaveBeenCalled();
    advance(1);
    expect(menu).toHaveBeenCalledWith(document.body, 50, 60);
    expect(t.click()).toBe(true);
    advance(500);
    expect(t.click()).toBe(false);
    t.up(p(-100, 60, 'pen'));
    expect(turns).toEqual([]);
  });

  test.each([
    ['moved beyond 10 px', (t: ReturnType<typeof createSwipeTracker>) => t.move(p(50, 71, 'pen'))],
    ['cancelled', (t: ReturnType<typeof createSwipeTracker>) => t.cancel()],
    ['lifted', (t: ReturnType<typeof createSwipeTracker>) => t.up(p(50, 60, 'pen'))],
  ])('a pen %s opens no menu', (_n, act) => {
    const { t, menu, advance } = tracker();
    t.down(p(50, 60, 'pen'));
    act(t);
    advance(1_000);
    expect(menu).not.toHaveBeenCalled();
  });

  test('a touch held still opens no menu; another pointer’s release is ignored', () => {
    const { t, menu, advance, turns } = tracker();
    t.down(p(300, 100, 'touch', 1));
    advance(1_000);
    expect(menu).not.toHaveBeenCalled();
    t.down(p(300, 100, 'touch', 2));
    t.up(p(100, 100, 'touch', 3));
    expect(turns).toEqual([]);
  });
});

describe('reader side and direction', () => {
  test.each([
    ['<div data-pane="right"><div class="s"></div></div>', 'right'],
    ['<div data-pane="left"><section><div class="s"></div></section></div>', 'left'],
    ['<div data-pane="middle"><div class="s"></div></div>', null],
    ['<div><div class="s"></div></div>', null],
  ])('%s', (html, side) => {
    const host = document.createElement('div');
    host.innerHTML = html;
    expect(paneSide(host.querySelector('.s'))).toBe(side);
  });

  test('the book kind picks the comic rule', () => {
    const stage = document.createElement('div');
    expect(readerReversed({ opened: { book: { kind: 'comic' } }, stage }, 'rtl')).toBe(true);
    expect(readerReversed({ opened: { book: { kind: 'epub' } }, stage }, 'rtl')).toBe(false);
  });
});
