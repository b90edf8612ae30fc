// Ambient sounds: the noise loops (levels, independent channels, a seam that does not click) and
// the player's layers, fade-in, volume glide and stopping, against a fake audio context.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AmbientPlayer, noiseBuffer, noiseChannel, type NoiseKind } from './ambient';

/** A seeded uniform generator, so that every run draws the same noise. */
function seeded(seed: number) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const RATE = 48000;
const LENGTH = 6 * RATE;
const SEAM = RATE / 20;

function steps(x: Float32Array) {
  let max = 0;
  let sum = 0;
  for (let i = 0; i + 1 < x.length; i++) {
    const d = Math.abs(x[i + 1] - x[i]);
    max = Math.max(max, d);
    sum += d * d;
  }
  return { max, rms: Math.sqrt(sum / (x.length - 1)) };
}

const rms = (x: Float32Array) => Math.sqrt(x.reduce((s, v) => s + v * v, 0) / x.length);
const peak = (x: Float32Array) => x.reduce((m, v) => Math.max(m, Math.abs(v)), 0);

describe('noise loops', () => {
  // Brown and pink noise are strongly correlated from sample to sample: a wrap that jumps
  // between unrelated values is the click a loop must not have.
  it.each<[NoiseKind, number, number]>([
    ['white', 0.25, 0.5],
    ['brown', 0.05, 1.2],
    ['pink', 0.05, 1],
  ])('%s noise stays in level and wraps like any other step', (kind, minRms, maxPeak) => {
    for (const seed of [1, 2, 3, 4, 5, 6, 7, 8]) {
      const x = noiseChannel(kind, LENGTH, SEAM, seeded(seed));
      expect(x.length).toBe(LENGTH);
      expect(rms(x)).toBeGreaterThan(minRms);
      expect(peak(x)).toBeLessThanOrEqual(maxPeak);
      const { max, rms: stepRms } = steps(x);
      const wrap = Math.abs(x[0] - x[LENGTH - 1]);
      expect(wrap, `seed ${seed}`).toBeLessThanOrEqual(max);
      expect(wrap, `seed ${seed}`).toBeLessThan(5 * stepRms);
    }
  });

  it('leaves a channel shorter than the seam without a seam and never reads past it', () => {
    expect(noiseChannel('brown', 10, 2400, seeded(1)).length).toBe(10);
    expect(noiseChannel('white', 0, 2400, seeded(1)).length).toBe(0);
  });

  it('fills two independent six-second channels at the context rate', () => {
    const made: { channels: number; length: number; rate: number; data: Float32Array[] }[] = [];
    const ctx = {
      sampleRate: 22050,
      createBuffer(channels: number, length: number, rate: number) {
        const data = Array.from({ length: channels }, () => new Float32Array(length));
        made.push({ channels, length, rate, data });
        return { getChannelData: (c: number) => data[c] };
      },
    } as unknown as BaseAudioContext;
    noiseBuffer(ctx, 'pink', seeded(9));
    expect(made).toHaveLength(1);
    expect(made[0]).toMatchObject({ channels: 2, length: 6 * 22050, rate: 22050 });
    const [left, right] = made[0].data;
    expect(left.some((v, i) => v !== right[i])).toBe(true);
  });
});

// A fake of the audio graph: every node and every parameter call is recorded.
class FakeParam {
  value: number;
  calls: [string, ...number[]][] = [];
  constructor(value = 1) {
    this.value = value;
  }
  cancelScheduledValues(t: number) {
    this.calls.push(['cancel', t]);
  }
  setValueAtTime(v: number, t: number) {
    this.calls.push(['set', v, t]);
    this.value = v;
  }
  linearRampToValueAtTime(v: number, t: number) {
    this.calls.push(['linear', v, t]);
  }
  exponentialRampToValueAtTime(v: number, t: number) {
    this.calls.push(['exp', v, t]);
  }
  setTargetAtTime(v: number, t: number, c: number) {
    this.calls.push(['target', v, t, c]);
  }
}

class FakeNode {
  outputs: unknown[] = [];
  disconnected = false;
  constructor(readonly kind: string) {}
  connect(to: unknown) {
    this.outputs.push(to);
  }
  disconnect() {
    this.disconnected = true;
  }
}

class FakeSource extends FakeNode {
  onended: (() => void) | null = null;
  started = false;
  stopped = false;
  buffer: unknown = null;
  loop = false;
  frequency = new FakeParam(440);
  type = '';
  start() {
    this.started = true;
  }
  stopAt: number | null = null;
  stop(at?: number) {
    if (at === undefined) this.stopped = true;
    else this.stopAt = at;
  }
}

class FakeFilter extends FakeNode {
  type = '';
  frequency = new FakeParam(350);
  Q = new FakeParam(1);
}

class FakeGain extends FakeNode {
  gain = new FakeParam(1);
}

class FakePanner extends FakeNode {
  pan = new FakeParam(0);
}

class FakeContext {
  sampleRate = 8000;
  currentTime = 10;
  destination = new FakeNode('destination');
  nodes: FakeNode[] = [];
  resume = vi.fn(async () => {});
  close = vi.fn(async () => {});
  private add<T extends FakeNode>(n: T) {
    this.nodes.push(n);
    return n;
  }
  createGain() {
    return this.add(new FakeGain('gain'));
  }
  createBiquadFilter() {
    return this.add(new FakeFilter('filter'));
  }
  createBufferSource() {
    return this.add(new FakeSource('buffer'));
  }
  createOscillator() {
    return this.add(new FakeSource('oscillator'));
  }
  createStereoPanner() {
    return this.add(new FakePanner('panner'));
  }
  createBuffer(channels: number, length: number) {
    const data = Array.from({ length: channels }, () => new Float32Array(length));
    return { getChannelData: (c: number) => data[c] };
  }
  sources() {
    return this.nodes.filter((n): n is FakeSource => n instanceof FakeSource);
  }
  live() {
    return this.sources().filter((s) => s.started && !s.stopped);
  }
}

describe('AmbientPlayer', () => {
  let ctx: FakeContext;
  let made: number;
  let player: AmbientPlayer;

  beforeEach(() => {
    vi.useFakeTimers();
    made = 0;
    ctx = new FakeContext();
    player = new AmbientPlayer({
      createContext: () => {
        made++;
        return ctx as unknown as AudioContext;
      },
      random: seeded(3),
    });
  });
  afterEach(() => {
    player.destroy();
    vi.useRealTimers();
  });

  const master = () => ctx.nodes[0] as FakeGain;
  const loops = () => ctx.sources().filter((s) => s.loop && s.started && !s.stopped);
  const lowPasses = () =>
    ctx.nodes.filter((n): n is FakeFilter => n instanceof FakeFilter && n.type === 'lowpass' && !n.disconnected).map((f) => f.frequency.value);

  it('starts silent with nothing made', () => {
    expect(player.current).toBe('off');
    expect(made).toBe(0);
  });

  it.each([
    ['white', [9000], 0],
    ['brown', [1200], 0],
    ['rain', [7000, 500], 0],
    ['fire', [900], 1],
    ['cafe', [2600, 300], 1],
  ])('builds %s from its noise layers', (kind, filters, oscillators) => {
    player.play(kind, 0.5);
    expect(player.current).toBe(kind);
    expect(lowPasses()).toEqual(filters);
    expect(loops()).toHaveLength(filters.length);
    expect(ctx.live().filter((s) => s.kind === 'oscillator')).toHaveLength(oscillators);
    expect(master().outputs).toEqual([ctx.destination]);
  });

  it('fades a new sound in over 1.2 s to half the volume', () => {
    player.play('rain', 0.6);
    expect(master().gain.calls).toEqual([
      ['cancel', 10],
      ['set', 0, 10],
      ['linear', 0.3, 11.2],
    ]);
    expect(ctx.resume).toHaveBeenCalled();
  });

  it('changes only the level when the same sound is chosen again', () => {
    player.play('fire', 0.35);
    const before = ctx.nodes.length;
    const sources = ctx.live();
    master().gain.calls = [];
    player.play('fire', 0.8);
    expect(ctx.nodes.length).toBe(before);
    expect(ctx.live()).toEqual(sources);
    expect(master().gain.calls.at(-1)).toEqual(['target', 0.4, 10, 0.1]);
  });

  it('keeps the volume in 0..1 and for the next sound', () => {
    player.play('white', 3);
    expect(master().gain.calls.at(-1)).toEqual(['linear', 0.5, 11.2]);
    player.setVolume(-1);
    expect(master().gain.calls.at(-1)).toEqual(['target', 0, 10, 0.1]);
    player.play('brown');
    expect(master().gain.calls.at(-1)).toEqual(['linear', 0, 11.2]);
  });

  it('switching sounds replaces every layer and fades in again', () => {
    player.play('cafe', 0.5);
    const old = ctx.live();
    player.play('brown', 0.5);
    expect(old.every((s) => s.stopped)).toBe(true);
    expect(lowPasses()).toEqual([1200]);
    expect(master().gain.calls.filter((c) => c[0] === 'linear')).toHaveLength(2);
    expect(made).toBe(1);
  });

  it('sprinkles rain drops as short panned bursts that remove themselves', () => {
    player.play('rain', 0.5);
    const steady = ctx.nodes.length;
    vi.advanceTimersByTime(30);
    const drop = ctx.sources().at(-1)!;
    expect(drop.loop).toBe(false);
    expect(drop.started).toBe(true);
    const pan = ctx.nodes.at(-1) as FakePanner;
    expect(Math.abs(pan.pan.value)).toBeLessThanOrEqual(0.8);
    drop.onended?.();
    expect(ctx.nodes.slice(steady).every((n) => n.disconnected)).toBe(true);
    vi.advanceTimersByTime(2000);
    expect(ctx.sources().filter((s) => !s.loop).length).toBeGreaterThan(10);
  });

  it('rings café clinks with an exponential envelope and stops them after 0.9 s', () => {
    player.play('cafe', 0.5);
    vi.advanceTimersByTime(1800);
    const clink = ctx.sources().at(-1)!;
    expect(clink.kind).toBe('oscillator');
    expect(clink.frequency.value).toBeGreaterThanOrEqual(2200);
    expect(clink.frequency.value).toBeLessThanOrEqual(4800);
    const env = ctx.nodes.at(-2) as FakeGain;
    expect(env.gain.calls[0]).toEqual(['set', 0.0001, 10]);
    const [rise, fall] = env.gain.calls.slice(1);
    expect(rise[0]).toBe('exp');
    expect(rise[1]).toBeGreaterThanOrEqual(0.05);
    expect(rise[2]).toBeCloseTo(10.005);
    expect(fall.slice(0, 2)).toEqual(['exp', 0.0001]);
    expect(fall[2]).toBeGreaterThanOrEqual(10.35);
    expect(fall[2]).toBeLessThanOrEqual(10.75);
    expect(clink.stopAt).toBeCloseTo(10.9);
  });

  it('"off" and stop silence every layer and timer at once', () => {
    for (const end of [() => player.play('off'), () => player.stop()]) {
      player.play('fire', 0.5);
      end();
      expect(player.current).toBe('off');
      expect(ctx.live()).toEqual([]);
      expect(vi.getTimerCount()).toBe(0);
      const count = ctx.nodes.length;
      vi.advanceTimersByTime(5000);
      expect(ctx.nodes.length).toBe(count);
    }
  });

  it('destroy closes the context; the next sound makes a new one', () => {
    player.play('white', 0.5);
    player.destroy();
    expect(ctx.close).toHaveBeenCalled();
    expect(player.current).toBe('off');
    player.play('white', 0.5);
    expect(made).toBe(2);
  });

  it('stays silent without an audio output and with an unknown kind', () => {
    const mute = new AmbientPlayer({ createContext: () => { throw new Error('no audio'); } });
    expect(() => mute.play('rain', 0.5)).not.toThrow();
    player.play('thunder', 0.5);
    expect(player.current).toBe('off');
    expect(made).toBe(0);
  });
});
