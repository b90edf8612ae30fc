import { act, useRef, useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { focusableIn, useFocusTrap } from './useFocusTrap';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
let outside: HTMLButtonElement;
beforeEach(() => {
  outside = document.createElement('button');
  outside.textContent = 'outside';
  document.body.append(outside);
  outside.focus();
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  outside.remove();
});

function Box({ on = true, children }: { on?: boolean; children?: React.ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, on);
  return <div ref={ref} className="box">{children}</div>;
}

const tab = (shift = false) => {
  const e = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, bubbles: true, cancelable: true });
  (document.activeElement ?? document.body).dispatchEvent(e);
  return e;
};
const focused = () => (document.activeElement as HTMLElement | null)?.dataset.id ?? document.activeElement?.className;

const MIXED = (
  <>
    <button data-id="a">a</button>
    <button data-id="off" disabled>off</button>
    <input data-id="hidden-input" type="hidden" />
    <span data-id="skip" tabIndex={-1}>skip</span>
    <div hidden><button data-id="gone">gone</button></div>
    <div style={{ display: 'none' }}><button data-id="none">none</button></div>
    <details><summary data-id="sum">more</summary><button data-id="inside">inside</button></details>
    <a data-id="link" href="#x">link</a>
    <a data-id="plain">no href</a>
    <select data-id="sel"><option>1</option></select>
    <textarea data-id="text" />
    <div data-id="custom" tabIndex={0}>custom</div>
  </>
);

describe('useFocusTrap', () => {
  test('reaches links, enabled controls and non-negative tab indexes that are shown', () => {
    act(() => root.render(<Box>{MIXED}</Box>));
    expect(focusableIn(host.querySelector('.box')!).map((el) => el.dataset.id)).toEqual(['a', 'sum', 'link', 'sel', 'text', 'custom']);
  });

  test('Tab and Shift+Tab cycle inside, and the focus goes back when it ends', () => {
    act(() => root.render(<Box>{MIXED}</Box>));
    expect(focused()).toBe('a');
    const order: (string | undefined)[] = [];
    for (let i = 0; i < 6; i++) {
      expect(tab().defaultPrevented).toBe(true);
      order.push(focused());
    }
    expect(order).toEqual(['sum', 'link', 'sel', 'text', 'custom', 'a']);
    tab(true);
    expect(focused()).toBe('custom');
    act(() => root.render(<Box on={false}>{MIXED}</Box>));
    expect(document.activeElement).toBe(outside);
  });

  test('the marked element takes the focus first', () => {
    act(() => root.render(<Box><button data-id="a">a</button><input data-id="b" data-autofocus /></Box>));
    expect(focused()).toBe('b');
  });

  test('with nothing to reach, the container itself holds the focus', () => {
    act(() => root.render(<Box><p>text only</p></Box>));
    const box = host.querySelector<HTMLElement>('.box')!;
    expect(document.activeElement).toBe(box);
    expect(box.tabIndex).toBe(-1);
    tab();
    expect(document.activeElement).toBe(box);
  });

  test('a trap opened on top answers Tab until it closes', () => {
    function Two() {
      const [top, setTop] = useState(true);
      return (
        <>
          <Box><button data-id="low1">1</button><button data-id="low2" onClick={() => setTop(true)}>2</button></Box>
          {top ? <Box><button data-id="top1" onClick={() => setTop(false)}>t1</button><button data-id="top2">t2</button></Box> : null}
        </>
      );
    }
    act(() => root.render(<Two />));
    expect(focused()).toBe('top1');
    tab();
    expect(focused()).toBe('top2');
    tab();
    expect(focused()).toBe('top1');
    act(() => (document.activeElement as HTMLElement).click());
    expect(focused()).toBe('low1');
    tab();
    expect(focused()).toBe('low2');
  });
});
