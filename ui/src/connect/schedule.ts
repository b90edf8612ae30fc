// Everything the connect area's mount runs while the application frame is up: the start-up work,
// the interval sync, the upload toast, the "close" sync and idle report on a book change, and the
// tablet-mode class. Plain functions over injectable seams, so the mount stays a thin component.
import { showToast } from '../controls/toasts';
import { t } from '../i18n';
import { appState, subscribeAppState } from '../stores/appState';
import { subscribeUiSettings, uiSettings } from '../stores/settings';
import { connectApi, onRemoteUploaded, type RemoteInfo } from './api';
import { applyTabletMode, restoreWindowSize } from './mini';
import { sendIdleState } from './remote';
import { connectStore } from './store';
import { onBookChange, realClock, runStartupOnce, startIntervalSync, triggerSync, type ScheduleClock, type SyncReason } from './sync';
import { autoCheckForUpdate } from './update';

export interface ConnectScheduleDeps {
  clock: ScheduleClock;
  sync: (reason: SyncReason) => Promise<unknown>;
  remoteInfo: () => Promise<RemoteInfo | null>;
  restoreWindowSize: () => unknown;
  autoCheckForUpdate: () => unknown;
  sendIdle: () => void;
  setTablet: (on: boolean) => void;
  /** Shows the upload toast for a title. */
  uploaded: (title: string) => void;
  listenUploaded: (handler: (title: string) => void) => Promise<() => void>;
  bookId: () => string | null;
  subscribeBook: (listener: () => void) => () => void;
  tablet: () => boolean;
  subscribeSettings: (listener: () => void) => () => void;
}

const uploadedToast = (title: string) => showToast(t('connect.phone.uploaded', { title }), 'success');

export const defaultScheduleDeps = (uploaded: (title: string) => void = uploadedToast): ConnectScheduleDeps => ({
  clock: realClock,
  sync: (reason) => triggerSync(reason),
  remoteInfo: () => connectApi.remoteInfo(),
  restoreWindowSize,
  autoCheckForUpdate: () => void autoCheckForUpdate(),
  sendIdle: () => sendIdleState(),
  setTablet: applyTabletMode,
  uploaded,
  listenUploaded: onRemoteUploaded,
  bookId: () => appState().bookId,
  subscribeBook: subscribeAppState,
  tablet: () => uiSettings().connect.tablet,
  subscribeSettings: subscribeUiSettings,
});

/** Starts the schedule; the returned function stops everything but the once-per-run work. */
export function startConnectSchedule(d: ConnectScheduleDeps): () => void {
  runStartupOnce(
    {
      restoreWindowSize: d.restoreWindowSize,
      remoteInfo: d.remoteInfo,
      setRemote: (info) => connectStore.set({ remote: (info as RemoteInfo | null) ?? null }),
      sync: d.sync,
      autoCheckForUpdate: d.autoCheckForUpdate,
    },
    d.clock,
  );
  const stopInterval = startIntervalSync(d.sync, d.clock);

  let live = true;
  let unlistenUploaded: (() => void) | null = null;
  d.listenUploaded((title) => d.uploaded(title)).then(
    (un) => (live ? (unlistenUploaded = un) : un()),
    () => {},
  );

  let book = d.bookId();
  const stopBook = d.subscribeBook(() => {
    const next = d.bookId();
    if (next === book) return;
    const { sync, idle } = onBookChange(book, next, connectStore.get().remote !== null);
    book = next;
    if (sync) void d.sync('close').catch(() => {});
    if (idle) d.sendIdle();
  });

  let tablet = d.tablet();
  d.setTablet(tablet);
  const stopSettings = d.subscribeSettings(() => {
    const next = d.tablet();
    if (next !== tablet) d.setTablet((tablet = next));
  });

  return () => {
    live = false;
    stopInterval();
    stopBook();
    stopSettings();
    unlistenUploaded?.();
  };
}
