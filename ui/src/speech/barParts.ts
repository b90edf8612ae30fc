// The read-aloud bar's choices and the texts it derives from the engine state and the settings.
import type { ReadAloudState, SleepSetting } from './engine';

type Translate = (key: string, params?: Record<string, unknown>) => string;

export const RATES = [0.5, 0.75, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3] as const;

/** The rates offered, with the current one in its place when it is none of them. */
export function rateChoices(current: number): number[] {
  const list: number[] = [...RATES];
  if (Number.isFinite(current) && current > 0 && !list.includes(current)) {
    list.push(current);
    list.sort((a, b) => a - b);
  }
  return list;
}

export const SLEEP_CHOICES: readonly SleepSetting[] = [0, 15, 30, 60, 'chapter'];

export function sleepLabel(choice: SleepSetting, t: Translate): string {
  if (choice === 'chapter') return t('reader.sleepChapter');
  return choice === 0 ? t('reader.sleepOff') : t('reader.sleepMin', { m: choice });
}

/** A remaining time as minutes:seconds, the seconds in two digits. */
export function clockText(ms: number): string {
  const total = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

export const TRANSLATION_TARGETS = ['ko', 'en', 'ja', 'zh', 'es', 'fr', 'de'] as const;
export const REPEATS = [1, 2, 3, 5] as const;
export const MAX_SPEAKERS = 10;

/** A web-view voice as the bar lists it: its short name and its language. */
export function systemVoiceLabel(v: { name: string; lang: string }): string {
  const name = v.name.replace(/^Microsoft /, '').replace(/ - .*$/s, '').replace(/ Online.*$/s, '');
  return `${name} (${v.lang})`;
}

/** The language a "no voice for this language" failure names, or null for another failure. */
export const missingVoiceLang = (error: string | null): string | null =>
  error?.startsWith('no-lang-voice:') ? error.slice('no-lang-voice:'.length) : null;

/** The message the bar shows for an engine failure, or null for none. */
export function errorMessage(error: string | null, t: Translate, stopped = false): string | null {
  if (!error || error === 'unsupported') return null;
  // While the system voices stand in, the bar's fallback badge tells of it; once nothing reads, the cause.
  if (error.startsWith('neural:')) return stopped ? error.slice('neural:'.length).trim() || t('reader.ttsError') : null;
  if (error === 'audio-device') return t('reader.ttsAudioDevice');
  if (error === 'no-voices') return t('reader.ttsNoVoices');
  const lang = missingVoiceLang(error);
  if (lang !== null) return t('audio.noLangVoice', { lang: t(`audio.lang.${lang}`) });
  if (error.startsWith('cloud:')) return error.slice('cloud:'.length).trim() || t('reader.ttsError');
  return t('reader.ttsError');
}

/** The engine kind the badge names: the chosen one while idle, else the one reading. */
export const badgeKind = (state: ReadAloudState, backend: string): string => (state.status === 'idle' ? backend : state.backend);

/** Reading with the web view's voices although another kind is chosen. */
export const fellBack = (state: ReadAloudState, backend: string): boolean =>
  backend !== 'system' && state.status !== 'idle' && state.backend === 'system';
