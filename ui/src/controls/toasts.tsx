// Short messages in the corner: at most four at a time, errors stay longer.
import { createStore } from '../stores/store';
import { Icon } from './icons';

export type ToastKind = 'info' | 'success' | 'error';
export interface Toast {
  id: number;
  message: string;
  kind: ToastKind;
  leaving: boolean;
}

export const TOAST_ERROR_MS = 5200;
export const TOAST_MS = 3200;
export const TOAST_LEAVE_MS = 200;

const store = createStore<Toast[]>([]);
let nextId = 1;

export const toasts = () => store.get();

export function showToast(message: string, kind: ToastKind = 'info') {
  const id = nextId++;
  store.set([...store.get().slice(-3), { id, message, kind, leaving: false }]);
  setTimeout(() => {
    store.set(store.get().map((t) => (t.id === id ? { ...t, leaving: true } : t)));
    setTimeout(() => store.set(store.get().filter((t) => t.id !== id)), TOAST_LEAVE_MS);
  }, kind === 'error' ? TOAST_ERROR_MS : TOAST_MS);
}

export function ToastHost() {
  const list = store.use();
  return (
    <div className="toast-host" role="status" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} className={`toast toast-${t.kind}${t.leaving ? ' leaving' : ''}`} data-kind={t.kind}>
          <Icon name={t.kind === 'success' ? 'check' : 'info'} size={18} />
          <span>{t.message}</span>
        </div>
      ))}
    </div>
  );
}
