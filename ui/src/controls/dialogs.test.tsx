import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../api/bridge', () => ({ invoke: vi.fn().mockResolvedValue(null), listen: async () => () => {} }));

const { DialogHost, DialogShell, confirmDialog, openDialog, openDialogs } = await import('./dialogs');
const { ContextMenuHost, openContextMenu } = await import('./contextMenu');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let el: HTMLDivElement;
let root: Root;
beforeEach(() => {
  el = document.createElement('div');
  document.body.append(el);
  root = createRoot(el);
  act(() => root.render(<><DialogHost /><ContextMenuHost /></>));
});
afterEach(() => {
  act(() => root.unmount());
  el.remove();
});

const escape = () => act(() => {
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
});

describe('dialogs', () => {
  it('Escape closes only the dialog opened last', () => {
    const closed: string[] = [];
    for (const name of ['first', 'second']) {
      act(() => {
        openDialog((close) => (
          <DialogShell title={name} onClose={() => { closed.push(name); close(); }}><p>{name}</p></DialogShell>
        ));
      });
    }
    expect(el.querySelectorAll('[role=dialog]')).toHaveLength(2);
    escape();
    expect(closed).toEqual(['second']);
    expect(openDialogs()).toHaveLength(1);
    escape();
    expect(closed).toEqual(['second', 'first']);
  });

  it('a confirmation answers true from its button and false from Escape or the backdrop', async () => {
    let answer = confirmDialog({ title: 'Delete?', confirm: 'Delete', danger: true });
    await act(async () => {});
    const confirm = el.querySelector<HTMLButtonElement>('.btn-danger')!;
    expect(confirm.textContent).toBe('Delete');
    expect(document.activeElement).toBe(confirm);
    act(() => confirm.click());
    await expect(answer).resolves.toBe(true);

    answer = confirmDialog({ title: 'Again?', confirm: 'OK' });
    await act(async () => {});
    escape();
    await expect(answer).resolves.toBe(false);

    answer = confirmDialog({ title: 'Once more?', confirm: 'OK' });
    await act(async () => {});
    const backdrop = el.querySelector('.dialog-backdrop')!;
    act(() => backdrop.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    await expect(answer).resolves.toBe(false);
    expect(openDialogs()).toHaveLength(0);
  });
});

describe('context menu', () => {
  it('wraps past separators, runs the highlighted item and gives the focus back', () => {
    const ran: string[] = [];
    const trigger = document.createElement('button');
    document.body.append(trigger);
    trigger.focus();
    act(() => openContextMenu(new MouseEvent('contextmenu', { clientX: 10, clientY: 10, cancelable: true }), [
      { label: 'Open', onSelect: () => ran.push('open') },
      'separator',
      { label: 'Remove', danger: true, onSelect: () => ran.push('remove') },
    ]));
    const menu = el.querySelector<HTMLElement>('.context-menu')!;
    const key = (k: string) => act(() => {
      menu.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    });
    key('ArrowDown');
    key('ArrowDown');
    key('ArrowDown');
    key('Enter');
    expect(ran).toEqual(['open']);
    expect(el.querySelector('.context-menu')).toBeNull();
    expect(document.activeElement).toBe(trigger);
    trigger.remove();
  });
});
