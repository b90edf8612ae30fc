// The audiobook export's commands and event. Each wrapper only names its command and its
// argument keys; the promise rejects with the back end's error text unchanged.
import { invoke, listen, type Unlisten } from '../api/bridge';
import type { PronunciationRule } from './types';

export const AUDIO_EXPORT_EVENT = 'audio://export';

/** The voice for the segments of one language. */
export interface LangVoice {
  voice: string;
  sid: number;
}

/** What `audio_export` takes as `req`. */
export interface ExportRequest {
  bookId: string;
  from: number;
  to: number;
  dir: string;
  voice: string;
  sid: number;
  speed: number;
  voiceByLang: Record<string, LangVoice>;
  format: 'mp3' | 'wav';
  /** One title per chapter of the book, by chapter index; used only in file names. */
  titles: string[];
  pronunciations: PronunciationRule[];
  pauseScale?: number;
  dialogueSid: number | null;
}

/** The payload of every `audio://export` event. */
export interface ExportProgress {
  jobId: string;
  status: 'progress' | 'done' | 'cancelled' | 'error';
  chapter: number;
  doneChapters: number;
  totalChapters: number;
  fraction: number;
  file: string | null;
  error: string | null;
}

export const exportApi = {
  /** Starts a job; answers its id. */
  start: (req: ExportRequest) => invoke<string>('audio_export', { req }),
  cancel: (jobId: string) => invoke<null>('audio_cancel_export', { jobId }),
  listen: (handler: (p: ExportProgress) => void): Promise<Unlisten> =>
    listen<ExportProgress>(AUDIO_EXPORT_EVENT, (e) => handler(e.payload)),
};
