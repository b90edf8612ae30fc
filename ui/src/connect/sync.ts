// Folder sync from the interface: the one guarded trigger and the schedule that calls it.
import { nav } from '../stores/appState';
import { connectApi, type SyncResult } from './api';
import { connectSettings, saveConnectSettings } from './settings';
import { connectStore } from './store';

export type SyncReason = 'manual' | 'startup' | 'interval' | 'close';

export const NO_FOLDER = 'no-folder';
export const STARTUP_SYNC_DELAY_MS = 2_500;
export const SYNC_INTERVAL_MS = 300_000;
export const UPDATE_CHECK_DELAY_MS = 6_000;

export const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export interface SyncDeps {
  syncNow: (folder: string) => Promise<SyncResult>;
  refresh: () => void;
}

const defaultDeps: SyncDeps = { syncNow: (f) => connectApi.syncNow(f), refresh: () => nav.refresh() };

/**
 * Runs one sync unless sync is off or one already runs. Only a manual request throws (with
 * "no-folder" in the text when no folder is chosen); the others answer null on any failure.
 */
export async function triggerSync(reason: SyncReason, deps: SyncDeps = defaultDeps): Promise<SyncResult | null> {
  const { syncFolder, syncAuto } = connectSettings();
  const manual = reason === 'manual';
  if (!syncFolder) {
    if (manual) throw new Error(NO_FOLDER);
    return null;
  }
  if ((!manual && !syncAuto) || connectStore.get().syncing) return null;
  connectStore.set({ syncing: true });
  try {
    const result = await deps.syncNow(syncFolder);
    saveConnectSettings({ lastSync: result.at, lastSyncError: null });
    if (result.applied > 0) deps.refresh();
    return result;
  } catch (e) {
    saveConnectSettings({ lastSyncError: errorText(e) });
    if (manual) throw e;
    return null;
  } finally {
    connectStore.set({ syncing: false });
  }
}

/**
 * A folder picked in the settings. Without a folder yet it is saved and synced at once. In place
 * of a working folder it is saved only once a sync with it has succeeded, so that a folder that
 * fails (read-only, a file, gone) leaves the working one and its status as they were; the failure
 * is thrown. Null when a sync is already running.
 */
export async function switchSyncFolder(folder: string, deps: SyncDeps = defaultDeps): Promise<SyncResult | null> {
  if (!connectSettings().syncFolder) {
    saveConnectSettings({ syncFolder: folder, lastSyncError: null });
    return triggerSync('manual', deps);
  }
  if (connectStore.get().syncing) return null;
  connectStore.set({ syncing: true });
  try {
    const result = await deps.syncNow(folder);
    saveConnectSettings({ syncFolder: folder, lastSync: result.at, lastSyncError: null });
    if (result.applied > 0) deps.refresh();
    return result;
  } finally {
    connectStore.set({ syncing: false });
  }
}

/** Timers the schedule runs on; tests hand in a fake one. */
export interface ScheduleClock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
}

export const realClock: ScheduleClock = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id as ReturnType<typeof setInterval>),
};

export interface StartupDeps {
  restoreWindowSize: () => unknown;
  remoteInfo: () => Promise<unknown>;
  setRemote: (info: unknown) => void;
  sync: (reason: SyncReason) => Promise<unknown>;
  autoCheckForUpdate: () => unknown;
}

let startedOnce = false;

/**
 * The once-per-run start-up work: window repair, the still-running phone server, the first sync
 * after 2.5 s and the quiet update check after 6 s. A remount does not repeat it.
 */
export function runStartupOnce(deps: StartupDeps, clock: ScheduleClock = realClock): boolean {
  if (startedOnce) return false;
  startedOnce = true;
  try {
    deps.restoreWindowSize();
  } catch {
    /* the window stays as it is */
  }
  deps.remoteInfo().then(deps.setRemote, () => {});
  clock.setTimeout(() => void deps.sync('startup').catch(() => {}), STARTUP_SYNC_DELAY_MS);
  clock.setTimeout(() => {
    try {
      deps.autoCheckForUpdate();
    } catch {
      /* quiet by design */
    }
  }, UPDATE_CHECK_DELAY_MS);
  return true;
}

export function resetStartupForTests() {
  startedOnce = false;
}

/** The interval sync while mounted; the returned function stops it. */
export function startIntervalSync(sync: (reason: SyncReason) => Promise<unknown>, clock: ScheduleClock = realClock) {
  const id = clock.setInterval(() => void sync('interval').catch(() => {}), SYNC_INTERVAL_MS);
  return () => clock.clearInterval(id);
}

/** What a change of the open book asks for: a "close" sync, and the idle report to the phone. */
export function onBookChange(prev: string | null, next: string | null, remoteRunning: boolean) {
  return { sync: prev !== null && prev !== next, idle: next === null && remoteRunning };
}

export interface ManualSyncUi {
  toast: (message: string, kind: 'info' | 'success' | 'error') => void;
  t: (key: string, params?: Record<string, string | number>) => string;
  openSettings: () => void;
}

/** The palette's "Sync now": the run with its toasts. */
export async function manualSyncWithToasts(ui: ManualSyncUi, deps: SyncDeps = defaultDeps) {
  try {
    const r = await triggerSync('manual', deps);
    if (!r) return;
    if (r.applied > 0) ui.toast(ui.t('connect.sync.doneApplied', { count: r.applied }), 'success');
    else ui.toast(ui.t('connect.sync.doneNothing'), 'success');
  } catch (e) {
    const text = errorText(e);
    if (text.includes(NO_FOLDER)) {
      ui.toast(ui.t('connect.sync.needFolder'), 'info');
      ui.openSettings();
    } else {
      ui.toast(ui.t('connect.sync.failed', { error: text }), 'error');
    }
  }
}
