// The audio player: timeline placement, polishing, the speed model and step choice, request keys,
// the request queue and cache, and scheduling against a fake audio context (the web view's audio
// does not exist here).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { PlaybackTimeline, SpeechPlayer, SpeedModel, chooseSteps, polishBuffer, polishChannels, requestKey } = await import('./player');
const { isOutputError } = await import('./types');
import type { CloudRequest, NeuralRequest } from './types';

const RATE = 24000;

class FakeBuffer {
  readonly data: Float32Array[];
  constructor(readonly numberOfChannels: number, readonly length: number, readonly sampleRate: number) {
    this.data = Array.from({ length: numberOfChannels }, () => new Float32Array(length));
  }
  get duration() {
    return this.length / this.sampleRate;
  }
  getChannelData(c: number) {
    return this.data[c];
  }
  copyToChannel(src: Float32Array, c: number) {
    this.data[c].set(src);
  }
}

class FakeSource {
  buffer: FakeBuffer | null = null;
  onended: (() => void) | null = null;
  startedAt: number | null = null;
  stopped = false;
  connect() {}
  start(at: number) {
    this.startedAt = at;
  }
  stop() {
    if (this.stopped) throw new Error('InvalidStateError');
    this.stopped = true;
  }
  end() {
    this.onended?.();
  }
}

class FakeContext {
  state: string = 'running';
  currentTime = 0;
  sampleRate = RATE;
  destination = {};
  sources: FakeSource[] = [];
  gain = { gain: { value: 1 }, connect() {} };
  resume = vi.fn(async () => {
    this.state = 'running';
  });
  close = vi.fn(async () => {
    this.state = 'closed';
  });
  createGain() {
    return this.gain;
  }
  createBufferSource() {
    const s = new FakeSource();
    this.sources.push(s);
    return s;
  }
  createBuffer(n: number, length: number, rate: number) {
    return new FakeBuffer(n, length, rate);
  }
  // The "audio files" of these tests are raw float samples.
  async decodeAudioData(bytes: ArrayBuffer) {
    if (bytes.byteLength % 4) throw new DOMException('Unable to decode audio data', 'EncodingError');
    const samples = new Float32Array(bytes);
    const b = new FakeBuffer(1, samples.length, RATE);
    b.data[0].set(samples);
    return b;
  }
}

/** An alternating signal of steady amplitude (its RMS is the amplitude). */
const steady = (seconds: number, amp: number, rate = RATE) =>
  Float32Array.from({ length: Math.round(seconds * rate) }, (_, i) => (i % 2 ? -amp : amp));
const wav = (seconds = 1, amp = 0.1) => steady(seconds, amp).buffer;
const db = (x: number) => 10 ** (x / 20);

const neural = (text: string, patch: Partial<NeuralRequest> = {}): NeuralRequest =>
  ({ kind: 'neural', voice: 'supertonic3', sid: 0, speed: 1, lang: null, steps: 6, text, ...patch });
const cloud = (text: string, patch: Partial<CloudRequest> = {}): CloudRequest => ({
  kind: 'cloud', provider: 'azure', voice: 'ko-KR-SunHiNeural', text, rate: 1, lang: 'ko', region: 'koreacentral', model: null, ...patch,
});

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

let ctx: FakeContext;
const makePlayer = (options: ConstructorParameters<typeof SpeechPlayer>[0] = {}) =>
  new SpeechPlayer({ createContext: () => ctx as unknown as AudioContext, ...options });

beforeEach(() => {
  ctx = new FakeContext();
  invoke.mockReset();
  invoke.mockImplementation(async () => wav());
});
afterEach(() => {
  vi.useRealTimers();
});

describe('PlaybackTimeline', () => {
  // [now, duration, gap, expected start] in order on one timeline.
  it.each([
    ['a fresh start is 30 ms ahead', [[10, 2, 0.3, 10.03]]],
    ['a chained piece follows the end by the gap, even when placed late', [[10, 2, 0.3, 10.03], [11.5, 1, 0.3, 12.33], [12.2, 1, 0.3, 13.63]]],
    ['a piece placed after its moment starts 5 ms ahead', [[10, 2, 0.3, 10.03], [12.4, 1, 0.3, 12.405]]],
    ['a gap of 0 joins the pieces', [[0, 1, 0, 0.03], [0.5, 1, 0, 1.03]]],
  ] as const)('%s', (_name, steps) => {
    const t = new PlaybackTimeline();
    for (const [now, duration, gap, at] of steps) expect(t.place(now, duration, gap)).toBeCloseTo(at, 9);
  });

  it('reports what remains and starts afresh after a reset', () => {
    const t = new PlaybackTimeline();
    expect(t.remaining(5)).toBe(0);
    t.place(5, 2, 0);
    expect(t.remaining(6)).toBeCloseTo(1.03, 9);
    expect(t.remaining(9)).toBe(0);
    t.reset();
    expect(t.remaining(5)).toBe(0);
    expect(t.place(20, 1, 0.3)).toBeCloseTo(20.03, 9);
  });
});

describe('polishing', () => {
  const middle = (ch: Float32Array) => ch[(ch.length >> 1) & ~1];

  it('turns pure silence into nothing, rebuilt as one silent sample', () => {
    const silent = [new Float32Array(RATE), new Float32Array(RATE)];
    silent[0][100] = db(-60);
    expect(polishChannels(silent, RATE).map((c) => c.length)).toEqual([0, 0]);
    const buffer = new FakeBuffer(2, RATE, RATE);
    const out = polishBuffer(ctx as unknown as BaseAudioContext, buffer as unknown as AudioBuffer) as unknown as FakeBuffer;
    expect([out.numberOfChannels, out.length, out.sampleRate]).toEqual([2, 1, RATE]);
    expect(out.data[0][0]).toBe(0);
  });

  it.each([
    // [voiced RMS dB, peak dB, gain dB]: the loudness target, the peak limit and the cap; the smallest wins.
    ['the peak limit', -40, -10, 9],
    ['the loudness target (lowering a loud piece)', -6, -6, -14],
    ['the 12 dB cap', -42, -42, 12],
  ])('gain set by %s: RMS %d dB, peak %d dB → %d dB', (_name, rmsDb, peakDb, gainDb) => {
    const ch = steady(1, db(rmsDb));
    // One spike sets the peak; alone in its frame it barely moves the energy average.
    ch[RATE >> 2] = db(peakDb);
    const [out] = polishChannels([ch], RATE);
    expect(out.length).toBe(ch.length);
    expect(middle(out) / db(rmsDb)).toBeCloseTo(db(gainDb), 3);
  });

  it('keeps 25 ms around the voiced part, fades 6 ms at both ends and treats all channels alike', () => {
    // 200 ms of silence, 500 ms of a -20 dB signal on the left only, 300 ms of silence.
    const left = new Float32Array(RATE);
    left.set(steady(0.5, 0.1), 0.2 * RATE);
    const right = new Float32Array(RATE);
    const out = polishChannels([left, right], RATE);
    const pad = 0.025 * RATE;
    expect(out.map((c) => c.length)).toEqual([0.5 * RATE + 2 * pad, 0.5 * RATE + 2 * pad]);
    // The mono mix is at half the left channel: raised to the -20 dB target, the left channel reaches 0.2.
    expect(Math.abs(out[0][pad + 1000])).toBeCloseTo(0.2, 5);
    expect(out[1].every((v) => v === 0)).toBe(true);
    const fade = 0.006 * RATE;
    const first = Array.from(out[0].subarray(pad, pad + 4)).map(Math.abs);
    expect(first.every((v) => v > 0.19)).toBe(true);
    // The signal sits inside the kept margin, so the fades only touch silence there; check them on a full piece.
    const [full] = polishChannels([steady(0.1, 0.1)], RATE);
    expect(full[0]).toBe(0);
    expect(Math.abs(full[fade / 2])).toBeCloseTo(Math.abs(full[fade + 10]) / 2, 5);
    expect(Math.abs(full[full.length - 1])).toBe(0);
    expect(Math.abs(full[full.length - 1 - fade])).toBeCloseTo(Math.abs(full[fade + 10]), 5);
  });

  it('fades at most half of a very short piece', () => {
    const [out] = polishChannels([steady(0.004, 0.1)], RATE);
    expect(out.length).toBe(96);
    expect(Math.abs(out[47])).toBeGreaterThan(0);
  });
});

describe('speed model and step choice', () => {
  it.each([
    // [wanted, priority, perStep, steps]
    [6, 'quality', null, 6],
    [6, 'quality', 0.1, 6],
    [8, 'quality', 0.1, 6],
    [8, 'quality', 0.3, 4],
    [8, 'smooth', 0.3, 2],
    [8, 'other', 0.3, 4],
    [3, 'quality', 0.6, 3],
    [1, 'smooth', 0.6, 1],
    [8, 'smooth', 0.04, 8],
  ])('wanting %d (%s) at %s s per step gives %d', (want, priority, perStep, steps) => {
    expect(chooseSteps(want, priority, perStep)).toBe(steps);
  });

  it('starts on the second piece of a voice, follows slowdowns by half and speed-ups by a fifth', () => {
    const m = new SpeedModel();
    // [voice, elapsed s, audio s, steps, perStep of "a" afterwards]
    const feed: [string, number, number, number, number | null][] = [
      ['a', 1, 1, 1, null], // a new voice: only starts the model
      ['a', 2, 2, 2, 0.5],
      ['a', 4, 2, 1, 1.25], // x = 2: halfway up
      ['a', 0.25, 1, 1, 1.05], // x = 0.25: a fifth down
      ['a', 1, 0.5, 1, 1.05], // too short to count
      ['a', 0, 2, 1, 1.05], // not positive
      ['b', 1, 1, 1, null], // another voice starts over
    ];
    for (const [voice, elapsed, audio, steps, after] of feed) {
      m.measure(voice, elapsed, audio, steps);
      const got = m.perStep('a');
      if (after === null) expect(got).toBeNull();
      else expect(got).toBeCloseTo(after, 9);
    }
    expect(m.perStep('b')).toBeNull();
  });

  it('holds a changed choice back for 30 s', () => {
    const m = new SpeedModel();
    expect(m.affordableSteps('a', 8, 'quality', 0)).toBe(8);
    m.measure('a', 1, 1, 1);
    m.measure('a', 1.4, 10, 1); // 0.14 s per step
    expect(m.affordableSteps('a', 8, 'quality', 1000)).toBe(4); // unmeasured before: no hold
    m.measure('a', 0.1, 10, 1); // a fifth of the way to 0.01: 0.114, which affords 5
    expect(m.affordableSteps('a', 8, 'quality', 5000)).toBe(4);
    expect(m.affordableSteps('a', 8, 'quality', 30999)).toBe(4);
    expect(m.affordableSteps('a', 8, 'quality', 31000)).toBe(5);
    m.measure('a', 3, 10, 1); // half the way to 0.3: 0.207, which affords only the floor
    expect(m.affordableSteps('a', 8, 'quality', 40000)).toBe(5);
    expect(m.affordableSteps('a', 7, 'quality', 40001)).toBe(4); // a new wish decides at once
    expect(m.affordableSteps('a', 7, 'smooth', 40002)).toBe(2);
  });

  it.each([
    [null, 3, false],
    [0.3, 2, false],
    [0.3, 3, true],
  ])('at %s s per step, %d steps lag: %s', (perStep, steps, lags) => {
    const m = new SpeedModel();
    if (perStep !== null) {
      m.measure('a', 1, 1, 1);
      m.measure('a', perStep, 1, 1);
    }
    expect(m.lagging('a', steps)).toBe(lags);
  });

  it('is fed by neural requests with their synthesis time, audio length and steps', async () => {
    let clock = 0;
    invoke.mockImplementation(async () => {
      clock += 600; // 0.6 s of computing for 1 s of audio at 2 steps
      return wav(1, 0.1);
    });
    const p = makePlayer({ now: () => clock });
    await p.load(neural('one', { steps: 2 }));
    await p.load(neural('two', { steps: 2 }));
    await p.load(cloud('three'));
    expect(p.perStep('supertonic3')).toBeCloseTo(0.3, 6);
    expect(p.lagging('supertonic3', 3)).toBe(true);
    expect(p.affordableSteps('supertonic3', 8, 'smooth')).toBe(2);
  });
});

describe('request keys', () => {
  it('writes every field', () => {
    expect(requestKey(neural('hi'))).toBe('n|supertonic3|0|1|null|6|hi');
    expect(requestKey(cloud('hi'))).toBe('c|azure|null|koreacentral|ko-KR-SunHiNeural|1|ko|hi');
  });

  it.each([
    ['voice', neural('x', { voice: 'other' })],
    ['speaker', neural('x', { sid: 1 })],
    ['speed', neural('x', { speed: 1.5 })],
    ['language', neural('x', { lang: 'ko' })],
    ['steps', neural('x', { steps: 4 })],
    ['text', neural('y')],
    ['kind', cloud('x')],
  ])('tells requests apart by %s', (_name, other) => {
    expect(requestKey(other)).not.toBe(requestKey(neural('x')));
  });

  it.each([
    ['provider', cloud('x', { provider: 'openai' })],
    ['model', cloud('x', { model: 'tts-1' })],
    ['region', cloud('x', { region: null })],
    ['voice', cloud('x', { voice: 'marin' })],
    ['rate', cloud('x', { rate: 2 })],
    ['language', cloud('x', { lang: 'en' })],
  ])('tells cloud requests apart by %s', (_name, other) => {
    expect(requestKey(other)).not.toBe(requestKey(cloud('x')));
  });
});

describe('the request queue', () => {
  it('sends one command for a request loaded twice, with the command arguments', async () => {
    const p = makePlayer();
    const a = p.load(neural('hi', { lang: 'ko', sid: 2 }));
    expect(p.load(neural('hi', { lang: 'ko', sid: 2 }))).toBe(a);
    const buffer = (await a) as unknown as FakeBuffer;
    await p.load(cloud('hi'));
    expect(invoke.mock.calls).toEqual([
      ['audio_synthesize', { voice: 'supertonic3', text: 'hi', sid: 2, speed: 1, lang: 'ko', steps: 6 }],
      ['audio_cloud_synthesize', { req: { provider: 'azure', voice: 'ko-KR-SunHiNeural', text: 'hi', rate: 1, lang: 'ko', region: 'koreacentral', model: null } }],
    ]);
    // Polished on the way: the -20 dB signal stays at the loudness target, its ends faded.
    expect(buffer.length).toBe(RATE);
    expect(buffer.data[0][0]).toBe(0);
    expect(p.isReady(neural('hi', { lang: 'ko', sid: 2 }))).toBe(true);
  });

  it('asks again after a failure, which rejects with the back end’s text', async () => {
    invoke.mockRejectedValueOnce('voice not installed');
    const p = makePlayer();
    await expect(p.load(neural('hi'))).rejects.toBe('voice not installed');
    expect(p.isReady(neural('hi'))).toBe(false);
    await expect(p.load(neural('hi'))).resolves.toBeDefined();
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['an answer that is not audio', async () => null, 'the voice answered no audio'],
    ['undecodable bytes', async () => new ArrayBuffer(3), 'Unable to decode audio data'],
  ])('rejects %s', async (_name, answer, message) => {
    invoke.mockImplementation(answer);
    const p = makePlayer();
    await expect(p.load(cloud('hi'))).rejects.toThrow(message);
  });

  it('plays an empty answer as silence', async () => {
    invoke.mockImplementation(async () => new ArrayBuffer(0));
    const b = (await makePlayer().load(cloud(' '))) as unknown as FakeBuffer;
    expect([b.length, b.data[0][0]]).toEqual([1, 0]);
  });

  it('runs one neural and three cloud requests at a time, in queue order', async () => {
    const answers: Deferred<ArrayBuffer>[] = [];
    invoke.mockImplementation(() => {
      const d = deferred<ArrayBuffer>();
      answers.push(d);
      return d.promise;
    });
    const p = makePlayer();
    const texts = (calls: unknown[][]) => calls.map(([, a]) => {
      const args = a as { text?: string; req?: { text: string } };
      return args.text ?? args.req!.text;
    });
    for (const t of ['n1', 'n2', 'n3']) p.prefetch([neural(t)]);
    for (const t of ['c1', 'c2', 'c3', 'c4', 'c5']) p.prefetch([cloud(t)]);
    expect(texts(invoke.mock.calls)).toEqual(['n1', 'c1', 'c2', 'c3']);
    p.load(neural('n3'), true); // to the front of the waiting ones
    answers[1].resolve(wav());
    await flush();
    expect(texts(invoke.mock.calls)).toEqual(['n1', 'c1', 'c2', 'c3', 'c4']);
    answers[0].resolve(wav());
    await flush();
    expect(texts(invoke.mock.calls)).toEqual(['n1', 'c1', 'c2', 'c3', 'c4', 'n3']);
    expect([p.isReady(neural('n1')), p.isReady(neural('n3')), p.isReady(neural('n2')), p.isReady(cloud('c5'))])
      .toEqual([true, true, false, false]);
  });

  it('drops the waiting requests, lets the running one finish and asks again later', async () => {
    const first = deferred<ArrayBuffer>();
    invoke.mockImplementationOnce(() => first.promise);
    const p = makePlayer();
    const running = p.load(neural('a'));
    const waiting = p.load(neural('b'));
    p.dropPending();
    await expect(waiting).rejects.toThrow('dropped');
    expect(p.isReady(neural('b'))).toBe(false);
    first.resolve(wav());
    await expect(running).resolves.toBeDefined();
    await p.load(neural('b'));
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it('keeps the 32 newest pieces', async () => {
    const p = makePlayer();
    for (let i = 0; i < 33; i++) await p.load(cloud(`s${i}`));
    expect(invoke).toHaveBeenCalledTimes(33);
    await p.load(cloud('s32'));
    await p.load(cloud('s1'));
    expect(invoke).toHaveBeenCalledTimes(33);
    await p.load(cloud('s0'));
    expect(invoke).toHaveBeenCalledTimes(34);
  });

  it('keeps the cache over stop and empties it with clearCache', async () => {
    const p = makePlayer();
    await p.load(cloud('a'));
    p.stop();
    await p.load(cloud('a'));
    expect(invoke).toHaveBeenCalledTimes(1);
    p.clearCache();
    await p.load(cloud('a'));
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it('reports an audio context that cannot be created as an output error', async () => {
    const p = new SpeechPlayer({ createContext: () => { throw new Error('no device'); } });
    const failure = await p.load(cloud('a')).catch((e: unknown) => e);
    expect(isOutputError(failure)).toBe(true);
    expect(String((failure as Error).message)).toContain('no device');
  });
});

describe('scheduling', () => {
  const buffer = (seconds: number) => new FakeBuffer(1, Math.round(seconds * RATE), RATE) as unknown as AudioBuffer;

  it('places chained pieces with their gap and answers when the previous one has ended', async () => {
    const p = makePlayer();
    ctx.currentTime = 1;
    expect(await p.schedule(buffer(1), 0.3)).toBe('ready');
    ctx.currentTime = 1.5;
    let second: string | null = null;
    void p.schedule(buffer(1), 0.3).then((a) => (second = a));
    await flush();
    expect(ctx.sources.map((s) => s.startedAt)).toEqual([expect.closeTo(1.03, 9), expect.closeTo(2.33, 9)]);
    expect(second).toBeNull();
    expect(p.remaining()).toBeCloseTo(1.83, 9);
    ctx.sources[0].end();
    await flush();
    expect(second).toBe('ready');
    ctx.sources[1].end();
    ctx.currentTime = 5;
    await p.schedule(buffer(1), 0.3);
    expect(ctx.sources[2].startedAt).toBeCloseTo(5.005, 9);
  });

  it('reports the start of a piece at its moment on the audio clock', async () => {
    vi.useFakeTimers();
    const p = makePlayer();
    const onStart = vi.fn();
    await p.schedule(buffer(1), 0, onStart);
    await vi.advanceTimersByTimeAsync(29);
    expect(onStart).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(onStart).toHaveBeenCalledTimes(1);
  });

  it('answers "stopped" when stopped while waiting for the output, and plays nothing', async () => {
    ctx.state = 'suspended';
    const resumed = deferred<void>();
    ctx.resume.mockImplementation(() => resumed.promise.then(() => void (ctx.state = 'running')));
    const p = makePlayer();
    const answer = p.schedule(buffer(1), 0);
    await flush();
    p.stop();
    resumed.resolve();
    expect(await answer).toBe('stopped');
    expect(ctx.sources).toHaveLength(0);
  });

  it('fails with "audio context {state}" when the output does not run within 1500 ms', async () => {
    vi.useFakeTimers();
    ctx.state = 'suspended';
    ctx.resume.mockImplementation(() => new Promise(() => {}));
    const p = makePlayer();
    const failure = p.schedule(buffer(1), 0).catch((e: unknown) => e);
    let settled = false;
    void failure.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(1499);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const e = await failure;
    expect(isOutputError(e)).toBe(true);
    expect((e as Error).message).toBe('audio context suspended');
  });

  it('resumes a suspended output and plays', async () => {
    ctx.state = 'suspended';
    expect(await makePlayer().schedule(buffer(1), 0)).toBe('ready');
    expect(ctx.resume).toHaveBeenCalledTimes(1);
    expect(ctx.sources).toHaveLength(1);
  });

  it('stop silences every live piece, cancels start reports and releases waiting schedules', async () => {
    vi.useFakeTimers();
    const p = makePlayer();
    const onStart = vi.fn();
    await p.schedule(buffer(1), 0);
    const second = p.schedule(buffer(1), 0, onStart);
    await vi.advanceTimersByTimeAsync(0);
    expect(ctx.sources).toHaveLength(2);
    ctx.sources[0].stopped = true; // already ended on its own: stopping it again throws
    p.stop();
    expect(await second).toBe('stopped');
    expect(ctx.sources[1].stopped).toBe(true);
    expect(ctx.sources.every((s) => s.onended === null)).toBe(true);
    expect(p.remaining()).toBe(0);
    await vi.advanceTimersByTimeAsync(2000);
    expect(onStart).not.toHaveBeenCalled();
    // The timeline starts afresh.
    ctx.currentTime = 3;
    await p.schedule(buffer(1), 0.3);
    expect(ctx.sources[2].startedAt).toBeCloseTo(3.03, 9);
  });

  it('drain waits for the last piece and then starts the timeline afresh', async () => {
    const p = makePlayer();
    await p.schedule(buffer(1), 0);
    let drained = false;
    const d = p.drain().then(() => (drained = true));
    await flush();
    expect(drained).toBe(false);
    ctx.sources[0].end();
    await d;
    ctx.currentTime = 4;
    await p.schedule(buffer(1), 0.3);
    expect(ctx.sources[1].startedAt).toBeCloseTo(4.03, 9);
  });

  it('playOnce plays one request alone to its end, or answers "stopped"', async () => {
    const p = makePlayer();
    await p.schedule(buffer(5), 0);
    const once = p.playOnce(cloud('preview'));
    expect(ctx.sources[0].stopped).toBe(true);
    await vi.waitFor(() => expect(ctx.sources).toHaveLength(2));
    ctx.sources[1].end();
    expect(await once).toBe('ended');

    const again = p.playOnce(cloud('preview'));
    await vi.waitFor(() => expect(ctx.sources).toHaveLength(3));
    p.stop();
    expect(await again).toBe('stopped');
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it('clamps the volume and applies it at once; destroy closes the output', async () => {
    const p = makePlayer();
    p.setVolume(0.4);
    expect(p.remaining()).toBe(0);
    await p.schedule(buffer(1), 0);
    expect(ctx.gain.gain.value).toBe(0.4);
    for (const [v, applied] of [[2, 1], [-1, 0], [Number.NaN, 0]] as const) {
      p.setVolume(v);
      expect(ctx.gain.gain.value).toBe(applied);
    }
    p.destroy();
    expect(ctx.close).toHaveBeenCalled();
    expect(p.remaining()).toBe(0);
  });
});
