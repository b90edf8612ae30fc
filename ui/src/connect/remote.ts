// The desktop side of the phone remote: starting and stopping the server, the troubleshooting
// prefix, phone commands acted on in the reader and the throttled reading-state reports.
import { connectApi, type RemoteInfo, type RemoteState, type RemoteTtsStatus } from './api';
import { connectStore } from './store';

/** The phone address carries the access token: texts that may reach a log get it masked. */
export const redactToken = (text: string) => text.replace(/([?&]t=)[^&#\s"']+/g, '$1…');

export async function startRemote(): Promise<RemoteInfo> {
  let info: RemoteInfo;
  try {
    info = await connectApi.remoteStart();
  } catch (e) {
    throw new Error(redactToken(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)));
  }
  connectStore.set({ remote: info });
  return info;
}

/**
 * Writes the phone address to the clipboard; false when refused. Never rejects, so the address
 * cannot ride an unhandled rejection into the log.
 */
export async function copyRemoteUrl(url: string, clipboard: Pick<Clipboard, 'writeText'> | undefined = navigator.clipboard) {
  try {
    if (!clipboard) return false;
    await clipboard.writeText(url);
    return true;
  } catch {
    return false;
  }
}

export async function stopRemote(): Promise<void> {
  try {
    await connectApi.remoteStop();
  } catch {
    /* the server is gone either way */
  }
  connectStore.set({ remote: null });
}

/** The start the phone's Wi-Fi address should share: the first three groups of an IPv4 host. */
export function lanPrefix(url: string): string {
  let host = url;
  try {
    host = new URL(url).hostname;
  } catch {
    /* not an address: use the text itself */
  }
  if (/^\d+\.\d+\.\d+\.\d+$/.test(host)) return host.split('.').slice(0, 3).join('.') + '.';
  return host;
}

/** The reader operations phone commands and the gamepad use; each is optional. */
export interface RemoteTarget {
  handle: { next(): void; prev(): void } | null;
  tts?: { toggle(): void; nextSentence(): void; prevSentence(): void } | null;
  toggleTts?: () => void;
  toggleBars?: () => void;
}

/** Performs one command word on a reader; unknown words do nothing. */
export function runRemoteCommand(ctx: RemoteTarget, cmd: string): void {
  switch (cmd) {
    case 'next':
      ctx.handle?.next();
      break;
    case 'prev':
      ctx.handle?.prev();
      break;
    case 'tts':
      if (ctx.toggleTts) ctx.toggleTts();
      else ctx.tts?.toggle();
      break;
    case 'tts-next':
      ctx.tts?.nextSentence();
      break;
    case 'tts-prev':
      ctx.tts?.prevSentence();
      break;
    case 'bars':
      ctx.toggleBars?.();
      break;
    default:
      break;
  }
}

/** Whether a pane acts on phone commands and reports: always outside side-by-side reading. */
export function isActivePane(side: 'left' | 'right' | null, split: boolean, activePane: 'left' | 'right'): boolean {
  return side === null || !split || side === activePane;
}

export const REPORT_INTERVAL_MS = 400;

export const idleState = (): RemoteState => ({ bookId: null, title: null, label: null, progress: 0, tts: 'idle' });

export interface ReportSource {
  bookId: string;
  title: string;
  label: string | null | undefined;
  progress: number | null | undefined;
  storedProgress: number | undefined;
  tts: RemoteTtsStatus | undefined;
}

export function buildRemoteState(s: ReportSource): RemoteState {
  return {
    bookId: s.bookId,
    title: s.title,
    label: s.label ?? null,
    progress: typeof s.progress === 'number' ? s.progress : (s.storedProgress ?? 0),
    tts: s.tts ?? 'idle',
  };
}

export interface ReporterClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

const realReporterClock: ReporterClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

/**
 * One pane's state reports: at most one every 400 ms, the newest state winning. `schedule` reads
 * the state only when the timer fires, so the last change always arrives.
 */
export function createStateReporter(
  read: () => RemoteState | null,
  send: (state: RemoteState) => Promise<unknown> = (s) => connectApi.remoteUpdateState(s),
  clock: ReporterClock = realReporterClock,
) {
  let last = -Infinity;
  let timer: unknown = null;
  const cancel = () => {
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
  };
  return {
    /** `enabled` is false while no server runs or the pane is not the active one. */
    schedule(enabled: boolean) {
      if (!enabled) return;
      cancel();
      const wait = Math.max(0, REPORT_INTERVAL_MS - (clock.now() - last));
      timer = clock.setTimeout(() => {
        timer = null;
        last = clock.now();
        const state = read();
        if (state) send(state).catch(() => {});
      }, wait);
    },
    cancel,
    pending: () => timer !== null,
  };
}

/** Tells the phone that no book is open any more. */
export function sendIdleState(send: (state: RemoteState) => Promise<unknown> = (s) => connectApi.remoteUpdateState(s)) {
  send(idleState()).catch(() => {});
}
