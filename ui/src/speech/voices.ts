// Which voice reads a language: the web view's (Windows) voices, the installed offline voices and
// the cloud services' voices, from the read-aloud settings. Also the slot through which the tray
// menu and the global shortcuts reach the read-aloud engine of the open reader.
import { uiLanguage } from '../i18n';
import { uiSettings, type UiSettings } from '../stores/settings';
import { cloudProviderTable, lastSpeechStatus, speechApi } from './api';
import type { CloudRequest, CloudVoiceChoice, LangVoiceRow, ReadAloudProvider } from './types';

const speechSynthesisOf = (): SpeechSynthesis | undefined =>
  typeof window === 'undefined' ? undefined : (window as Partial<Window>).speechSynthesis ?? undefined;

/** Whether the web view offers speech synthesis at all. */
export const systemSpeechAvailable = (): boolean => speechSynthesisOf() !== undefined;

/** Korean voices first, then by name in the interface language's order. */
export function sortVoices<V extends { name: string; lang: string }>(voices: readonly V[]): V[] {
  const korean = (v: V) => (v.lang.toLowerCase().startsWith('ko') ? 0 : 1);
  let order: (a: string, b: string) => number;
  try {
    order = new Intl.Collator(uiLanguage()).compare;
  } catch {
    order = (a, b) => a.localeCompare(b);
  }
  return [...voices].sort((a, b) => korean(a) - korean(b) || order(a.name, b.name));
}

/** The web view's speech voices, Korean ones first; empty without speech synthesis. */
export function listSystemVoices(): SpeechSynthesisVoice[] {
  const synth = speechSynthesisOf();
  return synth ? sortVoices(synth.getVoices()) : [];
}

/** Calls `listener` whenever the web view's voice list changes; answers the unsubscribe function. */
export function onSystemVoicesChanged(listener: () => void): () => void {
  const synth = speechSynthesisOf();
  if (!synth?.addEventListener) return () => {};
  synth.addEventListener('voiceschanged', listener);
  return () => synth.removeEventListener('voiceschanged', listener);
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;
const textOrNull = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);

/** The per-language voice rows of the settings, skipping malformed ones. */
export function langVoiceRows(settings: UiSettings): LangVoiceRow[] {
  const rows = Array.isArray(settings.audio.langVoices) ? settings.audio.langVoices : [];
  return rows.filter(isRecord).filter((r) => typeof r.lang === 'string').map((r) => ({
    lang: r.lang as string,
    neural: textOrNull(r.neural),
    sid: Number.isInteger(r.sid) ? (r.sid as number) : 0,
    system: textOrNull(r.system),
  }));
}

const tagStarts = (voice: SpeechSynthesisVoice, code: string) => voice.lang.toLowerCase().startsWith(code.toLowerCase());

/** The system voice for a language; a preferred voice URI that names an available voice wins. */
export function chooseSystemVoice(
  lang: string | null,
  settings: UiSettings = uiSettings(),
  preferredUri: string | null = null,
): SpeechSynthesisVoice | null {
  const voices = listSystemVoices();
  const byUri = (uri: string | null | undefined) => (uri ? voices.find((v) => v.voiceURI === uri) : undefined);
  const preferred = byUri(preferredUri);
  if (preferred) return preferred;
  const chosen = byUri(settings.tts.voice);
  if (lang && settings.audio.autoLang) {
    const row = langVoiceRows(settings).find((r) => r.lang === lang);
    const forLang =
      byUri(row?.system) ?? (chosen && tagStarts(chosen, lang) ? chosen : undefined) ?? voices.find((v) => tagStarts(v, lang));
    if (forLang) return forLang;
  }
  return chosen ?? voices.find((v) => tagStarts(v, 'ko')) ?? voices.find((v) => v.default) ?? voices[0] ?? null;
}

export interface NeuralChoice {
  voice: string;
  sid: number;
}

/** The installed offline voice (and speaker) for a language, by the last voice status; null when none fits. */
export function chooseNeuralVoice(lang: string, settings: UiSettings = uiSettings()): NeuralChoice | null {
  const installed = (lastSpeechStatus()?.voices ?? []).filter((v) => v.installed);
  if (installed.length === 0) return null;
  const fits = (id: string | null) => id !== null && installed.some((v) => v.id === id && v.langs.includes(lang));
  if (settings.audio.autoLang) {
    const row = langVoiceRows(settings).find((r) => r.lang === lang);
    if (row && fits(row.neural)) return { voice: row.neural!, sid: row.sid };
  }
  if (fits(settings.audio.neuralVoice)) return { voice: settings.audio.neuralVoice, sid: settings.audio.neuralSid };
  const first = installed.find((v) => v.langs.includes(lang));
  return first ? { voice: first.id, sid: 0 } : null;
}

function cloudVoiceChoices(settings: UiSettings): CloudVoiceChoice[] {
  const list = Array.isArray(settings.audio.cloud.voices) ? settings.audio.cloud.voices : [];
  return list.filter(isRecord).filter((e): e is Record<string, unknown> & CloudVoiceChoice =>
    typeof e.lang === 'string' && typeof e.voice === 'string');
}

/** Services whose voices speak every language, so the Korean voice serves where none is chosen. */
const MULTILINGUAL_SERVICES = ['openai', 'elevenlabs'];

/** The cloud voice of the current service for a language: the user's choice, else the service's suggestion. */
export function cloud_voice_for_lang(code: string, settings: UiSettings = uiSettings()): string | null {
  const provider = settings.audio.cloud.provider;
  const choices = cloudVoiceChoices(settings);
  const own = (c: string) => choices.find((e) => e.lang === `${provider}:${c}` && e.voice !== '')?.voice;
  const suggested = (c: string) => {
    const row = cloudProviderTable()?.find((p) => p.id === provider);
    const voice = row?.suggested.find(([l]) => l === c)?.[1];
    return voice ? voice : undefined;
  };
  const voice = own(code) ?? suggested(code) ?? (MULTILINGUAL_SERVICES.includes(provider) ? own('ko') ?? suggested('ko') : undefined);
  return voice ?? null;
}

/** A voice id without its leading locale and a trailing "Neural" (ko-KR-SunHiNeural → SunHi). */
export const short_voice_name = (voice: string): string => voice.replace(/^[a-z]{2,3}-[A-Z]{2}-/, '').replace(/Neural$/, '');

/** The request that plays a text with a cloud voice of the current service. */
export function cloudPlaybackRequest(
  { voice, text, rate, lang }: { voice: string; text: string; rate: number; lang: string },
  settings: UiSettings = uiSettings(),
): CloudRequest {
  const { provider, region, model } = settings.audio.cloud;
  const trimmed = typeof region === 'string' ? region.trim() : '';
  return {
    kind: 'cloud',
    provider,
    voice,
    text,
    rate,
    lang,
    region: trimmed === '' ? null : trimmed,
    model: typeof model === 'string' && model !== '' ? model : null,
  };
}

/** A preview text as a voice would read it; the text unchanged when preparing fails or gives nothing. */
export async function preparePreviewText(text: string): Promise<string> {
  try {
    const plans = await speechApi.prepare([text], { dialogue: false, maxLen: 400, rules: [] });
    const first = Array.isArray(plans) && Array.isArray(plans[0]) ? plans[0] : [];
    const joined = first.map((s) => s.text).join(' ');
    return joined === '' ? text : joined;
  } catch {
    return text;
  }
}

/** What the slot needs of a read-aloud engine. */
export interface ControllableEngine {
  toggle(provider: ReadAloudProvider | null): unknown;
  nextSentence(): unknown;
  prevSentence(): unknown;
  stop(): unknown;
}

export interface ActiveController {
  engine: ControllableEngine;
  /** The open reader's read-aloud provider, or null. */
  provider: () => ReadAloudProvider | null;
  title: string;
}

let active: ActiveController | null = null;

/** Registers the open reader's engine (null when the reader closes). */
export function setActiveController(controller: ActiveController | null) {
  active = controller;
}

/** Passes a remote command to the active engine; answers whether there was one. */
export function controlActive(command: string): boolean {
  const c = active;
  if (!c) return false;
  if (command === 'toggle') void c.engine.toggle(c.provider());
  else if (command === 'next') void c.engine.nextSentence();
  else if (command === 'prev') void c.engine.prevSentence();
  else void c.engine.stop();
  return true;
}
