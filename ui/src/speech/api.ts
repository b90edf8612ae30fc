// The speech area's commands, and the two answers the voice choices read without asking again:
// the last voice status and the cloud service table. Each wrapper only names its command and its
// argument keys; the promise rejects with the back end's error text unchanged. Synthesis answers
// the bytes of an audio file (WAV for local voices, MP3 for cloud voices).
import { invoke } from '../api/bridge';
import type { CloudProviderInfo, PreparedSegment, PronunciationRule, SpeechStatus } from './types';

export interface PrepareOptions {
  dialogue: boolean;
  maxLen: number;
  rules: Omit<PronunciationRule, 'id'>[];
}

export interface SynthesizeArgs {
  voice: string;
  text: string;
  sid: number;
  speed: number;
  lang: string | null;
  steps: number;
}

export interface CloudSynthesizeArgs {
  provider: string;
  voice: string;
  text: string;
  rate: number;
  lang: string | null;
  region: string | null;
  model: string | null;
}

/** A voice of a cloud service's list. */
export interface CloudVoiceInfo {
  id: string;
  name: string;
  lang: string;
  gender: string;
}

export interface CloudKeyState {
  id: string;
  hasKey: boolean;
  secure: boolean;
}

export interface CloudCacheInfo {
  files: number;
  bytes: number;
}

export const speechApi = {
  prepare: (texts: string[], opts: PrepareOptions) => invoke<PreparedSegment[][]>('audio_prepare', { texts, opts }),
  synthesize: ({ voice, text, sid, speed, lang, steps }: SynthesizeArgs) =>
    invoke<ArrayBuffer>('audio_synthesize', { voice, text, sid, speed, lang, steps }),
  unload: () => invoke<null>('audio_unload', {}),
  status: () => invoke<SpeechStatus>('audio_status', {}),
  installVoice: (id: string) => invoke<null>('audio_install_voice', { id }),
  cancelInstall: (id: string) => invoke<null>('audio_cancel_install', { id }),
  deleteVoice: (id: string) => invoke<null>('audio_delete_voice', { id }),
  cloudProviders: () => invoke<CloudProviderInfo[]>('audio_cloud_providers', {}),
  cloudStatus: () => invoke<CloudKeyState[]>('audio_cloud_status', {}),
  /** A blank or null key removes the stored one; answers whether the key is sealed. */
  cloudSetKey: (provider: string, key: string | null) => invoke<boolean>('audio_cloud_set_key', { provider, key }),
  cloudVoices: (provider: string, region: string | null) => invoke<CloudVoiceInfo[]>('audio_cloud_voices', { provider, region }),
  cloudCacheInfo: () => invoke<CloudCacheInfo>('audio_cloud_cache_info', {}),
  cloudCacheClear: () => invoke<null>('audio_cloud_cache_clear', {}),
  cloudSynthesize: ({ provider, voice, text, rate, lang, region, model }: CloudSynthesizeArgs) =>
    invoke<ArrayBuffer>('audio_cloud_synthesize', { req: { provider, voice, text, rate, lang, region, model } }),
  /** Starts an export job; answers its id. */
  /** The player's state for the tray menu while the window is hidden. */
  setPlaying: (playing: boolean, background: boolean, title: string) =>
    invoke<null>('audio_set_playing', { playing, background, title }),
};

let status: SpeechStatus | null = null;
let providers: CloudProviderInfo[] | null = null;
let providersLoading: Promise<CloudProviderInfo[]> | null = null;

const isStatus = (v: unknown): v is SpeechStatus =>
  typeof v === 'object' && v !== null && Array.isArray((v as SpeechStatus).voices);

/** The last voice status the back end answered, or null before the first. */
export const lastSpeechStatus = (): SpeechStatus | null => status;

/** Asks for the voice status again; answers it, or null when the call fails (the last answer is kept). */
export async function refreshSpeechStatus(): Promise<SpeechStatus | null> {
  try {
    const answer = await speechApi.status();
    if (!isStatus(answer)) return null;
    status = answer;
    return answer;
  } catch {
    return null;
  }
}

/** The cloud service table, or null while it has not been fetched. */
export const cloudProviderTable = (): CloudProviderInfo[] | null => providers;

/**
 * Fetches the cloud service table once and keeps it. A failed fetch answers an empty table and
 * keeps nothing, so the next call asks again.
 */
export function loadCloudProviders(): Promise<CloudProviderInfo[]> {
  if (providers) return Promise.resolve(providers);
  if (!providersLoading) {
    providersLoading = speechApi
      .cloudProviders()
      .then(
        (list) => {
          if (!Array.isArray(list)) return [];
          providers = list;
          return list;
        },
        () => [],
      )
      .finally(() => {
        providersLoading = null;
      });
  }
  return providersLoading;
}

/** Test hook: forgets the kept voice status and service table. */
export function resetSpeechMemoryForTests() {
  status = null;
  providers = null;
  providersLoading = null;
}
