// Speech plans: the local fallback plan, language by script, the first-piece split, planning
// through the back end with its cache, the requests for local and cloud voices, prefetching and
// the translations of the learning mode. The back end is the mocked bridge; voices and the voice
// status are the real modules fed through it.
import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { SpeechPlans, fallbackPlan, langByScript, splitFirstPiece, chunkText, AI_OFF_MS } = await import('./plans');
const { refreshSpeechStatus, resetSpeechMemoryForTests, loadCloudProviders } = await import('./api');
const { resetUiSettingsForTests, updateUiSettings } = await import('../stores/settings');
import type { EngineKind, Piece, PlayerLike, PreparedSegment, Sentence, SpeechRequest, SpeechStatus, VoiceStatus } from './types';

type Handler = (args: Record<string, unknown>) => unknown;
let backend: Record<string, Handler> = {};

beforeEach(() => {
  resetUiSettingsForTests();
  resetSpeechMemoryForTests();
  backend = {};
  invoke.mockReset();
  invoke.mockImplementation(async (name: string, args: Record<string, unknown>) => {
    const h = backend[name];
    if (!h) throw `no handler for ${name}`;
    return h(args);
  });
});

const piece = (text: string, extra: Partial<Piece> = {}): Piece => ({ text, lang: 'ko', dialogue: false, pauseMs: 360, ...extra });
const sentences = (...texts: string[]): Sentence[] => texts.map((text, i) => ({ text, start: i * 10, end: i * 10 + 9, range: null }));

function fakePlayer(steps = 6): PlayerLike & { prefetched: string[][] } {
  const prefetched: string[][] = [];
  return {
    prefetched,
    load: vi.fn(),
    prefetch: vi.fn((list: SpeechRequest[]) => void prefetched.push(list.map((r) => r.text))),
    isReady: vi.fn(() => false),
    dropPending: vi.fn(),
    schedule: vi.fn(),
    remaining: vi.fn(() => 0),
    drain: vi.fn(),
    playOnce: vi.fn(),
    stop: vi.fn(),
    clearCache: vi.fn(),
    destroy: vi.fn(),
    setVolume: vi.fn(),
    affordableSteps: vi.fn(() => steps),
    lagging: vi.fn(() => false),
    perStep: vi.fn(() => null),
  };
}

function makePlans(opts: { kind?: EngineKind; queue?: Sentence[]; player?: PlayerLike; now?: () => number } = {}) {
  const ctx = {
    kind: opts.kind ?? 'neural',
    queue: opts.queue ?? [],
    token: 1,
    now: opts.now ?? (() => 0),
    player: opts.player ?? fakePlayer(),
  };
  const plans = new SpeechPlans({
    queue: () => ctx.queue,
    token: () => ctx.token,
    kind: () => ctx.kind,
    now: () => ctx.now(),
    player: ctx.player,
  });
  return { plans, ctx };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

const voice = (id: string, langs: string[], speakers: number, multilingual = false): VoiceStatus => ({
  id,
  name: id,
  langs,
  size: 1,
  speakers,
  license: '',
  note: '',
  multilingual,
  recommended: false,
  installed: true,
  installing: false,
  diskSize: 1,
});

async function installVoices(...voices: VoiceStatus[]) {
  const status: SpeechStatus = { runtimeInstalled: true, runtimeVersion: '1', voices };
  backend.audio_status = () => status;
  await refreshSpeechStatus();
}

describe('fallbackPlan', () => {
  const noRules = { dialogue: false, rules: [] };
  it.each([
    ['600 letters without commas or spaces', 'x'.repeat(600), noRules, [280, 280, 40]],
    ['a comma after the first 40 %', `${'a'.repeat(199)},${'b'.repeat(200)}`, noRules, [200, 200]],
    ['a comma too early: the last space instead', `${'a'.repeat(50)},${'b'.repeat(199)} ${'c'.repeat(100)}`, noRules, [250, 100]],
  ])('%s', (_name, text, opts, lengths) => {
    const pieces = fallbackPlan(text, opts);
    expect(pieces.map((p) => [...p.text].length)).toEqual(lengths);
    expect(pieces.map((p) => p.pauseMs)).toEqual([...lengths.slice(1).map(() => 170), 360]);
  });

  it('plans a short mixed text as one piece in the language its letters outweigh', () => {
    expect(fallbackPlan('abcdefghij가나', noRules)).toEqual([{ text: 'abcdefghij가나', lang: 'en', dialogue: false, pauseMs: 360 }]);
  });

  it('gives nothing for white space', () => {
    expect(fallbackPlan(' \n\t ', noRules)).toEqual([]);
  });

  it('cuts quotations out as dialogue when the dialogue switch is on, dropping spans with nothing to read', () => {
    const text = '그가  말했다. “안녕하세요, 반가워요” 그리고 「……」 떠났다.';
    expect(fallbackPlan(text, { dialogue: true, rules: [] })).toEqual([
      { text: '그가 말했다.', lang: 'ko', dialogue: false, pauseMs: 170 },
      { text: '“안녕하세요, 반가워요”', lang: 'ko', dialogue: true, pauseMs: 170 },
      { text: '그리고', lang: 'ko', dialogue: false, pauseMs: 170 },
      { text: '떠났다.', lang: 'ko', dialogue: false, pauseMs: 360 },
    ]);
    expect(fallbackPlan(text, noRules)).toHaveLength(1);
  });

  it('applies the enabled pronunciation rules in order, literal ones literally, skipping broken patterns', () => {
    const rules = [
      { from: 'Dr.', to: '$1 doctor', regex: false, enabled: true },
      { from: '(\\d+)kg', to: '$1 kilograms', regex: true, enabled: true },
      { from: '([', to: 'x', regex: true, enabled: true },
      { from: 'Smith', to: 'Jones', regex: false, enabled: false },
      { from: '', to: 'never', regex: false, enabled: true },
    ];
    expect(fallbackPlan('Dr. Smith lifts 5kg and Dr. Who 7kg', { dialogue: false, rules }).map((p) => p.text)).toEqual([
      '$1 doctor Smith lifts 5 kilograms and $1 doctor Who 7 kilograms',
    ]);
  });

  it('counts characters, not UTF-16 units', () => {
    expect(chunkText('😀'.repeat(300)).map((c) => [...c].length)).toEqual([280, 20]);
  });
});

describe('langByScript', () => {
  it.each([
    ['안녕하세요', 'ko'],
    ['안녕 hello', 'en'],
    ['안녕 hi', 'ko'],
    ['こんにちは世界', 'ja'],
    ['中文abc', 'zh'],
    ['中 abcdefg', 'en'],
    ['12345', 'en'],
    ['ᄀᄂ', 'ko'],
  ])('%s → %s', (text, lang) => {
    expect(langByScript(text)).toBe(lang);
  });
});

describe('splitFirstPiece', () => {
  const split = (text: string) => splitFirstPiece([piece(text, { pauseMs: 420, dialogue: true }), piece('rest')]);
  it.each([
    ['a short piece stays whole', 'Short enough to start fast.', null],
    ['after the last comma in the first 25 characters', 'Once upon a time, there was a cottage in the woods', ['Once upon a time,', 'there was a cottage in the woods']],
    ['after an ideographic comma', '옛날 옛적에 어느 깊은 산골 마을、 한 나무꾼이 살았습니다 그리고', ['옛날 옛적에 어느 깊은 산골 마을、', '한 나무꾼이 살았습니다 그리고']],
    ['at the last space without a usable comma', 'Thequickbrownfox jumps over the lazy dog again', ['Thequickbrownfox jumps', 'over the lazy dog again']],
    ['nothing before position 10', 'Hi, there isnospaceatallinthislongwordreally', null],
  ])('%s', (_name, text, halves) => {
    const out = split(text);
    if (!halves) {
      expect(out.map((p) => p.text)).toEqual([text, 'rest']);
      return;
    }
    expect(out.map((p) => p.text)).toEqual([...halves, 'rest']);
    expect(out.map((p) => p.pauseMs)).toEqual([0, 420, 360]);
    expect(out.slice(0, 2).every((p) => p.dialogue)).toBe(true);
  });
});

describe('planning', () => {
  const seg = (text: string, lang = 'ko', pauseAfterMs = 360): PreparedSegment => ({ text, lang, dialogue: false, pauseAfterMs });

  it('plans the next eight sentences in one call, caches them and keys the cache by the options', async () => {
    backend.audio_prepare = ({ texts }) => (texts as string[]).map((t) => [seg(t, t === 's2' ? 'fr' : 'en')]);
    updateUiSettings({ audio: { pronunciations: [{ id: 'p1', from: 'a', to: 'b', regex: false, enabled: true }, 'junk'] } });
    const queue = sentences(...Array.from({ length: 10 }, (_, i) => `s${i}`));
    const { plans, ctx } = makePlans({ queue });
    expect(await plans.uttersFor(0)).toEqual([{ text: 's0', lang: 'en', dialogue: false, pauseMs: 360 }]);
    expect(await plans.uttersFor(2)).toEqual([{ text: 's2', lang: 'ko', dialogue: false, pauseMs: 360 }]);
    expect(invoke.mock.calls).toEqual([
      ['audio_prepare', { texts: ['s0', 's1', 's2', 's3', 's4', 's5', 's6', 's7'], opts: { dialogue: false, maxLen: 160, rules: [{ from: 'a', to: 'b', regex: false, enabled: true }] } }],
      ['audio_prepare', expect.objectContaining({ texts: ['s8', 's9'] })],
    ]);
    ctx.kind = 'cloud';
    await plans.uttersFor(9);
    expect(invoke.mock.calls[2][1]).toEqual(expect.objectContaining({ texts: ['s9'], opts: expect.objectContaining({ maxLen: 400 }) }));
  });

  it('falls back to the local plan for the whole batch when the back end fails', async () => {
    backend.audio_prepare = () => {
      throw 'invalid args `opts` for command `audio_prepare`: bad';
    };
    const { plans } = makePlans({ queue: sentences('abcdefghij가나', 'x'.repeat(600)) });
    expect(await plans.uttersFor(0)).toEqual([{ text: 'abcdefghij가나', lang: 'en', dialogue: false, pauseMs: 360 }]);
    expect((await plans.uttersFor(1)).map((p) => p.text.length)).toEqual([280, 280, 40]);
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it('keeps at most 400 plans', async () => {
    backend.audio_prepare = ({ texts }) => (texts as string[]).map((t) => [seg(t)]);
    const { plans } = makePlans();
    await Promise.all(plans.prepareTexts(Array.from({ length: 401 }, (_, i) => `t${i}`)));
    invoke.mockClear();
    await Promise.all(plans.prepareTexts(['t400', 't1']));
    expect(invoke).not.toHaveBeenCalled();
    await Promise.all(plans.prepareTexts(['t0']));
    expect(invoke).toHaveBeenCalledTimes(1);
  });
});

describe('requests', () => {
  it('reads dialogue with the dialogue speaker of the chosen voice, other voices with their own', async () => {
    await installVoices(voice('supertonic3', ['ko', 'en'], 10, true), voice('kokoro', ['ja'], 5));
    updateUiSettings({
      audio: {
        neuralVoice: 'supertonic3',
        neuralSid: 0,
        dialogue: { enabled: true, neuralSid: 1 },
        langVoices: [{ lang: 'ja', neural: 'kokoro', sid: 3, system: null }],
      },
    });
    const { plans } = makePlans();
    const req = (p: Piece) => plans.neuralRequest(p);
    expect(req(piece('말', { dialogue: true }))).toMatchObject({ voice: 'supertonic3', sid: 1, lang: 'ko' });
    expect(req(piece('말')))
      .toMatchObject({ voice: 'supertonic3', sid: 0 });
    expect(req(piece('こんにちは', { lang: 'ja', dialogue: true }))).toMatchObject({ voice: 'kokoro', sid: 3, lang: null });
    updateUiSettings({ audio: { dialogue: { neuralSid: 40 } } });
    expect(req(piece('말', { dialogue: true }))?.sid).toBe(9);
    expect(req(piece('Bonjour', { lang: 'zh' }))).toBeNull();
  });

  it('sends rates above 2.5 as 2.5 to neural and cloud voices', async () => {
    await installVoices(voice('supertonic3', ['ko'], 1));
    updateUiSettings({
      tts: { rate: 3 },
      audio: { cloud: { provider: 'azure', region: '  koreacentral ', model: '', voices: [{ lang: 'azure:ko', voice: 'ko-KR-SunHiNeural' }] } },
    });
    const { plans } = makePlans();
    expect(plans.neuralRequest(piece('가'))?.speed).toBe(2.5);
    expect(plans.cloudRequest(piece('가'))).toEqual({
      kind: 'cloud',
      provider: 'azure',
      voice: 'ko-KR-SunHiNeural',
      text: '가',
      rate: 2.5,
      lang: 'ko',
      region: 'koreacentral',
      model: null,
    });
    expect(plans.cloudRequest(piece('hi', { lang: 'en' }))).toBeNull();
  });

  it('keeps the steps a piece was first given, so its audio stays cached', async () => {
    await installVoices(voice('supertonic3', ['ko'], 1));
    updateUiSettings({ audio: { quality: 30, priority: 'smooth' } });
    const player = fakePlayer(8);
    const { plans } = makePlans({ player });
    expect(plans.neuralRequest(piece('가'))?.steps).toBe(8);
    vi.mocked(player.affordableSteps).mockReturnValue(3);
    expect(plans.neuralRequest(piece('가'))?.steps).toBe(8);
    expect(plans.neuralRequest(piece('나'))?.steps).toBe(3);
    expect(vi.mocked(player.affordableSteps).mock.calls).toEqual([
      ['supertonic3', 12, 'smooth'],
      ['supertonic3', 12, 'smooth'],
    ]);
  });

  it('gives no request for the system kind', async () => {
    await installVoices(voice('supertonic3', ['ko'], 1));
    expect(makePlans({ kind: 'system' }).plans.speechRequest(piece('가'))).toBeNull();
    expect(makePlans({ kind: 'neural' }).plans.speechRequest(piece('가'))?.kind).toBe('neural');
  });
});

describe('prefetchFrom', () => {
  beforeEach(async () => {
    backend.audio_prepare = ({ texts }) => (texts as string[]).map((t) => [{ text: t, lang: 'ko', dialogue: false, pauseAfterMs: 360 }]);
    await installVoices(voice('supertonic3', ['ko'], 1));
  });
  const queue = sentences(...Array.from({ length: 12 }, (_, i) => `s${i}`));

  it.each([
    ['system', false, []],
    ['neural', false, [['s1'], ['s2'], ['s3']]],
    ['neural', true, [['s1'], ['s2'], ['s3'], ['s4'], ['s5'], ['s6']]],
  ] as const)('kind %s, lagging %s', async (kind, lagging, prefetched) => {
    const player = fakePlayer();
    vi.mocked(player.lagging).mockReturnValue(lagging);
    const { plans } = makePlans({ kind, queue, player });
    plans.prefetchFrom(1);
    await flush();
    expect(invoke.mock.calls.filter(([n]) => n === 'audio_prepare').map(([, a]) => a.texts)).toEqual([
      ['s1', 's2', 's3', 's4', 's5', 's6', 's7', 's8'],
    ]);
    expect(player.prefetched).toEqual(prefetched);
  });

  it('prefetches nothing once the token moved on', async () => {
    const player = fakePlayer();
    const { plans, ctx } = makePlans({ queue, player });
    plans.prefetchFrom(0);
    ctx.token++;
    await flush();
    expect(player.prefetched).toEqual([]);
  });
});

describe('translations', () => {
  const queue = sentences('one', 'two', 'three');
  let now = 0;
  beforeEach(() => {
    now = 0;
    backend.annot_translate = ({ text }) => ({ text: `free:${text}` });
  });

  it('asks the assistant for a batch of lines with its current service, model and base address', async () => {
    backend.ai_translate_lines = ({ lines }) => (lines as string[]).map((l) => (l === 'two' ? ' two ' : `ai:${l}`));
    updateUiSettings({ ai: { provider: 'openai', providers: [{ id: 'openai', model: 'gpt-x', visionModel: '', baseUrl: '' }] } });
    const { plans } = makePlans({ queue });
    expect(await plans.translationOf(0, 'ko')).toBe('ai:one');
    expect(await plans.translationOf(1, 'ko')).toBeNull();
    expect(await plans.translationOf(2, 'ko')).toBe('ai:three');
    expect(invoke.mock.calls).toEqual([
      ['ai_translate_lines', { lines: ['one', 'two', 'three'], to: 'ko', provider: 'openai', model: 'gpt-x', baseUrl: null }],
    ]);
  });

  it('falls back to the free translator and leaves the assistant alone for two minutes after a failure', async () => {
    backend.ai_translate_lines = () => {
      throw 'no key';
    };
    const { plans } = makePlans({ queue, now: () => now });
    expect(await plans.translationOf(0, 'en')).toBe('free:one');
    expect(await plans.translationOf(1, 'en')).toBe('free:two');
    const aiCalls = () => invoke.mock.calls.filter(([n]) => n === 'ai_translate_lines').length;
    expect(aiCalls()).toBe(1);
    now = AI_OFF_MS - 1;
    expect(await plans.translationOf(0, 'de')).toBe('free:one');
    expect(aiCalls()).toBe(1);
    now = AI_OFF_MS;
    await plans.translationOf(0, 'fr');
    expect(aiCalls()).toBe(2);
  });

  it('gives no translation when the free translator fails too', async () => {
    backend.ai_translate_lines = () => {
      throw 'no key';
    };
    backend.annot_translate = () => {
      throw 'offline';
    };
    const { plans } = makePlans({ queue });
    expect(await plans.translationOf(0, 'en')).toBeNull();
    expect(await plans.translationOf(2, 'en')).toBeNull();
  });

  it('prefetches the speech of the next translations', async () => {
    backend.ai_translate_lines = ({ lines }) => (lines as string[]).map((l) => `ai:${l}`);
    backend.audio_prepare = ({ texts }) => (texts as string[]).map((t) => [{ text: t, lang: 'ko', dialogue: false, pauseAfterMs: 360 }]);
    await installVoices(voice('supertonic3', ['ko'], 1));
    const player = fakePlayer();
    const { plans } = makePlans({ queue, player });
    plans.prefetchTranslated(1, 'ko');
    await flush();
    await flush();
    expect(player.prefetched.sort()).toEqual([['ai:three'], ['ai:two']]);
  });
});

describe('cloud voices', () => {
  it('uses the service table suggestion when the user chose no voice', async () => {
    backend.audio_cloud_providers = () => [
      { id: 'azure', name: 'Azure', needsRegion: true, usdPerMChars: 16, signupUrl: '', models: [], suggested: [['en', 'en-US-AvaNeural']] },
    ];
    await loadCloudProviders();
    const { plans } = makePlans({ kind: 'cloud' });
    expect(plans.speechRequest(piece('hello', { lang: 'en' }))).toMatchObject({ voice: 'en-US-AvaNeural', region: 'koreacentral' });
  });
});
