// The connect area's in-memory state, shared by the phone dialog, the sync, the split view and
// the update banner. Not saved: it is rebuilt when the interface reloads.
import { createStore } from '../stores/store';
import type { RemoteInfo } from './api';
import type { UpdateInfo } from './update';

export type Pane = 'left' | 'right';

export interface ConnectState {
  remote: RemoteInfo | null;
  syncing: boolean;
  update: UpdateInfo | null;
  activePane: Pane;
  splitRatio: number;
}

export const initialConnectState = (): ConnectState => ({
  remote: null,
  syncing: false,
  update: null,
  activePane: 'left',
  splitRatio: 50,
});

const store = createStore<ConnectState>(initialConnectState());

export const connectStore = {
  get: () => store.get(),
  /** Shallow merge of a patch; every subscriber hears of it. */
  set(patch: Partial<ConnectState>) {
    store.set({ ...store.get(), ...patch });
  },
  subscribe: (listener: () => void) => store.subscribe(listener),
  use: () => store.use(),
  resetForTests() {
    store.set(initialConnectState());
  },
};
