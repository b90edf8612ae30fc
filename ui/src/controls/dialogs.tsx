// The stack of open dialogs, the modal frame of the library-area dialogs and the confirmation.
import { useEffect, useRef, type ReactNode } from 'react';
import { t } from '../i18n';
import { createStore } from '../stores/store';
import { Button, IconButton } from './controls';
import { Icon } from './icons';

export interface OpenDialog {
  id: number;
  render: (close: () => void) => ReactNode;
}

const store = createStore<OpenDialog[]>([]);
let nextId = 1;

export const openDialogs = () => store.get();

/** Adds a dialog on top; answers its close function. */
export function openDialog(render: (close: () => void) => ReactNode): () => void {
  const id = nextId++;
  const close = () => store.set(store.get().filter((d) => d.id !== id));
  store.set([...store.get(), { id, render }]);
  return close;
}

export function DialogHost() {
  const list = store.use();
  return (
    <>
      {list.map((d) => (
        <DialogSlot key={d.id} dialog={d} />
      ))}
    </>
  );
}

function DialogSlot({ dialog }: { dialog: OpenDialog }) {
  const close = () => store.set(store.get().filter((d) => d.id !== dialog.id));
  return <>{dialog.render(close)}</>;
}

const TAB_ITEMS = 'button, input, textarea, select, [tabindex]';

export function DialogShell({ title, icon, subtitle, width = 520, actions, onClose, children }: {
  title: string; icon?: string; subtitle?: string; width?: number; actions?: ReactNode; onClose: () => void;
  children?: ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    const el = box.current!;
    const before = document.activeElement as HTMLElement | null;
    if (!el.contains(document.activeElement)) {
      (el.querySelector<HTMLElement>('[autofocus], input, textarea, select, button.btn-primary') ?? el).focus();
    }
    const onKey = (e: KeyboardEvent) => {
      const shells = document.querySelectorAll('.dialog-box');
      if (shells[shells.length - 1] !== el) return;
      if (e.key === 'Escape') {
        e.stopImmediatePropagation();
        e.preventDefault();
        onCloseRef.current();
      } else if (e.key === 'Tab') {
        const items = [...el.querySelectorAll<HTMLElement>(TAB_ITEMS)].filter(
          (x) => !x.hasAttribute('disabled') && x.getAttribute('tabindex') !== '-1',
        );
        e.preventDefault();
        if (items.length === 0) return;
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 || at < 0 ? 0 : at + 1;
        items[next].focus();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      if (before && before.isConnected) before.focus();
    };
  }, []);

  return (
    <div className="dialog-backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={box} className="dialog-box" role="dialog" aria-modal="true" aria-label={title} tabIndex={-1}
        style={{ width: `min(${width}px, 94vw)` }}>
        <div className="dialog-header">
          {icon ? <Icon name={icon} size={18} /> : null}
          <div className="dialog-titles">
            <div className="dialog-title">{title}</div>
            {subtitle ? <div className="dialog-subtitle">{subtitle}</div> : null}
          </div>
          <IconButton icon="x" size={16} label={t('lib.close')} onClick={onClose} />
        </div>
        <div className="dialog-body">{children}</div>
        {actions ? <div className="dialog-footer">{actions}</div> : null}
      </div>
    </div>
  );
}

export function confirmDialog(opts: { title: string; body?: string; confirm: string; icon?: string; danger?: boolean }) {
  return new Promise<boolean>((resolve) => {
    let settled = false;
    const close = openDialog((closeIt) => {
      const finish = (v: boolean) => {
        if (!settled) {
          settled = true;
          resolve(v);
        }
        closeIt();
      };
      return (
        <DialogShell title={opts.title} icon={opts.icon ?? (opts.danger ? 'trash' : 'info')} width={420}
          onClose={() => finish(false)}
          actions={
            <>
              <Button variant="ghost" onClick={() => finish(false)}>{t('lib.cancel')}</Button>
              <Button variant={opts.danger ? 'danger' : 'primary'} autoFocus onClick={() => finish(true)}>
                {opts.confirm}
              </Button>
            </>
          }>
          {opts.body ? <p>{opts.body}</p> : null}
        </DialogShell>
      );
    });
    void close;
  });
}
