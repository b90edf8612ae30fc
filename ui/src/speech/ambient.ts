// Background sounds under the reading: rain, a café, a campfire, white and brown noise, all made
// on the fly from random noise, filters and small random events, so no sound file is shipped.
// One player serves the whole interface.

export type AmbientKind = 'off' | 'rain' | 'cafe' | 'fire' | 'white' | 'brown';
export type NoiseKind = 'white' | 'brown' | 'pink';

export const AMBIENT_KINDS: readonly AmbientKind[] = ['off', 'rain', 'cafe', 'fire', 'white', 'brown'];

const NOISE_SECONDS = 6;
const SEAM_SECONDS = 0.05;
const FADE_IN_SECONDS = 1.2;
const GLIDE_SECONDS = 0.1;
/** The master level at full volume. */
const LEVEL = 0.5;
export const DEFAULT_AMBIENT_VOLUME = 0.35;

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

/** One noise generator: the next sample from a uniform value in -1..1. */
function noiseSource(kind: NoiseKind): (w: number) => number {
  if (kind === 'white') return (w) => w * 0.5;
  if (kind === 'brown') {
    let c = 0;
    return (w) => {
      c = (c + 0.02 * w) / 1.02;
      return c * 3.2;
    };
  }
  let b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  return (w) => {
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.969 * b2 + w * 0.153852;
    b3 = 0.8665 * b3 + w * 0.3104856;
    b4 = 0.55 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.016898;
    const sample = (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362) * 0.11;
    b6 = w * 0.115926;
    return sample;
  };
}

/**
 * `length` samples of one noise channel that loop without a click. The generator runs for a
 * seam's worth of samples before the channel starts; the channel's last seam fades linearly into
 * those samples, so its final sample leads into its first as the generator itself would have.
 * (Fading into the channel's own first samples would leave a jump at the wrap for the correlated
 * brown and pink noise.)
 */
export function noiseChannel(kind: NoiseKind, length: number, seam: number, random: () => number = Math.random): Float32Array {
  const next = noiseSource(kind);
  const n = Math.max(0, Math.min(seam, length));
  const lead = new Float32Array(n);
  for (let i = 0; i < n; i++) lead[i] = next(random() * 2 - 1);
  const out = new Float32Array(length);
  for (let i = 0; i < length; i++) out[i] = next(random() * 2 - 1);
  const from = length - n;
  for (let k = 0; k < n; k++) out[from + k] = out[from + k] * (1 - k / n) + lead[k] * (k / n);
  return out;
}

/** A six-second stereo loop of noise; each channel is generated on its own. */
export function noiseBuffer(ctx: BaseAudioContext, kind: NoiseKind, random: () => number = Math.random): AudioBuffer {
  const rate = ctx.sampleRate;
  const length = Math.floor(NOISE_SECONDS * rate);
  const buffer = ctx.createBuffer(2, length, rate);
  const seam = Math.floor(SEAM_SECONDS * rate);
  for (let ch = 0; ch < 2; ch++) buffer.getChannelData(ch).set(noiseChannel(kind, length, seam, random));
  return buffer;
}

type Timer = ReturnType<typeof setTimeout>;

export interface AmbientPlayerOptions {
  createContext?: () => AudioContext;
  random?: () => number;
  setTimeout?: (fn: () => void, ms: number) => Timer;
  clearTimeout?: (t: Timer) => void;
}

const asKind = (kind: string): AmbientKind => ((AMBIENT_KINDS as readonly string[]).includes(kind) ? (kind as AmbientKind) : 'off');

export class AmbientPlayer {
  private ctx: AudioContext | null = null;
  private master: GainNode | null = null;
  private nodes: AudioNode[] = [];
  private sources: AudioScheduledSourceNode[] = [];
  private readonly timers = new Set<Timer>();
  private kind: AmbientKind = 'off';
  private volume = DEFAULT_AMBIENT_VOLUME;
  private readonly createContext: () => AudioContext;
  private readonly random: () => number;
  private readonly setTimer: (fn: () => void, ms: number) => Timer;
  private readonly clearTimer: (t: Timer) => void;

  constructor(options: AmbientPlayerOptions = {}) {
    this.createContext = options.createContext ?? (() => new AudioContext());
    this.random = options.random ?? Math.random;
    this.setTimer = options.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimeout ?? ((t) => clearTimeout(t));
  }

  /** The sound playing now ("off" when none). */
  get current(): AmbientKind {
    return this.kind;
  }

  play(kind: AmbientKind | string, volume: number = this.volume) {
    this.volume = clamp01(volume);
    const next = asKind(kind);
    if (next === this.kind && this.ctx) {
      this.setVolume(this.volume);
      return;
    }
    this.stopSources();
    this.kind = next;
    if (next === 'off') return;
    const out = this.output();
    if (!out) return;
    const { ctx, master } = out;
    const now = ctx.currentTime;
    master.gain.cancelScheduledValues(now);
    master.gain.setValueAtTime(0, now);
    master.gain.linearRampToValueAtTime(this.volume * LEVEL, now + FADE_IN_SECONDS);
    this.build(next, ctx, master);
  }

  setVolume(v: number) {
    this.volume = clamp01(v);
    const ctx = this.ctx;
    const master = this.master;
    if (!ctx || !master) return;
    const now = ctx.currentTime;
    // Hold wherever a fade-in has got to, then glide from there.
    master.gain.cancelScheduledValues(now);
    master.gain.setValueAtTime(master.gain.value, now);
    master.gain.setTargetAtTime(this.volume * LEVEL, now, GLIDE_SECONDS);
  }

  stop() {
    this.stopSources();
    this.kind = 'off';
  }

  destroy() {
    this.stop();
    const ctx = this.ctx;
    this.ctx = null;
    this.master = null;
    ctx?.close().catch(() => {});
  }

  private output(): { ctx: AudioContext; master: GainNode } | null {
    if (!this.ctx || !this.master) {
      try {
        const ctx = this.createContext();
        const master = ctx.createGain();
        master.connect(ctx.destination);
        this.ctx = ctx;
        this.master = master;
      } catch {
        // No audio output: the background simply stays silent.
        return null;
      }
    }
    this.ctx.resume?.().catch(() => {});
    return { ctx: this.ctx, master: this.master };
  }

  private build(kind: AmbientKind, ctx: AudioContext, target: AudioNode) {
    const r = this.random;
    if (kind === 'white') this.noiseLoop(ctx, 'white', target, 1, 9000);
    else if (kind === 'brown') this.noiseLoop(ctx, 'brown', target, 1, 1200);
    else if (kind === 'rain') {
      this.noiseLoop(ctx, 'pink', target, 0.9, 7000, 400);
      this.noiseLoop(ctx, 'brown', target, 0.35, 500);
      this.sprinkle(30, 140, () => this.burst(ctx, target, 2500 + r() * 4000, 1.2, 0.02 + r() * 0.03, 0.25 + r() * 0.3));
    } else if (kind === 'fire') {
      const bed = this.noiseLoop(ctx, 'brown', target, 0.8, 900, 60);
      this.modulate(ctx, bed, 0.18, 0.25);
      this.sprinkle(60, 420, () => {
        const count = 1 + Math.floor(r() * 3);
        for (let i = 0; i < count; i++) this.burst(ctx, target, 1800 + r() * 3500, 3, 0.004 + r() * 0.01, 0.9 + r() * 0.8);
      });
    } else if (kind === 'cafe') {
      const murmur = this.noiseLoop(ctx, 'pink', target, 0.7, 2600, 250);
      this.modulate(ctx, murmur, 0.35, 0.3);
      this.noiseLoop(ctx, 'brown', target, 0.25, 300);
      this.sprinkle(1800, 6500, () => this.clink(ctx, target));
    }
  }

  private keep<T extends AudioNode>(node: T): T {
    this.nodes.push(node);
    if ('start' in node && 'stop' in node) this.sources.push(node as unknown as AudioScheduledSourceNode);
    return node;
  }

  /** A looping noise through a high-pass and a low-pass filter into its own gain, which is answered. */
  private noiseLoop(ctx: AudioContext, kind: NoiseKind, target: AudioNode, gain: number, lowPass: number, highPass = 20): GainNode {
    const source = this.keep(ctx.createBufferSource());
    source.buffer = noiseBuffer(ctx, kind, this.random);
    source.loop = true;
    const hp = this.keep(ctx.createBiquadFilter());
    hp.type = 'highpass';
    hp.frequency.value = highPass;
    const lp = this.keep(ctx.createBiquadFilter());
    lp.type = 'lowpass';
    lp.frequency.value = lowPass;
    const g = this.keep(ctx.createGain());
    g.gain.value = gain;
    source.connect(hp);
    hp.connect(lp);
    lp.connect(g);
    g.connect(target);
    source.start();
    return g;
  }

  /** Sways a layer's level with a slow sine. */
  private modulate(ctx: AudioContext, layer: GainNode, frequency: number, depth: number) {
    const osc = this.keep(ctx.createOscillator());
    osc.type = 'sine';
    osc.frequency.value = frequency;
    const amount = this.keep(ctx.createGain());
    amount.gain.value = depth;
    osc.connect(amount);
    amount.connect(layer.gain);
    osc.start();
  }

  /** Runs `event` after `min` ms, then again and again after `min` to `max` ms. */
  private sprinkle(min: number, max: number, event: () => void) {
    const arm = (ms: number) => {
      const timer = this.setTimer(() => {
        this.timers.delete(timer);
        event();
        arm(min + this.random() * (max - min));
      }, ms);
      this.timers.add(timer);
    };
    arm(min);
  }

  /** A short decaying noise click, band-passed and placed somewhere in the stereo field. */
  private burst(ctx: AudioContext, target: AudioNode, frequency: number, q: number, seconds: number, gain: number) {
    const n = Math.max(1, Math.floor(ctx.sampleRate * seconds));
    const buffer = ctx.createBuffer(1, n, ctx.sampleRate);
    const data = buffer.getChannelData(0);
    for (let i = 0; i < n; i++) data[i] = (this.random() * 2 - 1) * (1 - i / n) ** 3;
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    const band = ctx.createBiquadFilter();
    band.type = 'bandpass';
    band.frequency.value = frequency;
    band.Q.value = q;
    const g = ctx.createGain();
    g.gain.value = gain;
    const pan = ctx.createStereoPanner();
    pan.pan.value = -0.8 + this.random() * 1.6;
    source.connect(band);
    band.connect(g);
    g.connect(pan);
    pan.connect(target);
    this.transient(source, [source, band, g, pan]);
    source.start();
  }

  /** A faint glass clink: a sine with a quick exponential attack and a longer decay. */
  private clink(ctx: AudioContext, target: AudioNode) {
    const now = ctx.currentTime;
    const osc = ctx.createOscillator();
    osc.type = 'sine';
    osc.frequency.value = 2200 + this.random() * 2600;
    const env = ctx.createGain();
    env.gain.setValueAtTime(0.0001, now);
    env.gain.exponentialRampToValueAtTime(0.05 + this.random() * 0.05, now + 0.005);
    env.gain.exponentialRampToValueAtTime(0.0001, now + 0.35 + this.random() * 0.4);
    const pan = ctx.createStereoPanner();
    pan.pan.value = -0.7 + this.random() * 1.4;
    osc.connect(env);
    env.connect(pan);
    pan.connect(target);
    this.transient(osc, [osc, env, pan]);
    osc.start(now);
    osc.stop(now + 0.9);
  }

  /** Tracks a short event's nodes until its source ends, then lets them go. */
  private transient(source: AudioScheduledSourceNode, nodes: AudioNode[]) {
    this.nodes.push(...nodes);
    this.sources.push(source);
    source.onended = () => {
      for (const node of nodes) {
        try {
          node.disconnect();
        } catch {
          // already disconnected
        }
      }
      this.nodes = this.nodes.filter((n) => !nodes.includes(n));
      this.sources = this.sources.filter((s) => s !== source);
    };
  }

  private stopSources() {
    for (const t of this.timers) this.clearTimer(t);
    this.timers.clear();
    for (const source of this.sources) {
      source.onended = null;
      try {
        source.stop();
      } catch {
        // never started or already ended
      }
    }
    for (const node of this.nodes) {
      try {
        node.disconnect();
      } catch {
        // already disconnected
      }
    }
    this.sources = [];
    this.nodes = [];
  }
}

/** The interface's one ambient player. */
export const ambientPlayer = new AmbientPlayer();
