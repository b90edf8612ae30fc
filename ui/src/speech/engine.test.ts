// The read-aloud engine against a fake player (audio on a fake clock), a fake speech synthesiser
// and a fake reader; the back end is the mocked bridge, the plans, voices and settings are real.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { ReadAloudEngine } = await import('./engine');
const { requestKey } = await import('./player');
const { resetSpeechMemoryForTests } = await import('./api');
const { resetUiSettingsForTests, updateUiSettings, uiSettings } = await import('../stores/settings');
const { OutputError } = await import('./types');
import type { PlayerLike, ReadAloudProvider, ScheduleAnswer, Sentence, SpeechRequest } from './types';
import type { ReadAloudState } from './engine';

type Handler = (args: Record<string, unknown>) => unknown;
let backend: Record<string, Handler> = {};
/** What became audible, in order, from either output. */
let heard: string[] = [];
let pauseAfterMs = 360;

const later = (ms: number, fn: () => void) => setTimeout(fn, ms);

class FakePlayer implements PlayerLike {
  synthDelay = 100;
  durationS = 1;
  fail: (req: SpeechRequest) => unknown = () => null;
  synthCalls: string[] = [];
  loads: string[] = [];
  prefetched: string[] = [];
  scheduled: { text: string; gap: number }[] = [];
  stops = 0;
  private cache = new Map<string, Promise<AudioBuffer>>();
  private gen = 0;
  private end = 0;
  private chained = false;
  private starts = new Set<ReturnType<typeof setTimeout>>();
  private waits = new Set<() => void>();

  private fetch(req: SpeechRequest) {
    const key = requestKey(req);
    const hit = this.cache.get(key);
    if (hit) return hit;
    this.synthCalls.push(req.text);
    const p = new Promise<AudioBuffer>((resolve, reject) =>
      later(this.synthDelay, () => {
        const e = this.fail(req);
        if (e === null) return resolve({ duration: this.durationS, text: req.text } as unknown as AudioBuffer);
        this.cache.delete(key);
        reject(e);
      }),
    );
    p.catch(() => {});
    this.cache.set(key, p);
    return p;
  }
  load(req: SpeechRequest) {
    this.loads.push(req.text);
    return this.fetch(req);
  }
  prefetch(list: SpeechRequest[]) {
    for (const r of list) {
      this.prefetched.push(r.text);
      this.fetch(r);
    }
  }
  isReady(req: SpeechRequest) {
    return this.cache.has(requestKey(req));
  }
  dropPending() {}
  schedule(buffer: AudioBuffer, gap: number, onStart?: () => void): Promise<ScheduleAnswer> {
    const gen = this.gen;
    const now = Date.now();
    const prevEnd = this.chained ? this.end : now;
    const at = this.chained ? Math.max(this.end + gap * 1000, now + 5) : now + 30;
    this.end = at + buffer.duration * 1000;
    this.chained = true;
    const text = (buffer as unknown as { text: string }).text;
    this.scheduled.push({ text, gap });
    const t = later(at - now, () => {
      this.starts.delete(t);
      heard.push(text);
      onStart?.();
    });
    this.starts.add(t);
    return new Promise((resolve) => {
      const fire = () => {
        this.waits.delete(fire);
        resolve(this.gen === gen ? 'ready' : 'stopped');
      };
      this.waits.add(fire);
      if (prevEnd <= now) fire();
      else later(prevEnd - now, fire);
    });
  }
  remaining() {
    return this.chained ? Math.max(0, this.end - Date.now()) / 1000 : 0;
  }
  drain() {
    if (!this.chained) return Promise.resolve();
    const gen = this.gen;
    return new Promise<void>((resolve) => {
      const fire = () => {
        this.waits.delete(fire);
        if (this.gen === gen) this.chained = false;
        resolve();
      };
      this.waits.add(fire);
      later(this.end - Date.now(), fire);
    });
  }
  playOnce(): Promise<'ended' | 'stopped'> {
    throw new Error('not used');
  }
  stop() {
    this.stops++;
    this.gen++;
    for (const t of this.starts) clearTimeout(t);
    this.starts.clear();
    for (const fire of [...this.waits]) fire();
    this.chained = false;
    this.end = 0;
  }
  clearCache() {
    this.cache.clear();
  }
  destroy() {}
  setVolume() {}
  affordableSteps(_v: string, want: number) {
    return want;
  }
  lagging() {
    return false;
  }
  perStep() {
    return null;
  }
}

class FakeUtterance {
  voice: SpeechSynthesisVoice | null = null;
  lang = '';
  rate = 1;
  pitch = 1;
  volume = 1;
  onstart: (() => void) | null = null;
  onend: (() => void) | null = null;
  onerror: ((e: { error: string }) => void) | null = null;
  constructor(readonly text: string) {}
}

class FakeSynth {
  speaking = false;
  paused = false;
  spoken: FakeUtterance[] = [];
  /** Errors the next utterances report instead of speaking. */
  errors: string[] = [];
  durationMs = 1000;
  private current: FakeUtterance | null = null;
  speak(u: FakeUtterance) {
    this.spoken.push(u);
    this.current = u;
    later(10, () => {
      if (this.current !== u) return;
      const error = this.errors.shift();
      if (error) {
        this.current = null;
        return u.onerror?.({ error });
      }
      heard.push(u.text);
      u.onstart?.();
      later(this.durationMs, () => {
        if (this.current !== u) return;
        this.current = null;
        u.onend?.();
      });
    });
  }
  cancel() {
    const u = this.current;
    this.current = null;
    u?.onerror?.({ error: 'interrupted' });
  }
  pause() {}
  resume() {}
  voices: { voiceURI: string; name: string; lang: string; localService: boolean; default: boolean }[] = [
    { voiceURI: 'ko-1', name: 'Korean', lang: 'ko-KR', localService: true, default: true },
    { voiceURI: 'en-1', name: 'English', lang: 'en-US', localService: true, default: false },
  ];
  getVoices() {
    return this.voices;
  }
}

const sentence = (text: string, range: Range | null = null): Sentence => ({ text, start: 0, end: text.length, range });

function makeBook(chapters: (string | Sentence)[][], extra: Partial<ReadAloudProvider> = {}) {
  let ch = 0;
  const list = (i: number) => chapters[i].map((s) => (typeof s === 'string' ? sentence(s) : s));
  return {
    begin: vi.fn(async () => list(0)),
    advance: vi.fn(async () => (++ch < chapters.length ? list(ch) : null)),
    show: vi.fn(),
    clear: vi.fn(),
    ...extra,
  } satisfies ReadAloudProvider;
}

function makeEngine() {
  const player = new FakePlayer();
  const synth = new FakeSynth();
  const engine = new ReadAloudEngine({
    player,
    synth: synth as unknown as SpeechSynthesis,
    Utterance: FakeUtterance as unknown as typeof SpeechSynthesisUtterance,
    mediaSession: null,
  });
  const states: ReadAloudState[] = [];
  engine.subscribe((s) => states.push(s));
  return { engine, player, synth, states };
}

const run = (ms: number) => vi.advanceTimersByTimeAsync(ms);

function useNeural() {
  updateUiSettings({ audio: { backend: 'neural' } });
  backend.audio_status = () => ({
    runtimeInstalled: true,
    runtimeVersion: '1',
    voices: [{ id: 'supertonic3', name: 'S', langs: ['ko', 'en'], size: 1, speakers: 2, license: '', note: '', multilingual: true, recommended: true, installed: true, installing: false, diskSize: 1 }],
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  resetUiSettingsForTests();
  resetSpeechMemoryForTests();
  heard = [];
  pauseAfterMs = 360;
  backend = {
    // "a|b" is planned as the two pieces "a" and "b".
    audio_prepare: ({ texts }) =>
      (texts as string[]).map((t) => t.split('|').map((p) => ({ text: p, lang: 'ko', dialogue: false, pauseAfterMs }))),
  };
  invoke.mockReset();
  invoke.mockImplementation(async (name: string, args: Record<string, unknown>) => {
    const h = backend[name];
    if (!h) throw `no handler for ${name}`;
    return h(args);
  });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('starting and the end of a chapter', () => {
  it('refuses the system kind without speech synthesis, and reports provider failures', async () => {
    const engine = new ReadAloudEngine({ player: new FakePlayer(), synth: null, mediaSession: null });
    await engine.start(makeBook([['a']]));
    expect(engine.state).toMatchObject({ status: 'idle', error: 'unsupported' });

    const { engine: e2 } = makeEngine();
    await e2.start({ ...makeBook([['a']]), begin: async () => Promise.reject('chapter not found') });
    expect(e2.state).toMatchObject({ status: 'idle', error: 'chapter not found' });
  });

  it.each([
    ['at the start', [[], [], ['b1', 'b2']], ['b1', 'b2']],
    ['during playback', [['a1'], [], ['c1']], ['a1', 'c1']],
  ])('skips a chapter without sentences %s', async (_name, chapters, expected) => {
    const { engine } = makeEngine();
    await engine.start(makeBook(chapters));
    await run(20_000);
    expect(heard).toEqual(expected);
    expect(engine.state.status).toBe('idle');
  });

  it('stops at the end of the book only after the last audio has played', async () => {
    useNeural();
    const { engine, player } = makeEngine();
    const book = makeBook([['only']]);
    await engine.start(book);
    await run(200);
    expect(heard).toEqual(['only']);
    expect(book.advance).toHaveBeenCalled();
    expect(engine.state.status).toBe('playing');
    await run(player.durationS * 1000);
    expect(engine.state.status).toBe('idle');
    expect(book.clear).toHaveBeenCalled();
  });

  it('advances to the next chapter when next is pressed on the last sentence', async () => {
    const { engine } = makeEngine();
    const book = makeBook([['a', 'b'], ['c']]);
    await engine.start(book);
    await run(20);
    engine.nextSentence();
    await run(20);
    expect(engine.state).toMatchObject({ index: 1, sentence: 'b' });
    engine.nextSentence();
    await run(20);
    expect(book.advance).toHaveBeenCalledTimes(1);
    expect(engine.state).toMatchObject({ status: 'playing', index: 0, total: 1, sentence: 'c' });
    expect(heard).toEqual(['a', 'b', 'c']);
  });

  it('plans ahead with the system kind but prefetches no audio', async () => {
    const { engine, player } = makeEngine();
    await engine.start(makeBook([Array.from({ length: 10 }, (_, i) => `s${i}`)]));
    await run(1500);
    const prepared = invoke.mock.calls.filter(([n]) => n === 'audio_prepare').map(([, a]) => a.texts);
    expect(prepared[0]).toEqual(['s0', 's1', 's2', 's3', 's4', 's5', 's6', 's7']);
    expect(player.prefetched).toEqual([]);
    expect(player.loads).toEqual([]);
  });
});

describe('pause and resume', () => {
  it('starts the sentence again from its first piece, from the cache, after a pause during synthesis', async () => {
    useNeural();
    updateUiSettings({ audio: { neuralVoice: 'supertonic3' } });
    const { engine, player } = makeEngine();
    player.synthDelay = 300;
    await engine.start(makeBook([['first|second', 'next']]));
    await run(150);
    expect(player.synthCalls).toEqual(['first', 'second', 'next']);
    engine.pause();
    expect(engine.state.status).toBe('paused');
    await run(2000);
    expect(heard).toEqual([]);
    engine.resume();
    await run(100);
    expect(heard).toEqual(['first']);
    await run(1500);
    expect(heard).toEqual(['first', 'second']);
    expect(player.synthCalls.filter((t) => t === 'first' || t === 'second')).toEqual(['first', 'second']);
    expect(engine.state).toMatchObject({ status: 'playing', index: 0, backend: 'neural' });
  });

  it.each([
    ['system', 'a pause', false],
    ['system', 'a speed change', true],
    ['neural', 'a pause', false],
    ['neural', 'a speed change', true],
    ['cloud', 'a pause', false],
    ['cloud', 'a speed change', true],
  ])('with %s voices, %s in mid-sentence reads that sentence again from its start', async (kind, _what, speed) => {
    if (kind === 'neural') useNeural();
    if (kind === 'cloud') {
      updateUiSettings({ audio: { backend: 'cloud', cloud: { provider: 'azure', voices: [{ lang: 'azure:ko', voice: 'ko-KR-SunHiNeural' }] } } });
      backend.audio_cloud_providers = () => [];
    }
    const { engine, player, synth } = makeEngine();
    player.durationS = 2;
    synth.durationMs = 2000;
    await engine.start(makeBook([['one', 'two', 'three']]));
    const deadline = Date.now() + 10_000;
    while (!heard.includes('one') && Date.now() < deadline) await run(50);
    expect(heard).toEqual(['one']);
    // Halfway through the first sentence, with the next one already planned behind it.
    await run(1000);
    if (speed) {
      updateUiSettings({ tts: { rate: 1.5 } });
      engine.refresh();
    } else {
      engine.pause();
      await run(3000);
      engine.resume();
    }
    await run(500);
    expect(heard).toEqual(['one', 'one']);
    expect(engine.state).toMatchObject({ status: 'playing', index: 0 });
  });

  it('pauses when the sleep timer ends and shows the timer off', async () => {
    const { engine } = makeEngine();
    const endless = { ...makeBook([['a', 'b', 'c']]), advance: vi.fn(async () => [sentence('x'), sentence('y')]) };
    await engine.start(endless);
    engine.setSleep(15);
    expect(engine.state.sleepEndsAt).toBe(Date.now() + 15 * 60_000);
    expect(uiSettings().tts.sleepMinutes).toBe(15);
    await run(15 * 60_000 - 2000);
    expect(engine.state).toMatchObject({ status: 'playing', sleep: 15 });
    await run(2000);
    expect(engine.state).toMatchObject({ status: 'paused', sleep: 0, sleepEndsAt: null });
    const count = heard.length;
    await run(10_000);
    expect(heard.length).toBe(count);
  });
});

describe('failures', () => {
  it('reads with system voices after three neural failures until refresh tries the neural voice again', async () => {
    useNeural();
    const { engine, player, synth } = makeEngine();
    player.fail = () => 'synthesis failed';
    await engine.start(makeBook([['s0', 's1', 's2', 's3', 's4', 's5']]));
    await run(4500);
    expect(heard).toEqual(['s0', 's1', 's2', 's3']);
    expect(synth.spoken.map((u) => u.text)).toEqual(['s0', 's1', 's2', 's3']);
    expect(engine.state).toMatchObject({ status: 'playing', backend: 'system', error: 'neural:synthesis failed' });
    const neuralTried = new Set(player.loads);
    expect(neuralTried).toEqual(new Set(['s0', 's1', 's2']));

    player.fail = () => null;
    engine.refresh();
    await run(200);
    expect(player.loads).toContain('s3');
    expect(engine.state).toMatchObject({ status: 'playing', backend: 'neural', error: null, index: 3 });
  });

  it.each([
    ['an unusable output, then a failing system voice', 'neural', [new OutputError('audio context suspended')], ['audio-hardware']],
    ['two failing system utterances in a row', 'system', [], ['audio-busy', 'audio-busy']],
  ])('stops with "audio-device" after %s', async (_name, kind, playerErrors, synthErrors) => {
    if (kind === 'neural') useNeural();
    const { engine, player, synth } = makeEngine();
    const errors = [...playerErrors];
    player.fail = () => errors.shift() ?? null;
    synth.errors = [...synthErrors];
    await engine.start(makeBook([['a', 'b', 'c']]));
    await run(3000);
    expect(engine.state).toMatchObject({ status: 'idle', error: 'audio-device' });
    expect(heard).toEqual([]);
  });

  it.each([
    ['the web view has no voice', 'system', [], [], 'no-voices'],
    ['no voice reads the book\'s language', 'system', [{ voiceURI: 'en-1', name: 'English', lang: 'en-US', localService: true, default: true }], [], 'no-lang-voice:ko'],
    ['the system voice fails twice, not the output', 'system', null, ['synthesis-failed', 'synthesis-failed'], 'system-voice'],
    ['the cloud voice fails and no system voice can stand in', 'cloud', [], [], 'cloud:The service can’t be reached.'],
  ])('stops naming the cause when %s', async (_name, kind, voices, synthErrors, want) => {
    if (kind === 'cloud') {
      updateUiSettings({ audio: { backend: 'cloud', cloud: { provider: 'azure', voices: [{ lang: 'azure:ko', voice: 'ko-KR-SunHiNeural' }] } } });
      backend.audio_cloud_providers = () => [];
    }
    const { engine, player, synth } = makeEngine();
    player.fail = () => new Error('The service can’t be reached.');
    if (voices) synth.voices = voices;
    synth.errors = [...synthErrors];
    await engine.start(makeBook([['a', 'b', 'c']]));
    await run(5000);
    expect(engine.state).toMatchObject({ status: 'idle', error: want });
    expect(heard).toEqual([]);
  });

  it('shrugs off a single output failure', async () => {
    const { engine, synth } = makeEngine();
    synth.errors = ['audio-busy'];
    await engine.start(makeBook([['a', 'b']]));
    await run(5000);
    expect(heard).toEqual(['b']);
    expect(engine.state.error).toBeNull();
  });
});

describe('pauses between pieces', () => {
  function paragraphs(html: string) {
    document.body.innerHTML = html;
    return [...document.querySelectorAll('[data-s]')].map((el) => {
      const r = document.createRange();
      r.selectNodeContents(el.firstChild!);
      return sentence(el.getAttribute('data-s')!, r);
    });
  }

  it.each([
    ['"long" at rate 1.5 between paragraphs', 'long', 1.5, '<p><span data-s="a">a</span></p><p><span data-s="b">b</span></p>', 0.65],
    ['normal after a heading', 'normal', 1, '<h2><span data-s="a">a</span></h2><p><span data-s="b">b</span></p>', 0.85],
    ['"short" inside one paragraph', 'short', 1, '<p><span data-s="a">a</span> <span data-s="b">b</span></p>', 0.216],
    ['a role heading at rate 2', 'normal', 2, '<div role="heading"><span data-s="a">a</span></div><div><span data-s="b">b</span></div>', 0.425],
  ])('%s', async (_name, pauses, rate, html, gap) => {
    useNeural();
    updateUiSettings({ tts: { rate }, audio: { pauses } });
    const { engine, player } = makeEngine();
    await engine.start(makeBook([paragraphs(html)]));
    await run(3000);
    expect(player.scheduled.map((s) => s.text)).toEqual(['a', 'b']);
    expect(player.scheduled[1].gap).toBeCloseTo(gap, 6);
  });

  it('repeats a sentence with at least 400 ms between repetitions and numbers them', async () => {
    useNeural();
    pauseAfterMs = 100;
    updateUiSettings({ audio: { learning: { repeat: 3, gapMs: 0 } } });
    const { engine, player, states } = makeEngine();
    await engine.start(makeBook([['x|y']]));
    await run(8000);
    expect(player.scheduled).toEqual([
      { text: 'x', gap: 0 },
      { text: 'y', gap: 0.1 },
      { text: 'x', gap: 0.4 },
      { text: 'y', gap: 0.1 },
      { text: 'x', gap: 0.4 },
      { text: 'y', gap: 0.1 },
    ]);
    expect([...new Set(states.map((s) => s.repeat).filter((r) => r > 0))]).toEqual([1, 2, 3]);
  });
});

describe('language learning', () => {
  beforeEach(() => {
    backend.ai_translate_lines = () => {
      throw 'no key for anthropic';
    };
    backend.annot_translate = ({ text }) => ({ text: `tr ${text}` });
  });

  it('reads the free translation after each sentence when the assistant fails, asking it once', async () => {
    updateUiSettings({ audio: { learning: { translate: true, only: false, target: 'en' } } });
    const { engine, states } = makeEngine();
    await engine.start(makeBook([['one', 'two']]));
    await run(10_000);
    expect(heard).toEqual(['one', 'tr one', 'two', 'tr two']);
    expect(invoke.mock.calls.filter(([n]) => n === 'ai_translate_lines')).toHaveLength(1);
    expect(states.some((s) => s.translating && s.sentence === 'one')).toBe(true);
  });

  it.each([
    ['reads only the translation', true, ['tr one', 'tr two']],
    ['reads the sentence itself when there is no translation', false, ['one', 'two']],
  ])('"only" mode %s', async (_name, translatorWorks, expected) => {
    if (!translatorWorks) {
      backend.annot_translate = () => {
        throw 'offline';
      };
    }
    updateUiSettings({ audio: { learning: { translate: true, only: true, target: 'en' } } });
    const { engine } = makeEngine();
    await engine.start(makeBook([['one', 'two']]));
    await run(10_000);
    expect(heard).toEqual(expected);
  });
});

describe('around playback', () => {
  it('adopts the next chapter while paused during the advance, and resumes there', async () => {
    const { engine } = makeEngine();
    let release!: (s: Sentence[]) => void;
    const book = { ...makeBook([['a']]), advance: vi.fn(() => new Promise<Sentence[] | null>((r) => (release = r))) };
    await engine.start(book);
    await run(1200);
    expect(book.advance).toHaveBeenCalled();
    engine.pause();
    release([sentence('n1'), sentence('n2')]);
    await run(10);
    expect(engine.state).toMatchObject({ status: 'paused', index: 0, total: 2, sentence: 'n1' });
    expect(heard).toEqual(['a']);
    engine.resume();
    await run(3000);
    expect(heard).toEqual(['a', 'n1', 'n2']);
  });

  it('speaks dialogue with the dialogue pitch, capped at 2', async () => {
    updateUiSettings({ tts: { rate: 1.25, pitch: 1.5, volume: 0.5 }, audio: { dialogue: { enabled: true, pitch: 1.5 } } });
    backend.audio_prepare = ({ texts }) => (texts as string[]).map((t) => [{ text: t, lang: 'ko', dialogue: t.startsWith('“'), pauseAfterMs: 360 }]);
    const { engine, synth } = makeEngine();
    await engine.start(makeBook([['narration', '“dialogue”']]));
    await run(3000);
    expect(synth.spoken.map((u) => [u.text, u.rate, u.pitch, u.volume])).toEqual([
      ['narration', 1.25, 1.5, 0.5],
      ['“dialogue”', 1.25, 2, 0.5],
    ]);
  });

  it('estimates the listening time left and learns the reading speed from what was heard', async () => {
    useNeural();
    const { engine, player } = makeEngine();
    player.durationS = 2;
    const texts = Array.from({ length: 12 }, (_, i) => `sentence${String(i).padStart(2, '0')}`);
    await engine.start(makeBook([texts]));
    engine.setBookInfo(0.5, 4);
    await run(50);
    // 10 letters and digits each, at the saved 350 per minute.
    expect(engine.estimates()).toEqual({ chapter: 120 / 350, book: (0.5 * 120 * 4) / 350 });
    await run(10 * 2500);
    // 10 characters in 2 s of audio: 300 per minute, saved after the tenth sample.
    expect(uiSettings().audio.cpm).toBe(300);
    expect(engine.estimates()?.chapter).toBeCloseTo((engine.state.total - engine.state.index) * 10 / 300, 6);
    engine.stop();
    expect(engine.estimates()).toBeNull();
  });

  it('keeps the book\'s estimate steady while the reading place moves within a chapter', async () => {
    useNeural();
    // The speed heard (10 characters in 2 s) is the one saved, so only the place can move the estimate.
    updateUiSettings({ audio: { cpm: 300 } });
    const { engine, player } = makeEngine();
    player.durationS = 2;
    const texts = Array.from({ length: 12 }, (_, i) => `sentence${String(i).padStart(2, '0')}`);
    await engine.start(makeBook([texts]));
    engine.setBookInfo(0.5, 4);
    await run(50);
    const first = engine.estimates()!;
    const seen = [first.book];
    // The pages turn as the sentences are read; the place reported jumps back and forth.
    for (const progress of [0.55, 0.4, 0.62, 0.5]) {
      const index = engine.state.index;
      while (engine.state.index === index) await run(100);
      engine.setBookInfo(progress, 4);
      seen.push(engine.estimates()!.book);
    }
    for (let i = 1; i < seen.length; i++) {
      expect(seen[i]).toBeLessThan(seen[i - 1]);
      // One sentence of 10 characters less.
      expect(seen[i - 1] - seen[i]).toBeCloseTo(10 / 300, 6);
    }
  });

  it('drives the media session', async () => {
    const handlers = new Map<string, unknown>();
    const session = { playbackState: 'none', metadata: null, setActionHandler: (a: string, h: unknown) => handlers.set(a, h) };
    const engine = new ReadAloudEngine({
      player: new FakePlayer(),
      synth: new FakeSynth() as unknown as SpeechSynthesis,
      Utterance: FakeUtterance as unknown as typeof SpeechSynthesisUtterance,
      mediaSession: session as unknown as MediaSession,
    });
    await engine.start(makeBook([['a', 'b']]));
    expect([...handlers.keys()].sort()).toEqual(['nexttrack', 'pause', 'play', 'previoustrack', 'stop']);
    expect(session.playbackState).toBe('playing');
    (handlers.get('pause') as () => void)();
    expect(session.playbackState).toBe('paused');
    engine.destroy();
    expect([...handlers.values()]).toEqual([null, null, null, null, null]);
    expect(session.playbackState).toBe('none');
  });

  it('warms up the Korean neural voice and preheats the reading position while idle', async () => {
    useNeural();
    backend.audio_synthesize = () => new ArrayBuffer(8);
    const { engine, player } = makeEngine();
    await engine.warmUp();
    expect(invoke.mock.calls.find(([n]) => n === 'audio_synthesize')).toEqual([
      'audio_synthesize',
      { voice: 'supertonic3', text: '안녕', sid: 0, speed: 1, lang: null, steps: 2 },
    ]);
    const book = makeBook([['p1|p2|p3|p4', 'b']], { peek: async () => [sentence('p1|p2|p3|p4'), sentence('b')] });
    await engine.preheat(book);
    expect(player.prefetched).toEqual(['p1', 'p2', 'p3']);
    expect(invoke.mock.calls.filter(([n]) => n === 'audio_prepare').map(([, a]) => a.texts)).toEqual([['p1|p2|p3|p4', 'b']]);
  });
});

describe('progress sweep', () => {
  it.each([
    ['sweep', true],
    ['sentence', false],
  ])('with mark "%s"', async (mark, sweeps) => {
    useNeural();
    updateUiSettings({ tts: { mark } });
    const progress = vi.fn();
    const { engine } = makeEngine();
    const book = makeBook([['aa|bbbbbb']], { progress });
    await engine.start(book);
    await run(4000);
    if (!sweeps) return expect(progress).not.toHaveBeenCalled();
    const fractions = progress.mock.calls.map(([, f]) => f as number);
    // The first piece holds a quarter of the letters: it sweeps from 0 to 0.25, the second on
    // towards 1 (painted every 90 ms, so the last frame may fall just short of the end).
    expect(fractions[0]).toBe(0);
    expect(fractions).toContain(0.25);
    expect(fractions.at(-1)).toBeGreaterThan(0.9);
    expect(fractions.every((f) => f <= 1)).toBe(true);
    expect(fractions).toEqual([...fractions].sort((a, b) => a - b));
  });
});
