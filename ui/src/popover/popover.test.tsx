import { act, useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { placePopover } from './place';
import { Modal, Popover } from './Popover';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('placing a popover', () => {
  const view = { width: 1000, height: 800 };
  const size = { width: 200, height: 100 };
  const at = (left: number, top: number, w = 40, h = 20) => ({ left, top, right: left + w, bottom: top + h });
  test.each([
    ['above its anchor by default', at(480, 400), 'above', { left: 400, top: 290, below: false }],
    ['below when it prefers below and fits', at(480, 400), 'below', { left: 400, top: 430, below: true }],
    ['below near the top even when it prefers above', at(480, 50), 'above', { left: 400, top: 80, below: true }],
    ['above when below does not fit', at(480, 720), 'below', { left: 400, top: 610, below: false }],
    ['kept off the left edge', at(0, 400), 'above', { left: 8, top: 290, below: false }],
    ['kept off the right edge', at(980, 400, 20), 'above', { left: 792, top: 290, below: false }],
    ['kept inside the bottom when it must go below', at(480, 60, 40, 700), 'above', { left: 400, top: 692, below: true }],
  ] as const)('%s', (_, anchor, side, want) => {
    expect(placePopover(anchor, size, view, side, 10)).toEqual(want);
  });

  test('the gap is kept', () => {
    expect(placePopover(at(480, 400), size, view, 'above', 24).top).toBe(276);
  });
});

let host: HTMLDivElement;
let root: Root;
const windowKeys: string[] = [];
const windowPresses: string[] = [];
const onWindowKey = (e: KeyboardEvent) => windowKeys.push(e.key);
const onWindowPress = () => windowPresses.push('press');

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  windowKeys.length = 0;
  windowPresses.length = 0;
  window.addEventListener('keydown', onWindowKey);
  window.addEventListener('pointerdown', onWindowPress);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  window.removeEventListener('keydown', onWindowKey);
  window.removeEventListener('pointerdown', onWindowPress);
  vi.useRealTimers();
});

const anchor = { left: 100, top: 300, right: 140, bottom: 320 };
const press = (el: Element) => act(() => {
  el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true }));
});
const key = (el: Element | Window, k: string) => act(() => {
  el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
});
const floats = () => document.querySelectorAll('.an-float');

function Two({ log }: { log: string[] }) {
  const [outer, setOuter] = useState(true);
  const [inner, setInner] = useState(true);
  return (
    <>
      {outer ? <Popover anchor={anchor} label="outer" onClose={() => { log.push('outer'); setOuter(false); }}><button>o</button></Popover> : null}
      {inner ? <Popover anchor={anchor} label="inner" side="below" onClose={() => { log.push('inner'); setInner(false); }}><button>i</button></Popover> : null}
    </>
  );
}

describe('popover', () => {
  test('the press that opened it does not close it; the next press outside does', async () => {
    vi.useFakeTimers();
    const log: string[] = [];
    function Opener() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button id="opener" onPointerDown={() => setOpen(true)}>open</button>
          {open ? <Popover anchor={anchor} label="pop" onClose={() => { log.push('closed'); setOpen(false); }}><span id="inside">x</span></Popover> : null}
        </>
      );
    }
    act(() => root.render(<Opener />));
    press(host.querySelector('#opener')!);
    expect(floats()).toHaveLength(1);
    act(() => vi.runAllTimers());
    press(document.querySelector('#inside')!);
    expect(log).toEqual([]);
    press(document.body);
    expect(log).toEqual(['closed']);
    expect(floats()).toHaveLength(0);
  });

  test('Escape closes only the innermost popover and reaches no other handler', () => {
    const log: string[] = [];
    act(() => root.render(<Two log={log} />));
    key(window, 'Escape');
    expect(log).toEqual(['inner']);
    expect(floats()).toHaveLength(1);
    expect(windowKeys).toEqual([]);
    key(window, 'Escape');
    expect(log).toEqual(['inner', 'outer']);
    key(window, 'Escape');
    expect(windowKeys).toEqual(['Escape']);
  });

  test('a press in the inner popover does not close the outer one', () => {
    vi.useFakeTimers();
    const log: string[] = [];
    act(() => root.render(<Two log={log} />));
    act(() => vi.runAllTimers());
    press(document.querySelectorAll('.an-float button')[1]);
    expect(log).toEqual([]);
  });

  test('keys and presses inside do not reach the reader', () => {
    act(() => root.render(<Popover anchor={anchor} label="pop" onClose={() => {}}><input id="field" /></Popover>));
    const field = document.querySelector('#field')!;
    key(field, 'ArrowRight');
    key(field, 'b');
    press(field);
    expect(windowKeys).toEqual([]);
    expect(windowPresses).toEqual([]);
  });

  test('is labelled and placed below when it goes below', () => {
    act(() => root.render(<Popover anchor={{ left: 100, top: 2, right: 140, bottom: 20 }} label="Note" className="an-note" onClose={() => {}}>x</Popover>));
    const el = floats()[0] as HTMLElement;
    expect(el.getAttribute('aria-label')).toBe('Note');
    expect(el.classList.contains('an-note')).toBe(true);
    expect(el.classList.contains('is-below')).toBe(true);
    expect(el.style.visibility).toBe('visible');
  });
});

describe('modal', () => {
  test('a press on the scrim closes it; a press inside the dialog does not', () => {
    const log: string[] = [];
    act(() => root.render(<Modal label="Card" onClose={() => log.push('closed')}><button id="b">ok</button></Modal>));
    press(document.querySelector('#b')!);
    expect(log).toEqual([]);
    press(document.querySelector('.an-modal-scrim')!);
    expect(log).toEqual(['closed']);
    expect(windowPresses).toEqual([]);
  });

  test('Escape closes it; other keys stay inside', () => {
    const log: string[] = [];
    act(() => root.render(<Modal label="Card" onClose={() => log.push('closed')}><button id="b">ok</button></Modal>));
    const dialog = document.querySelector('.an-modal')!;
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    key(document.querySelector('#b')!, 'ArrowLeft');
    expect(windowKeys).toEqual([]);
    key(window, 'Escape');
    expect(log).toEqual(['closed']);
    expect(windowKeys).toEqual([]);
  });

  test('Tab keeps the focus inside', () => {
    act(() => root.render(
      <>
        <button id="outside">outside</button>
        <Modal label="Card" onClose={() => {}}><button id="a">a</button><button id="b">b</button></Modal>
      </>,
    ));
    const a = document.querySelector<HTMLElement>('#a')!;
    const b = document.querySelector<HTMLElement>('#b')!;
    b.focus();
    key(b, 'Tab');
    expect(document.activeElement).toBe(a);
    act(() => {
      a.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey: true, bubbles: true, cancelable: true }));
    });
    expect(document.activeElement).toBe(b);
  });
});
