// The interface's own context menu, opened at the pointer.
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { createStore } from '../stores/store';
import { Icon } from './icons';

export interface MenuItem {
  label: string;
  icon?: string;
  danger?: boolean;
  onSelect: () => void;
}
export type MenuEntry = MenuItem | 'separator';

interface OpenMenu {
  x: number;
  y: number;
  items: MenuEntry[];
  returnFocus: HTMLElement | null;
  serial: number;
}

const store = createStore<OpenMenu | null>(null);
let serial = 0;

export function openContextMenu(e: MouseEvent | ReactMouseEvent, items: MenuEntry[]) {
  e.preventDefault();
  const active = document.activeElement as HTMLElement | null;
  const returnFocus = active && !active.closest('.context-menu') ? active : store.get()?.returnFocus ?? null;
  store.set({ x: e.clientX, y: e.clientY, items, returnFocus, serial: ++serial });
}

export function closeContextMenu() {
  const m = store.get();
  if (!m) return;
  store.set(null);
  const active = document.activeElement;
  const nowhere = !active || active === document.body || !!active.closest?.('.context-menu');
  if (m.returnFocus && m.returnFocus.isConnected && nowhere) m.returnFocus.focus();
}

/** Keeps a box of the given size inside the window with an 8 px margin. */
export function placeMenu(x: number, y: number, w: number, h: number, vw: number, vh: number) {
  return {
    left: Math.max(8, Math.min(x, vw - w - 8)),
    top: Math.max(8, Math.min(y, vh - h - 8)),
  };
}

/** The next selectable item from `from` in direction `dir`, skipping separators and wrapping. */
export function stepItem(items: MenuEntry[], from: number, dir: 1 | -1) {
  const n = items.length;
  for (let k = 1; k <= n; k++) {
    const i = (((from + dir * k) % n) + n) % n;
    if (items[i] !== 'separator') return i;
  }
  return -1;
}

export function ContextMenuHost() {
  const menu = store.use();
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: 0, top: 0 });
  const [active, setActive] = useState(-1);

  useLayoutEffect(() => {
    if (!menu || !ref.current) return;
    const r = ref.current.getBoundingClientRect();
    setPos(placeMenu(menu.x, menu.y, r.width, r.height, window.innerWidth, window.innerHeight));
    setActive(-1);
    ref.current.focus();
  }, [menu]);

  useEffect(() => {
    if (!menu) return;
    const onDown = (e: Event) => {
      if (ref.current && !ref.current.contains(e.target as Node)) closeContextMenu();
    };
    const close = () => closeContextMenu();
    window.addEventListener('pointerdown', onDown, true);
    window.addEventListener('blur', close);
    window.addEventListener('resize', close);
    window.addEventListener('wheel', close, { passive: true });
    return () => {
      window.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('blur', close);
      window.removeEventListener('resize', close);
      window.removeEventListener('wheel', close);
    };
  }, [menu]);

  if (!menu) return null;
  const run = (item: MenuItem) => {
    closeContextMenu();
    item.onSelect();
  };
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape' || e.key === 'Tab') {
      e.preventDefault();
      closeContextMenu();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      setActive((a) => stepItem(menu.items, a < 0 && e.key === 'ArrowDown' ? -1 : a, e.key === 'ArrowDown' ? 1 : -1));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const item = menu.items[active];
      if (item && item !== 'separator') run(item);
    }
  };
  return (
    <div ref={ref} className="context-menu" role="menu" tabIndex={-1} style={pos} onKeyDown={onKey}
      onContextMenu={(e) => e.preventDefault()}>
      {menu.items.map((item, i) =>
        item === 'separator' ? (
          <div key={i} className="menu-separator" role="separator" />
        ) : (
          <div key={i} role="menuitem" tabIndex={-1}
            className={`menu-item${item.danger ? ' danger' : ''}${i === active ? ' active' : ''}`}
            onMouseEnter={() => setActive(i)} onClick={() => run(item)}>
            {item.icon ? <Icon name={item.icon} size={16} /> : <span className="menu-icon-space" />}
            <span>{item.label}</span>
          </div>
        ),
      )}
    </div>
  );
}
