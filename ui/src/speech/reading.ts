// The reading loop of the read-aloud engine: plans each sentence, speaks its pieces with the
// engine kind in use (falling back to the web view's voices when a neural or cloud voice fails),
// keeps the sentence marked on the page, pauses between pieces, sentences and paragraphs, and
// moves on to the next chapter by itself. Every user action bumps `token`; each asynchronous step
// checks the token it started with and gives up silently when it is no longer current.
import { uiSettings } from '../stores/settings';
import { boundaryPause, MediaControls, ReadingSpeed, Sweep, type Clock } from './engineParts';
import { clamp, countSpoken, splitFirstPiece, SpeechPlans, TRANSLATION_AHEAD } from './plans';
import { SpeechPlayer } from './player';
import {
  isOutputError,
  type EngineKind,
  type Piece,
  type PlayerLike,
  type ReadAloudProvider,
  type Sentence,
  type SpeechLang,
  type SpeechRequest,
} from './types';
import { SystemVoice } from './systemVoice';

export type ReadAloudStatus = 'idle' | 'loading' | 'playing' | 'paused';
export type SleepSetting = 0 | number | 'chapter';

export interface ReadAloudState {
  status: ReadAloudStatus;
  index: number;
  total: number;
  sleep: SleepSetting;
  sleepEndsAt: number | null;
  /**
   * null, "unsupported", "audio-device", "no-voices", "no-lang-voice:<lang>", "system-voice" (the
   * system voice failed), "neural:<message>", "cloud:<message>" or another failure's text.
   */
  error: string | null;
  backend: EngineKind;
  sentence: string;
  repeat: number;
  translating: boolean;
  /** The language of the piece last read, null before the first. */
  lang: SpeechLang | null;
}

export interface ReadAloudEngineOptions {
  player?: PlayerLike;
  /** The web view's speech synthesiser; null when it has none. */
  synth?: SpeechSynthesis | null;
  Utterance?: typeof SpeechSynthesisUtterance | null;
  clock?: Partial<Clock>;
  mediaSession?: MediaSession | null;
}

const SENTENCE_PAUSE_CHAPTER = 650;
const REPEAT_GAP_MIN = 400;
const LOADING_BELOW_S = 0.05;
const PRESETS: Record<string, number> = { short: 0.6, normal: 1, long: 1.5 };
const KINDS: readonly EngineKind[] = ['system', 'neural', 'cloud'];

export const message = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
export const busy = (s: ReadAloudStatus) => s === 'playing' || s === 'loading';

type Audible = (durationS: number) => void;

function defaultSynth(): SpeechSynthesis | null {
  return typeof window !== 'undefined' && 'speechSynthesis' in window ? window.speechSynthesis : null;
}

function defaultClock(): Clock {
  // Looked up at call time, so that timers faked after construction still apply.
  return {
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (t) => clearInterval(t),
  };
}

/** The engine's state and its reading loop; `ReadAloudEngine` adds the operations the reader calls. */
export class ReadAloudCore {
  protected st: ReadAloudState = {
    status: 'idle',
    index: 0,
    total: 0,
    sleep: 0,
    sleepEndsAt: null,
    error: null,
    backend: 'system',
    sentence: '',
    repeat: 0,
    translating: false,
    lang: null,
  };
  protected listeners = new Set<(s: ReadAloudState) => void>();
  protected provider: ReadAloudProvider | null = null;
  protected queue: Sentence[] = [];
  protected token = 0;
  protected at = 0;
  protected nextGap = 0;
  protected engineFails = 0;
  protected engineDown = false;
  protected hardFails = 0;
  protected advancing = false;
  protected destroyed = false;
  protected lastKind: EngineKind | null = null;
  protected systemEnd = 0;
  protected playT0: number | null = null;
  protected firstAudio: number | null = null;

  protected readonly player: PlayerLike;
  protected readonly synth: SpeechSynthesis | null;
  protected readonly voice: SystemVoice;
  protected readonly clock: Clock;
  protected readonly plans: SpeechPlans;
  protected readonly speed: ReadingSpeed;
  protected readonly sweep: Sweep;
  protected readonly media: MediaControls;

  constructor(options: ReadAloudEngineOptions = {}) {
    this.player = options.player ?? new SpeechPlayer();
    this.synth = 'synth' in options ? options.synth ?? null : defaultSynth();
    const Utterance =
      'Utterance' in options ? options.Utterance ?? null : typeof SpeechSynthesisUtterance === 'function' ? SpeechSynthesisUtterance : null;
    this.clock = { ...defaultClock(), ...options.clock };
    const mediaSession =
      'mediaSession' in options ? options.mediaSession ?? null : typeof navigator !== 'undefined' ? navigator.mediaSession ?? null : null;
    this.media = new MediaControls(mediaSession);
    this.voice = new SystemVoice(this.synth, Utterance, this.clock, () => this.st.status === 'playing');
    this.speed = new ReadingSpeed();
    this.sweep = new Sweep(this.clock, () => this.token, () => this.progressTarget());
    this.plans = new SpeechPlans({
      queue: () => this.queue,
      token: () => this.token,
      kind: () => this.kind(),
      player: this.player,
      now: () => this.clock.now(),
    });
  }

  // ---- state ----

  get state(): ReadAloudState {
    return this.st;
  }

  /** Milliseconds from the last user start to its first audible piece. */
  get firstAudioMs(): number | null {
    return this.firstAudio;
  }

  subscribe(listener: (s: ReadAloudState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  protected set(patch: Partial<ReadAloudState>) {
    this.st = { ...this.st, ...patch };
    this.notify();
  }

  protected notify() {
    this.media.playbackState(this.st.status);
    for (const l of [...this.listeners]) l(this.st);
  }

  /** The engine kind in use: the web view's voices once the chosen kind has failed too often. */
  protected kind(): EngineKind {
    if (this.engineDown) return 'system';
    const b = uiSettings().audio.backend as EngineKind;
    return KINDS.includes(b) ? b : 'system';
  }

  protected scaled(ms: number) {
    const s = uiSettings();
    return (ms * (PRESETS[s.audio.pauses] ?? 1)) / clamp(s.tts.rate, 0.5, 3);
  }

  protected wait(ms: number) {
    return new Promise<void>((r) => this.clock.setTimeout(r, ms));
  }

  /** Runs a continuation nobody awaits; an internal fault ends playback with its text. */
  protected launch(work: Promise<unknown>) {
    work.catch((e) => {
      console.error('[read-aloud]', e);
      this.stop();
      this.set({ error: message(e) });
    });
  }

  protected progressTarget() {
    return this.provider?.progress && uiSettings().tts.mark === 'sweep' ? this.provider : null;
  }

  stop() {
    this.token++;
    this.cancelOutput();
    this.provider?.clear();
    this.queue = [];
    this.at = 0;
    this.set({ status: 'idle', index: 0, total: 0, sentence: '', repeat: 0, translating: false });
  }

  // ---- sentences ----

  protected failWith(e: unknown) {
    this.stop();
    this.set({ error: message(e) });
  }

  protected adoptPaused(list: Sentence[] | null) {
    if (this.st.status !== 'paused') return;
    if (!list || list.length === 0) return this.stop();
    this.queue = list;
    this.at = 0;
    this.set({ index: 0, total: list.length, sentence: list[0].text });
  }

  protected cancelOutput() {
    this.sweep.stop();
    this.voice.cancel();
    this.player.stop();
    this.player.dropPending();
    this.speed.cancel();
  }

  protected announce(i: number, t: number) {
    const s = this.queue[i];
    if (t !== this.token || !s) return;
    this.set({ status: 'playing', index: i, total: this.queue.length, sentence: s.text, repeat: 0, translating: false });
    this.provider?.show(s);
  }

  protected async speakAt(i: number, continuing = false) {
    if (!this.provider || !this.queue[i]) return;
    if (!continuing) {
      this.token++;
      this.cancelOutput();
      this.nextGap = 0;
      this.playT0 = this.clock.now();
    }
    const t = this.token;
    this.at = i;
    if (!continuing) this.announce(i, t);
    await this.runSentence(i, t, continuing);
  }

  protected async runSentence(i: number, t: number, continuing: boolean) {
    let pieces = await this.plans.uttersFor(i);
    if (t !== this.token) return;
    const learning = uiSettings().audio.learning;
    const only = learning.translate && learning.only;
    let read: 'read' | 'none' | 'stopped' = 'none';
    if (only) read = await this.speakTranslation(i, t, continuing);
    if (read === 'stopped') return;
    if (read === 'none') {
      const kind = this.kind();
      if (this.playT0 !== null && kind !== 'system' && pieces.length > 0) {
        const first = this.plans.speechRequest(pieces[0]);
        if (first && !this.player.isReady(first)) pieces = splitFirstPiece(pieces);
      }
      if (kind !== 'system') this.preload(this.plans.requestsOf(pieces));
      this.plans.prefetchFrom(i + 1);
      if (!(await this.speakPieces(i, t, pieces, continuing, false))) return;
      if (learning.translate && !only && !(await this.readTranslation(i, t))) return;
    }
    const gapMs = uiSettings().audio.learning.gapMs;
    if (gapMs > 0) this.nextGap += gapMs;
    if (t === this.token) await this.sentenceDone(i, t);
  }

  /** Puts the pieces at the front of the player's queue, the first one first. */
  protected preload(reqs: SpeechRequest[]) {
    if (reqs.length === 0) return;
    const load = (r: SpeechRequest) => void this.player.load(r, true).catch(() => {});
    load(reqs[0]);
    for (let k = reqs.length - 1; k >= 1; k--) load(reqs[k]);
    // Back to the front when it was still waiting behind another request.
    load(reqs[0]);
  }

  /** Speaks a sentence's pieces (or those of its translation) with its repetitions; false when stopped. */
  protected async speakPieces(i: number, t: number, pieces: Piece[], continuing: boolean, translating: boolean) {
    const sentence = this.queue[i];
    const w = boundaryPause(sentence?.range ?? null, this.queue[i + 1]?.range ?? null);
    const { repeat, gapMs } = uiSettings().audio.learning;
    const repeats = Math.round(clamp(repeat, 1, 5));
    const weights = pieces.map((p) => Math.max(1, countSpoken(p.text)));
    const total = weights.reduce((a, b) => a + b, 0);
    let announced = !continuing;
    for (let r = 0; r < repeats; r++) {
      let before = 0;
      for (let k = 0; k < pieces.length; k++) {
        const p = pieces[k];
        const from = before / total;
        const ok = await this.speakPiece(p, t, (d) => {
          if (!announced) {
            announced = true;
            this.announce(i, t);
          }
          const patch: Partial<ReadAloudState> = {};
          if (repeats > 1 && k === 0) patch.repeat = r + 1;
          if (translating && k === 0) patch.translating = true;
          if (Object.keys(patch).length > 0) this.set(patch);
          if (sentence) this.sweep.start(sentence, from, weights[k] / total, d, t);
        });
        if (!ok) return false;
        before += weights[k];
        const last = k === pieces.length - 1;
        this.nextGap = this.scaled(last ? Math.max(p.pauseMs, w) : p.pauseMs);
        if (last && r < repeats - 1) this.nextGap = Math.max(this.nextGap, REPEAT_GAP_MIN, gapMs);
      }
    }
    return true;
  }

  /** "both" learning mode: the sentence's translation after the sentence. */
  protected async readTranslation(i: number, t: number) {
    const sentence = this.queue[i];
    if (sentence) this.sweep.complete(sentence);
    const target = uiSettings().audio.learning.target;
    void this.plans.translateAt(i + TRANSLATION_AHEAD, target);
    const text = await this.plans.translationOf(i, target);
    if (t !== this.token) return false;
    if (!text) return true;
    const pieces = await this.plans.prepareTexts([text])[0];
    if (t !== this.token) return false;
    let first = true;
    for (const p of pieces) {
      const ok = await this.speakPiece(p, t, () => {
        if (first) this.set({ translating: true });
        first = false;
      });
      if (!ok) return false;
      this.nextGap = this.scaled(p.pauseMs);
    }
    return true;
  }

  /** "only" learning mode: the translation instead of the sentence; "none" when there is none to read. */
  protected async speakTranslation(i: number, t: number, continuing: boolean): Promise<'read' | 'none' | 'stopped'> {
    const target = uiSettings().audio.learning.target;
    const translation = this.plans.translationOf(i, target);
    void this.plans.translateAt(i + TRANSLATION_AHEAD, target);
    const text = await translation;
    if (t !== this.token) return 'stopped';
    if (!text) return 'none';
    const pieces = await this.plans.prepareTexts([text])[0];
    if (t !== this.token) return 'stopped';
    if (pieces.length === 0) return 'none';
    if (this.kind() !== 'system') this.preload(this.plans.requestsOf(pieces));
    this.plans.prefetchTranslated(i + 1, target);
    return (await this.speakPieces(i, t, pieces, continuing, true)) ? 'read' : 'stopped';
  }

  protected async sentenceDone(i: number, t: number) {
    // Continuations are launched, not awaited, so that a long chapter does not grow one chain
    // of pending promises.
    if (i + 1 < this.queue.length) return this.launch(this.speakAt(i + 1, true));
    if (this.st.sleep === 'chapter') {
      await this.player.drain();
      if (t !== this.token) return;
      this.stop();
      this.set({ sleep: 0, sleepEndsAt: null });
      return;
    }
    if (this.player.remaining() < LOADING_BELOW_S) this.set({ status: 'loading' });
    const provider = this.provider;
    if (!provider) return;
    this.advancing = true;
    let next: Sentence[] | null;
    try {
      do next = await provider.advance();
      while (next !== null && next.length === 0);
    } catch (e) {
      if (t === this.token) this.failWith(e);
      return;
    } finally {
      this.advancing = false;
    }
    if (this.provider !== provider || this.destroyed) return;
    if (t !== this.token) return this.adoptPaused(next);
    if (next === null) {
      await this.player.drain();
      if (t === this.token) this.stop();
      return;
    }
    this.queue = next;
    this.set({ index: 0, total: next.length });
    this.nextGap = Math.max(this.nextGap, this.scaled(SENTENCE_PAUSE_CHAPTER));
    this.launch(this.speakAt(0, true));
  }

  // ---- pieces ----

  protected async speakPiece(piece: Piece, t: number, onAudible: Audible): Promise<boolean> {
    if (t !== this.token) return false;
    const gap = { ms: this.nextGap };
    this.nextGap = 0;
    const kind = this.kind();
    if (this.st.lang !== piece.lang) this.set({ lang: piece.lang });
    const req = this.plans.speechRequest(piece);
    if (req) {
      const answer = await this.playTimeline(req, piece, gap, t, onAudible);
      if (answer !== 'fallback') return answer;
    } else if (kind !== 'system' && this.st.backend !== 'system') {
      this.set({ backend: 'system' });
    }
    return this.speakSystem(piece, gap.ms, t, onAudible);
  }

  protected async playTimeline(
    q: SpeechRequest,
    piece: Piece,
    gap: { ms: number },
    t: number,
    onAudible: Audible,
  ): Promise<boolean | 'fallback'> {
    if (!this.player.isReady(q) && this.player.remaining() < LOADING_BELOW_S) this.set({ status: 'loading' });
    let buffer: AudioBuffer;
    try {
      buffer = await this.player.load(q, true);
    } catch (e) {
      if (t !== this.token) return false;
      if (isOutputError(e)) return this.deviceFailure(t) ? false : 'fallback';
      this.engineFails++;
      if (this.engineFails >= 3) this.engineDown = true;
      this.set({ error: `${q.kind}:${message(e)}` });
      return 'fallback';
    }
    if (t !== this.token) return false;
    if (this.lastKind === 'system' && gap.ms > 0) {
      const rest = gap.ms - (this.clock.now() - this.systemEnd);
      if (rest > 0) {
        await this.wait(rest);
        if (t !== this.token) return false;
      }
      gap.ms = 0;
    }
    this.player.setVolume(uiSettings().tts.volume);
    try {
      const answer = await this.player.schedule(buffer, gap.ms / 1000, () => {
        if (t !== this.token) return;
        this.markAudible(q.kind);
        this.speed.sample(piece.text, buffer.duration);
        onAudible(buffer.duration);
      });
      return answer === 'ready' && t === this.token;
    } catch {
      if (t !== this.token || this.deviceFailure(t)) return false;
      return 'fallback';
    }
  }

  protected async speakSystem(piece: Piece, gap: number, t: number, onAudible: Audible): Promise<boolean> {
    if (!this.voice.available) {
      const error = this.st.error ?? 'unsupported';
      this.stop();
      this.set({ error });
      return false;
    }
    let wait = gap * 0.5 - (this.clock.now() - this.systemEnd);
    if (this.player.remaining() > 0) {
      await this.player.drain();
      if (t !== this.token) return false;
      wait = gap;
    }
    if (wait > 0) {
      await this.wait(wait);
      if (t !== this.token) return false;
    }
    const s = uiSettings();
    const end = await this.voice.speak(piece, s, () => {
      this.hardFails = 0;
      if (t !== this.token) return;
      this.markAudible('system');
      this.speed.begin(piece.text, this.clock.now());
      const cpm = this.speed.cpm() * Math.max(0.5, s.tts.rate);
      onAudible((countSpoken(piece.text) / Math.max(60, cpm)) * 60);
    });
    if (end === 'interrupted') return false;
    this.systemEnd = this.clock.now();
    if (end === 'no-voices' || end === 'no-lang-voice') {
      if (t !== this.token) return false;
      // The failure of the chosen voice, when there is one, is what the user can act on.
      const kept = this.st.error?.startsWith('cloud:') || this.st.error?.startsWith('neural:') ? this.st.error : null;
      this.stop();
      this.set({ error: kept ?? (end === 'no-voices' ? 'no-voices' : `no-lang-voice:${piece.lang}`) });
      return false;
    }
    if (end === 'output' || end === 'error') return !this.deviceFailure(t, end === 'output') && t === this.token;
    if (t === this.token) this.speed.end(this.clock.now());
    return t === this.token;
  }

  protected markAudible(kind: EngineKind) {
    this.hardFails = 0;
    if (kind !== 'system') this.engineFails = 0;
    this.lastKind = kind;
    if (this.playT0 !== null) {
      this.firstAudio = this.clock.now() - this.playT0;
      this.playT0 = null;
    }
    // A neural or cloud failure stays visible while the web view's voices stand in.
    const error = kind === 'system' && this.st.error !== 'audio-device' ? this.st.error : null;
    if (this.st.status !== 'playing' || this.st.backend !== kind || this.st.error !== error) {
      this.set({ status: 'playing', backend: kind, error });
    }
  }

  /**
   * The audio output (or, `output` false, the system voice) failed; the second failure in a row
   * ends playback, blaming the output only when it was the output. True when it ended.
   */
  protected deviceFailure(t: number, output = true): boolean {
    this.hardFails++;
    if (this.hardFails < 2 || t !== this.token) return false;
    this.hardFails = 0;
    const kept = this.st.error?.startsWith('cloud:') || this.st.error?.startsWith('neural:') ? this.st.error : null;
    this.stop();
    this.set({ error: output ? 'audio-device' : kept ?? 'system-voice' });
    return true;
  }
}
