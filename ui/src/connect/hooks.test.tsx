import { act, useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { useSwipePaging } from './paging';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

function Stage({ turn, reversed = false }: { turn: (d: string) => void; reversed?: boolean }) {
  const [stage, setStage] = useState<HTMLDivElement | null>(null);
  useSwipePaging(stage, { turn, reversed: () => reversed, hasSelection: () => false });
  return (
    <div ref={setStage} className="stage">
      <button className="tap">tap</button>
    </div>
  );
}

const pointer = (type: string, x: number, y: number, pointerType = 'touch') =>
  new PointerEvent(type, { bubbles: true, clientX: x, clientY: y, pointerId: 7, pointerType });

describe('useSwipePaging on a stage', () => {
  test('a swipe turns the page and the following tap never reaches the reader', () => {
    const turns: string[] = [];
    act(() => root.render(<Stage turn={(d) => turns.push(d)} />));
    const tap = host.querySelector('.tap')!;
    const clicked = vi.fn();
    tap.addEventListener('click', clicked);
    tap.dispatchEvent(pointer('pointerdown', 300, 100));
    tap.dispatchEvent(pointer('pointerup', 150, 110));
    tap.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(turns).toEqual(['next']);
    expect(clicked).not.toHaveBeenCalled();
  });

  test('a pen held still sends a cancelable context menu to the start target', () => {
    vi.useFakeTimers();
    act(() => root.render(<Stage turn={() => {}} />));
    const tap = host.querySelector('.tap')!;
    const menu = vi.fn((e: Event) => {
      expect(e.cancelable).toBe(true);
      expect((e as MouseEvent).clientX).toBe(40);
    });
    host.addEventListener('contextmenu', menu);
    tap.dispatchEvent(pointer('pointerdown', 40, 50, 'pen'));
    vi.advanceTimersByTime(550);
    expect(menu).toHaveBeenCalledTimes(1);
  });

  test('a mouse drag is no swipe and unmounting removes the listeners', () => {
    const turns: string[] = [];
    act(() => root.render(<Stage turn={(d) => turns.push(d)} />));
    const stage = host.querySelector('.stage')!;
    stage.dispatchEvent(pointer('pointerdown', 300, 100, 'mouse'));
    stage.dispatchEvent(pointer('pointerup', 100, 100, 'mouse'));
    act(() => root.render(<></>));
    stage.dispatchEvent(pointer('pointerdown', 300, 100));
    stage.dispatchEvent(pointer('pointerup', 100, 100));
    expect(turns).toEqual([]);
  });
});
