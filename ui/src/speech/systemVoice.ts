// One piece spoken by the web view's own (system) voices, for the "system" engine kind and as the
// stand-in when a neural or cloud voice has nothing to offer.
import type { UiSettings } from '../stores/settings';
import type { Clock, Timer } from './engineParts';
import type { Piece } from './types';
import { chooseSystemVoice } from './voices';

/**
 * How an utterance ended: spoken to its end, cut off (by us or the system), failed in the audio
 * output, failed otherwise, or never spoken since the web view has no voice at all or none for
 * the piece's language.
 */
export type UtteranceEnd = 'end' | 'interrupted' | 'output' | 'error' | 'no-voices' | 'no-lang-voice';

/** The synthesiser's errors that are the audio output's, not the voice's. */
const OUTPUT_ERRORS = new Set(['audio-busy', 'audio-hardware']);
const NO_VOICE_ERRORS = new Set(['language-unavailable', 'voice-unavailable']);

/** Whether a voice can read text of `lang`: its own language, or any voice of a Latin script for English. */
export function voiceReads(voice: { lang: string }, lang: string): boolean {
  const tag = voice.lang.toLowerCase();
  if (tag.startsWith(lang)) return true;
  return lang === 'en' && !/^(ko|ja|zh)/.test(tag);
}

const WATCHDOG_MS = 10_000;

export class SystemVoice {
  private current: { u: SpeechSynthesisUtterance; finish: (end: UtteranceEnd) => void } | null = null;
  private watchdog: Timer | null = null;

  constructor(
    private synth: SpeechSynthesis | null,
    private Utterance: typeof SpeechSynthesisUtterance | null,
    private clock: Clock,
    /** Whether playback is on; the watchdog leaves a paused synthesiser alone. */
    private playing: () => boolean,
  ) {}

  get available() {
    return this.synth !== null && this.Utterance !== null;
  }

  /** Speaks the piece; `onStart` runs when it becomes audible. */
  speak(piece: Piece, s: UiSettings, onStart: () => void): Promise<UtteranceEnd> {
    const synth = this.synth;
    const Utter = this.Utterance;
    if (!synth || !Utter) return Promise.resolve('error');
    const voices = synth.getVoices();
    if (voices.length === 0) return Promise.resolve('no-voices');
    const dialogue = piece.dialogue && s.audio.dialogue.enabled;
    const voice = chooseSystemVoice(piece.lang, s, dialogue ? s.audio.dialogue.systemVoice : null);
    // A voice of another script would only spell out or garble the text.
    if (piece.lang && !voices.some((v) => voiceReads(v, piece.lang))) return Promise.resolve('no-lang-voice');
    const u = new Utter(piece.text);
    if (voice) {
      u.voice = voice;
      u.lang = voice.lang;
    }
    u.rate = s.tts.rate;
    u.pitch = dialogue ? Math.min(2, s.tts.pitch * s.audio.dialogue.pitch) : s.tts.pitch;
    u.volume = s.tts.volume;
    return new Promise<UtteranceEnd>((resolve) => {
      let settled = false;
      const finish = (end: UtteranceEnd) => {
        if (settled) return;
        settled = true;
        if (this.current?.u === u) this.current = null;
        this.stopWatchdog();
        resolve(end);
      };
      u.onstart = onStart;
      u.onend = () => finish('end');
      u.onerror = (ev) => {
        const code = ev.error as string;
        if (code === 'interrupted' || code === 'canceled') finish('interrupted');
        else if (OUTPUT_ERRORS.has(code)) finish('output');
        else if (NO_VOICE_ERRORS.has(code)) finish(synth.getVoices().length === 0 ? 'no-voices' : 'no-lang-voice');
        else finish(synth.getVoices().length === 0 ? 'no-voices' : 'error');
      };
      this.current = { u, finish };
      synth.speak(u);
      if (voice && !voice.localService) this.armWatchdog(synth);
    });
  }

  /** Silences the synthesiser; the utterance being spoken ends as interrupted. */
  cancel() {
    this.synth?.cancel();
    this.stopWatchdog();
    const c = this.current;
    this.current = null;
    if (c) {
      c.u.onstart = c.u.onend = c.u.onerror = null;
      c.finish('interrupted');
    }
  }

  /** Online voices stall on long texts unless they are nudged now and then. */
  private armWatchdog(synth: SpeechSynthesis) {
    this.stopWatchdog();
    this.watchdog = this.clock.setInterval(() => {
      if (synth.speaking && !synth.paused && this.playing()) {
        synth.pause();
        synth.resume();
      }
    }, WATCHDOG_MS);
  }

  private stopWatchdog() {
    if (this.watchdog !== null) this.clock.clearInterval(this.watchdog);
    this.watchdog = null;
  }
}
