// The connect area's commands and events. Each wrapper only names its command and its argument
// keys; the promise rejects with the back end's error text unchanged.
import { invoke, listen, type Unlisten } from '../api/bridge';

/** The running phone server: its tokenised address, LAN address, port and QR code (SVG markup). */
export interface RemoteInfo {
  url: string;
  ip: string;
  port: number;
  qrSvg: string;
}

export type RemoteTtsStatus = 'idle' | 'loading' | 'playing' | 'paused';

/** What the reader shows, as the phone page polls it. */
export interface RemoteState {
  bookId: string | null;
  title: string | null;
  label: string | null;
  progress: number;
  tts: RemoteTtsStatus;
}

export interface SyncResult {
  pushed: number;
  applied: number;
  devices: number;
  at: number;
  deviceName: string;
}

export const connectApi = {
  remoteStart: () => invoke<RemoteInfo>('remote_start', {}),
  remoteStop: () => invoke<null>('remote_stop', {}),
  remoteInfo: () => invoke<RemoteInfo | null>('remote_info', {}),
  remoteUpdateState: (state: RemoteState) => invoke<null>('remote_update_state', { state }),
  syncNow: (folder: string) => invoke<SyncResult>('sync_now', { folder }),
  syncDevice: () => invoke<[string, string]>('sync_device', {}),
  setWindowOpacity: (opacity: number) => invoke<null>('set_window_opacity', { opacity }),
  /** The body of an address as text (the update manifest). */
  fetchText: (url: string) => invoke<string>('fetch_text', { url }),
};

export const connectEvents = {
  remoteCommand: 'remote://command',
  remoteUploaded: 'remote://uploaded',
} as const;

/** The payload of "remote://command". */
export interface RemoteCommandPayload {
  cmd?: string;
}
/** The payload of "remote://uploaded". */
export interface RemoteUploadedPayload {
  title?: string;
}

const field = (payload: unknown, key: string): string | null => {
  const v = payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>)[key] : undefined;
  return typeof v === 'string' ? v : null;
};

/** Phone commands; payloads without a text `cmd` are dropped. */
export function onRemoteCommand(handler: (cmd: string) => void): Promise<Unlisten> {
  return listen(connectEvents.remoteCommand, (e) => {
    const cmd = field(e.payload, 'cmd');
    if (cmd) handler(cmd);
  });
}

/** Books uploaded from the phone, by title (empty text when the payload has none). */
export function onRemoteUploaded(handler: (title: string) => void): Promise<Unlisten> {
  return listen(connectEvents.remoteUploaded, (e) => handler(field(e.payload, 'title') ?? ''));
}
