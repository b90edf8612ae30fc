// The sound end of read-aloud: speech requests become polished audio through the synthesis
// commands, with a small cache and a fixed number of requests in flight per kind, and the pieces
// play back to back on one audio-clock timeline with exact gaps between them. The player also
// learns how fast the local voice is here and chooses how many generation steps it may use.
import { speechApi } from './api';
import { OutputError, type PlayerLike, type ScheduleAnswer, type SpeechRequest } from './types';

const CACHE_LIMIT = 32;
const LIMITS = { neural: 1, cloud: 3 } as const;
const RESUME_WAIT_MS = 1500;
/** A fresh start leaves the audio system this long (s) to start, and never less than the minimum. */
const START_LEAD = 0.03;
const MIN_LEAD = 0.005;

/** The identity of a request in the cache. */
export function requestKey(req: SpeechRequest): string {
  const parts =
    req.kind === 'neural'
      ? ['n', req.voice, req.sid, req.speed, req.lang, req.steps, req.text]
      : ['c', req.provider, req.model, req.region, req.voice, req.rate, req.lang, req.text];
  return parts.map(String).join('|');
}

/** Where pieces go on the audio clock: each after the previous one's end and its gap. */
export class PlaybackTimeline {
  end = 0;
  chained = false;

  place(now: number, duration: number, gap: number): number {
    const planned = this.chained ? this.end + gap : now + START_LEAD;
    const at = Math.max(planned, now + MIN_LEAD);
    this.end = at + duration;
    this.chained = true;
    return at;
  }

  remaining(now: number): number {
    return this.chained ? Math.max(0, this.end - now) : 0;
  }

  reset() {
    this.end = 0;
    this.chained = false;
  }
}

const dbToAmp = (db: number) => 10 ** (db / 20);
const VOICED_RMS = dbToAmp(-45);
const TARGET_RMS = dbToAmp(-20);
const PEAK_LIMIT = dbToAmp(-1);
const MAX_GAIN = dbToAmp(12);

/**
 * The first and last voiced 10 ms frames of `mono`, and the sum and count of the voiced frames'
 * mean squares (a short last frame counts on its own).
 */
function voicedFrames(mono: Float32Array, frame: number): { first: number; last: number; energy: number; count: number } {
  let first = -1;
  let last = -1;
  let energy = 0;
  let count = 0;
  const threshold = VOICED_RMS * VOICED_RMS;
  for (let start = 0, f = 0; start < mono.length; start += frame, f++) {
    const stop = Math.min(mono.length, start + frame);
    let sum = 0;
    for (let i = start; i < stop; i++) sum += mono[i] * mono[i];
    const meanSquare = sum / (stop - start);
    if (meanSquare > threshold) {
      if (first < 0) first = f;
      last = f;
      energy += meanSquare;
      count++;
    }
  }
  return { first, last, energy, count };
}

function mix(channels: readonly Float32Array[]): Float32Array {
  if (channels.length === 1) return channels[0];
  const out = new Float32Array(channels[0].length);
  for (const ch of channels) for (let i = 0; i < out.length; i++) out[i] += ch[i];
  const scale = 1 / channels.length;
  for (let i = 0; i < out.length; i++) out[i] *= scale;
  return out;
}

/**
 * Trims the silence around a decoded piece, evens out its loudness (never raising it by more than
 * 12 dB) and fades both ends over 6 ms. Answers new channels, empty when the piece is silent.
 */
export function polishChannels(channels: readonly Float32Array[], rate: number): Float32Array[] {
  if (channels.length === 0) return [];
  const length = channels[0].length;
  const frame = Math.max(1, Math.floor(rate / 100));
  const found = voicedFrames(mix(channels), frame);
  if (found.first < 0) return channels.map(() => new Float32Array(0));

  const pad = Math.floor((rate * 25) / 1000);
  const from = Math.max(0, found.first * frame - pad);
  const to = Math.min(length, (found.last + 1) * frame + pad);
  const out = channels.map((ch) => ch.slice(from, to));

  // Every voiced frame lies inside the kept part, so its frames serve the loudness as they are.
  let peak = 0;
  for (const ch of out) {
    for (let i = 0; i < ch.length; i++) {
      const a = Math.abs(ch[i]);
      if (a > peak) peak = a;
    }
  }
  let gain = 1;
  if (peak > 0) {
    const rms = Math.sqrt(found.energy / found.count);
    gain = Math.min(TARGET_RMS / rms, PEAK_LIMIT / peak, MAX_GAIN);
  }

  const n = out[0].length;
  const fade = Math.min(Math.floor((rate * 6) / 1000), Math.floor(n / 2));
  for (const ch of out) {
    if (gain !== 1) for (let i = 0; i < n; i++) ch[i] *= gain;
    for (let i = 0; i < fade; i++) {
      const k = i / fade;
      ch[i] *= k;
      ch[n - 1 - i] *= k;
    }
  }
  return out;
}

/** `polishChannels` over an audio buffer; the result holds at least one sample. */
export function polishBuffer(ctx: BaseAudioContext, buffer: AudioBuffer): AudioBuffer {
  const channels: Float32Array[] = [];
  for (let c = 0; c < buffer.numberOfChannels; c++) channels.push(buffer.getChannelData(c));
  const polished = polishChannels(channels, buffer.sampleRate);
  const out = ctx.createBuffer(Math.max(1, channels.length), Math.max(1, polished[0]?.length ?? 0), buffer.sampleRate);
  polished.forEach((ch, c) => {
    if (ch.length > 0) out.copyToChannel(ch as Float32Array<ArrayBuffer>, c);
  });
  return out;
}

/** Synthesis may use at most this share of real time. */
const REAL_TIME_SHARE = 0.6;
const MIN_MEASURED_AUDIO_S = 0.8;
const HOLD_MS = 30_000;

/** The most steps that keep computing within its share of real time, never below the priority's floor. */
export function chooseSteps(want: number, priority: string, perStep: number | null): number {
  if (perStep === null || !(perStep > 0) || !Number.isFinite(perStep)) return want;
  const floor = Math.min(want, priority === 'smooth' ? 2 : 4);
  // The small allowance keeps a share of exactly 60 % from rounding down a step (0.6 / 0.1 < 6).
  return Math.max(floor, Math.min(want, Math.floor(REAL_TIME_SHARE / perStep + 1e-9)));
}

interface StepDecision {
  voice: string;
  want: number;
  priority: string;
  steps: number;
  since: number;
  measured: boolean;
}

/**
 * Seconds of computing per second of audio per generation step of one voice. It follows a
 * slowdown quickly and a speed-up slowly, and a changed step choice is held back for 30 s so that
 * the choice does not flap.
 */
export class SpeedModel {
  private cost: { voice: string; perStep: number | null } | null = null;
  private held: StepDecision | null = null;

  /** Feeds one finished request; the first one after a change of voice only starts the model. */
  measure(voice: string, elapsedS: number, audioS: number, steps: number) {
    if (!this.cost || this.cost.voice !== voice) {
      this.cost = { voice, perStep: null };
      return;
    }
    if (!(audioS >= MIN_MEASURED_AUDIO_S)) return;
    const x = elapsedS / audioS / Math.max(1, steps);
    if (!(x > 0) || !Number.isFinite(x)) return;
    const old = this.cost.perStep;
    this.cost.perStep = old === null ? x : old + (x - old) * (x > old ? 0.5 : 0.2);
  }

  perStep(voice: string): number | null {
    return this.cost && this.cost.voice === voice ? this.cost.perStep : null;
  }

  affordableSteps(voice: string, want: number, priority: string, now: number): number {
    const perStep = this.perStep(voice);
    const measured = perStep !== null && perStep > 0 && Number.isFinite(perStep);
    const steps = chooseSteps(want, priority, perStep);
    const h = this.held;
    const same = h !== null && h.voice === voice && h.want === want && h.priority === priority;
    if (same && h.measured && h.steps !== steps && now - h.since < HOLD_MS) return h.steps;
    if (!same || h.steps !== steps || h.measured !== measured) this.held = { voice, want, priority, steps, since: now, measured };
    return steps;
  }

  lagging(voice: string, steps: number): boolean {
    const perStep = this.perStep(voice);
    return perStep !== null && perStep > 0 && perStep * steps > REAL_TIME_SHARE;
  }
}

type Timer = ReturnType<typeof setTimeout>;

export interface SpeechPlayerOptions {
  /** Creates the audio context on first use. */
  createContext?: () => AudioContext;
  /** Milliseconds of a steady clock, for the speed model. */
  now?: () => number;
  setTimeout?: (fn: () => void, ms: number) => Timer;
  clearTimeout?: (t: Timer) => void;
}

interface Waiting {
  key: string;
  req: SpeechRequest;
  promise: Promise<AudioBuffer>;
  resolve: (b: AudioBuffer) => void;
  reject: (e: unknown) => void;
}

interface LiveSource {
  source: AudioBufferSourceNode;
  settle: () => void;
}

const isRunning = (ctx: AudioContext) => ctx.state === 'running';

export class SpeechPlayer implements PlayerLike {
  private ctx: AudioContext | null = null;
  private gain: GainNode | null = null;
  private volume = 1;
  private readonly cache = new Map<string, Promise<AudioBuffer>>();
  private pending: Waiting[] = [];
  private readonly running = { neural: 0, cloud: 0 };
  private readonly timeline = new PlaybackTimeline();
  private readonly live = new Set<LiveSource>();
  private lastEnded: Promise<void> | null = null;
  private readonly timers = new Set<Timer>();
  private gen = 0;
  private readonly speed = new SpeedModel();
  private readonly createContext: () => AudioContext;
  private readonly now: () => number;
  private readonly setTimer: (fn: () => void, ms: number) => Timer;
  private readonly clearTimer: (t: Timer) => void;

  constructor(options: SpeechPlayerOptions = {}) {
    this.createContext = options.createContext ?? (() => new AudioContext());
    this.now = options.now ?? (() => performance.now());
    // Looked up at call time, so that timers faked after construction still apply.
    this.setTimer = options.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimeout ?? ((t) => clearTimeout(t));
  }

  load(req: SpeechRequest, priority = false): Promise<AudioBuffer> {
    const key = requestKey(req);
    const cached = this.cache.get(key);
    if (cached) {
      if (priority) {
        const i = this.pending.findIndex((e) => e.key === key);
        if (i > 0) this.pending.unshift(...this.pending.splice(i, 1));
      }
      return cached;
    }
    let resolve!: (b: AudioBuffer) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<AudioBuffer>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    const entry: Waiting = { key, req, promise, resolve, reject };
    if (priority) this.pending.unshift(entry);
    else this.pending.push(entry);
    this.cache.set(key, promise);
    while (this.cache.size > CACHE_LIMIT) this.cache.delete(this.cache.keys().next().value!);
    // A failed request is asked again on the next load.
    promise.catch(() => {
      if (this.cache.get(key) === promise) this.cache.delete(key);
    });
    this.pump();
    return promise;
  }

  prefetch(list: SpeechRequest[]) {
    for (const req of list) this.load(req).catch(() => {});
  }

  isReady(req: SpeechRequest): boolean {
    const key = requestKey(req);
    return this.cache.has(key) && !this.pending.some((e) => e.key === key);
  }

  dropPending() {
    const dropped = this.pending;
    this.pending = [];
    for (const e of dropped) {
      if (this.cache.get(e.key) === e.promise) this.cache.delete(e.key);
      e.reject(new Error('dropped'));
    }
  }

  private pump() {
    for (let i = 0; i < this.pending.length; ) {
      const entry = this.pending[i];
      const kind = entry.req.kind;
      if (this.running[kind] >= LIMITS[kind]) {
        i++;
        continue;
      }
      this.pending.splice(i, 1);
      this.running[kind]++;
      void this.run(entry).finally(() => {
        this.running[kind]--;
        this.pump();
      });
    }
  }

  private async run({ req, resolve, reject }: Waiting) {
    const started = this.now();
    try {
      const bytes =
        req.kind === 'neural'
          ? await speechApi.synthesize(req)
          : await speechApi.cloudSynthesize(req);
      if (!(bytes instanceof ArrayBuffer)) throw new Error('the voice answered no audio');
      const ctx = this.context();
      const buffer =
        bytes.byteLength === 0
          ? ctx.createBuffer(1, 1, ctx.sampleRate) // nothing to say: silence, not a voice failure
          : polishBuffer(ctx, await ctx.decodeAudioData(bytes));
      if (req.kind === 'neural') this.speed.measure(req.voice, (this.now() - started) / 1000, buffer.duration, req.steps);
      resolve(buffer);
    } catch (e) {
      reject(e);
    }
  }

  private context(): AudioContext {
    if (this.ctx) return this.ctx;
    let ctx: AudioContext;
    try {
      ctx = this.createContext();
      const gain = ctx.createGain();
      gain.gain.value = this.volume;
      gain.connect(ctx.destination);
      this.gain = gain;
    } catch (e) {
      throw new OutputError(`audio context unavailable: ${e instanceof Error ? e.message : String(e)}`);
    }
    this.ctx = ctx;
    return ctx;
  }

  private async output(): Promise<AudioContext> {
    const ctx = this.context();
    if (isRunning(ctx)) return ctx;
    let timer: Timer | undefined;
    const waited = new Promise<void>((r) => {
      timer = this.setTimer(r, RESUME_WAIT_MS);
    });
    await Promise.race([ctx.resume().catch(() => {}), waited]);
    if (timer !== undefined) this.clearTimer(timer);
    if (!isRunning(ctx)) throw new OutputError(`audio context ${ctx.state}`);
    return ctx;
  }

  async schedule(buffer: AudioBuffer, gap: number, onStart?: () => void): Promise<ScheduleAnswer> {
    const gen = this.gen;
    let ctx: AudioContext;
    try {
      ctx = await this.output();
    } catch (e) {
      if (gen !== this.gen) return 'stopped';
      throw e;
    }
    if (gen !== this.gen) return 'stopped';

    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(this.gain!);
    const now = ctx.currentTime;
    const at = this.timeline.place(now, buffer.duration, Number.isFinite(gap) ? Math.max(0, gap) : 0);
    source.start(at);

    const previous = this.lastEnded;
    let settle!: () => void;
    const ended = new Promise<void>((r) => {
      settle = r;
    });
    const entry: LiveSource = { source, settle };
    source.onended = () => {
      this.live.delete(entry);
      settle();
    };
    this.lastEnded = ended;
    this.live.add(entry);

    if (onStart) {
      const timer = this.setTimer(() => {
        this.timers.delete(timer);
        if (gen === this.gen) onStart();
      }, Math.max(0, (at - now) * 1000));
      this.timers.add(timer);
    }

    if (previous) await previous;
    return gen === this.gen ? 'ready' : 'stopped';
  }

  remaining(): number {
    return this.ctx ? this.timeline.remaining(this.ctx.currentTime) : 0;
  }

  async drain(): Promise<void> {
    const last = this.lastEnded;
    if (!last) return;
    await last;
    if (this.lastEnded === last) {
      this.lastEnded = null;
      this.timeline.reset();
    }
  }

  async playOnce(req: SpeechRequest): Promise<'ended' | 'stopped'> {
    this.stop();
    const gen = this.gen;
    const buffer = await this.load(req, true);
    if (gen !== this.gen || (await this.schedule(buffer, 0)) === 'stopped') return 'stopped';
    await this.drain();
    return gen === this.gen ? 'ended' : 'stopped';
  }

  stop() {
    this.gen++;
    for (const { source, settle } of this.live) {
      source.onended = null;
      try {
        source.stop();
      } catch {
        // already ended
      }
      settle();
    }
    this.live.clear();
    for (const t of this.timers) this.clearTimer(t);
    this.timers.clear();
    this.lastEnded = null;
    this.timeline.reset();
  }

  clearCache() {
    this.dropPending();
    this.cache.clear();
  }

  destroy() {
    this.stop();
    this.clearCache();
    const ctx = this.ctx;
    this.ctx = null;
    this.gain = null;
    ctx?.close().catch(() => {});
  }

  setVolume(v: number) {
    if (!Number.isFinite(v)) return;
    this.volume = Math.min(1, Math.max(0, v));
    if (this.gain) this.gain.gain.value = this.volume;
  }

  affordableSteps(voice: string, want: number, priority: string): number {
    return this.speed.affordableSteps(voice, want, priority, this.now());
  }

  lagging(voice: string, steps: number): boolean {
    return this.speed.lagging(voice, steps);
  }

  perStep(voice: string): number | null {
    return this.speed.perStep(voice);
  }
}
