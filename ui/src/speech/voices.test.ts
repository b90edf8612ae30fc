// The voice choices, the kept voice status and service table, preview texts, the active
// controller slot, and the system voice list of the settings page.
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const voices = await import('./voices');
const { cloudProviderTable, lastSpeechStatus, loadCloudProviders, refreshSpeechStatus, resetSpeechMemoryForTests, speechApi } = await import('./api');
const { defaultSettings, mergeSettings, resetUiSettingsForTests, uiSettings } = await import('../stores/settings');
const { TtsSection } = await import('../settings/reading');
import type { CloudProviderInfo, SpeechStatus, VoiceStatus } from './types';
import type { SettingsPatch } from '../stores/settings';

const { chooseNeuralVoice, chooseSystemVoice, cloud_voice_for_lang, controlActive, setActiveController, short_voice_name } = voices;

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const settingsWith = (patch: SettingsPatch) => mergeSettings(defaultSettings(), patch);

type FakeVoice = Pick<SpeechSynthesisVoice, 'voiceURI' | 'name' | 'lang' | 'default' | 'localService'>;
const voice = (voiceURI: string, name: string, lang: string, isDefault = false): FakeVoice =>
  ({ voiceURI, name, lang, default: isDefault, localService: true });

class FakeSynth extends EventTarget {
  constructor(public list: FakeVoice[]) {
    super();
  }
  getVoices() {
    return this.list;
  }
}

const installSynth = (list: FakeVoice[]) => {
  const synth = new FakeSynth(list);
  Object.defineProperty(window, 'speechSynthesis', { value: synth, configurable: true, writable: true });
  return synth;
};
const removeSynth = () => {
  delete (window as { speechSynthesis?: unknown }).speechSynthesis;
};

beforeEach(() => {
  invoke.mockReset();
  resetSpeechMemoryForTests();
  resetUiSettingsForTests();
  setActiveController(null);
});
afterEach(removeSynth);

describe('system voices', () => {
  const list = [
    voice('en-a', 'Zira', 'en-US', true),
    voice('ko-a', 'Yuna', 'ko-KR'),
    voice('ja-a', 'Haruka', 'ja-JP'),
    voice('ko-b', 'Heami', 'KO-kr'),
    voice('en-b', 'David', 'en-GB'),
  ];

  it('lists Korean voices first, then by name, and follows changes of the list', () => {
    const synth = installSynth(list);
    expect(voices.systemSpeechAvailable()).toBe(true);
    expect(voices.listSystemVoices().map((v) => v.voiceURI)).toEqual(['ko-b', 'ko-a', 'en-b', 'ja-a', 'en-a']);
    const changed = vi.fn();
    const off = voices.onSystemVoicesChanged(changed);
    synth.dispatchEvent(new Event('voiceschanged'));
    off();
    synth.dispatchEvent(new Event('voiceschanged'));
    expect(changed).toHaveBeenCalledTimes(1);
  });

  it('offers nothing without speech synthesis', () => {
    expect(voices.systemSpeechAvailable()).toBe(false);
    expect(voices.listSystemVoices()).toEqual([]);
    expect(() => voices.onSystemVoicesChanged(() => {})()).not.toThrow();
    expect(chooseSystemVoice('ko', uiSettings(), null)).toBeNull();
  });

  it.each([
    // [case, language, settings, preferred URI, expected URI]
    ['a preferred voice wins', 'en', { tts: { voice: 'ko-a' } }, 'ja-a', 'ja-a'],
    ['an unknown preferred voice is passed over', 'ko', { tts: { voice: 'ko-a' } }, 'gone', 'ko-a'],
    ['the language row names the voice', 'en', { tts: { voice: 'en-a' }, audio: { langVoices: [{ lang: 'en', system: 'en-b', neural: null, sid: 0 }] } }, null, 'en-b'],
    ['a row naming a missing voice is passed over', 'en', { tts: { voice: 'en-a' }, audio: { langVoices: [{ lang: 'en', system: 'gone', neural: null, sid: 0 }] } }, null, 'en-a'],
    ['the chosen voice when it speaks the language', 'ko', { tts: { voice: 'ko-a' } }, null, 'ko-a'],
    ['else the first voice of the language', 'en', { tts: { voice: 'ko-a' } }, null, 'en-b'],
    ['a language without voices falls back to the chosen voice', 'fr', { tts: { voice: 'ja-a' } }, null, 'ja-a'],
    ['then to the first Korean voice', 'fr', {}, null, 'ko-b'],
    ['without automatic language the chosen voice reads everything', 'en', { tts: { voice: 'ja-a' }, audio: { autoLang: false } }, null, 'ja-a'],
    ['without automatic language and a choice, the first Korean voice', 'en', { audio: { autoLang: false } }, null, 'ko-b'],
    ['without a language, the first Korean voice', null, {}, null, 'ko-b'],
  ] as const)('%s', (_name, lang, patch, preferred, expected) => {
    installSynth(list);
    expect(chooseSystemVoice(lang, settingsWith(patch as SettingsPatch), preferred)?.voiceURI).toBe(expected);
  });

  it.each([
    ['the system default', [voice('en-a', 'Zira', 'en-US', true), voice('de-a', 'Hedda', 'de-DE')], 'en-a'],
    ['the first voice', [voice('en-a', 'Zira', 'en-US'), voice('de-a', 'Hedda', 'de-DE')], 'de-a'],
  ])('without a Korean voice takes %s', (_name, list, expected) => {
    installSynth(list);
    expect(chooseSystemVoice(null, uiSettings(), null)?.voiceURI).toBe(expected);
  });
});

const installed = (id: string, langs: string[], patch: Partial<VoiceStatus> = {}): VoiceStatus => ({
  id, name: id, langs, size: 1, speakers: 4, license: 'MIT', note: '', multilingual: langs.length > 1,
  recommended: false, installed: true, installing: false, diskSize: 1, ...patch,
});
const status = (list: VoiceStatus[]): SpeechStatus => ({ runtimeInstalled: true, runtimeVersion: '1.13.8', voices: list });

describe('offline voices', () => {
  const useStatus = async (answer: SpeechStatus) => {
    invoke.mockResolvedValueOnce(answer);
    await refreshSpeechStatus();
  };

  it('gives none for any language without an installed voice', async () => {
    for (const lang of ['ko', 'en']) expect(chooseNeuralVoice(lang, uiSettings())).toBeNull();
    await useStatus(status([installed('supertonic3', ['ko', 'en'], { installed: false })]));
    for (const lang of ['ko', 'en']) expect(chooseNeuralVoice(lang, uiSettings())).toBeNull();
  });

  it.each([
    // [case, language, settings, expected]
    ['the chosen voice is missing: the first installed voice of the language, speaker 0', 'ko', { audio: { neuralVoice: 'gone', neuralSid: 3 } }, { voice: 'supertonic3', sid: 0 }],
    ['the chosen voice with its speaker', 'en', { audio: { neuralSid: 2 } }, { voice: 'supertonic3', sid: 2 }],
    ['the language row with its speaker', 'en', { audio: { langVoices: [{ lang: 'en', neural: 'kokoro', sid: 3, system: null }] } }, { voice: 'kokoro', sid: 3 }],
    ['the language row is skipped without automatic language', 'en', { audio: { autoLang: false, neuralSid: 2, langVoices: [{ lang: 'en', neural: 'kokoro', sid: 3, system: null }] } }, { voice: 'supertonic3', sid: 2 }],
    ['a row naming a voice not installed is passed over', 'en', { audio: { neuralSid: 1, langVoices: [{ lang: 'en', neural: 'piper', sid: 3, system: null }] } }, { voice: 'supertonic3', sid: 1 }],
    ['a row naming a voice of other languages is passed over', 'ko', { audio: { langVoices: [{ lang: 'ko', neural: 'kokoro', sid: 3, system: null }] } }, { voice: 'supertonic3', sid: 0 }],
    ['the chosen voice does not speak the language', 'ja', { audio: { neuralVoice: 'supertonic3' } }, { voice: 'kokoro', sid: 0 }],
    ['no installed voice speaks the language', 'zh', {}, null],
  ] as const)('%s', async (_name, lang, patch, expected) => {
    await useStatus(status([
      installed('piper', ['en'], { installed: false }),
      installed('supertonic3', ['ko', 'en']),
      installed('kokoro', ['en', 'ja']),
    ]));
    expect(chooseNeuralVoice(lang, settingsWith(patch as SettingsPatch))).toEqual(expected);
  });

  it('keeps the last voice status when asking again fails', async () => {
    const first = status([installed('supertonic3', ['ko'])]);
    await useStatus(first);
    invoke.mockRejectedValueOnce('busy');
    expect(await refreshSpeechStatus()).toBeNull();
    expect(lastSpeechStatus()).toEqual(first);
    expect(invoke).toHaveBeenCalledWith('audio_status', {});
  });
});

const TABLE: CloudProviderInfo[] = [
  { id: 'azure', name: 'Azure', needsRegion: true, usdPerMChars: 16, signupUrl: '', models: [], suggested: [['ko', 'ko-KR-SunHiNeural'], ['en', 'en-US-AvaNeural']] },
  { id: 'openai', name: 'OpenAI', needsRegion: false, usdPerMChars: 15, signupUrl: '', models: ['tts-1'], suggested: [['ko', 'marin']] },
  { id: 'elevenlabs', name: 'ElevenLabs', needsRegion: false, usdPerMChars: 100, signupUrl: '', models: [], suggested: [] },
  { id: 'google', name: 'Google', needsRegion: false, usdPerMChars: 16, signupUrl: '', models: [], suggested: [['ko', 'ko-KR-Chirp3-HD-Aoede']] },
];

describe('cloud voices', () => {
  it('fetches the service table once, and again after a failure', async () => {
    invoke.mockRejectedValueOnce('offline');
    expect(await loadCloudProviders()).toEqual([]);
    expect(cloudProviderTable()).toBeNull();
    invoke.mockResolvedValue(TABLE);
    const [a, b] = await Promise.all([loadCloudProviders(), loadCloudProviders()]);
    await loadCloudProviders();
    expect([a, b, cloudProviderTable()]).toEqual([TABLE, TABLE, TABLE]);
    expect(invoke.mock.calls).toEqual([['audio_cloud_providers', {}], ['audio_cloud_providers', {}]]);
  });

  it('knows only the chosen voices before the table is fetched', () => {
    const s = settingsWith({ audio: { cloud: { provider: 'azure', voices: [{ lang: 'azure:ko', voice: 'ko-KR-InJoonNeural' }] } } });
    expect([cloud_voice_for_lang('ko', s), cloud_voice_for_lang('en', s)]).toEqual(['ko-KR-InJoonNeural', null]);
  });

  it.each([
    // [case, service, chosen voices, language, expected]
    ['the chosen voice', 'azure', [{ lang: 'azure:en', voice: 'en-US-GuyNeural' }], 'en', 'en-US-GuyNeural'],
    ['an empty choice gives the suggestion', 'azure', [{ lang: 'azure:en', voice: '' }], 'en', 'en-US-AvaNeural'],
    ['another service’s choice is not used', 'azure', [{ lang: 'openai:en', voice: 'nova' }], 'en', 'en-US-AvaNeural'],
    ['no choice and no suggestion', 'azure', [], 'ja', null],
    ['a service that speaks every language uses the Korean choice', 'elevenlabs', [{ lang: 'elevenlabs:ko', voice: 'abc' }], 'ja', 'abc'],
    ['… or its Korean suggestion', 'openai', [], 'zh', 'marin'],
    ['a service of per-language voices does not', 'google', [], 'en', null],
    ['an unknown service has no suggestions', 'other', [], 'ko', null],
  ] as const)('%s', async (_name, provider, chosen, lang, expected) => {
    invoke.mockResolvedValueOnce(TABLE);
    await loadCloudProviders();
    const s = settingsWith({ audio: { cloud: { provider, voices: [...chosen] } } });
    expect(cloud_voice_for_lang(lang, s)).toBe(expected);
  });

  it.each([
    ['ko-KR-SunHiNeural', 'SunHi'],
    ['cmn-CN-Chirp3-HD-Aoede', 'Chirp3-HD-Aoede'],
    ['marin', 'marin'],
    ['en-us-AvaNeural', 'en-us-Ava'],
    ['NeuralNet', 'NeuralNet'],
  ])('short_voice_name(%s) is %s', (id, short) => {
    expect(short_voice_name(id)).toBe(short);
  });

  it.each([
    [{ region: '  westeurope ', model: 'tts-1' }, 'westeurope', 'tts-1'],
    [{ region: '   ', model: '' }, null, null],
  ])('builds the playback request of the current service (%j)', (cloud, region, model) => {
    const s = settingsWith({ audio: { cloud: { provider: 'openai', ...cloud } } });
    expect(voices.cloudPlaybackRequest({ voice: 'nova', text: 'Hi', rate: 1.5, lang: 'en' }, s)).toEqual({
      kind: 'cloud', provider: 'openai', voice: 'nova', text: 'Hi', rate: 1.5, lang: 'en', region, model,
    });
  });
});

describe('preview texts', () => {
  it.each([
    ['joins the segments of the text', async () => [[{ text: '일 시', lang: 'ko' }, { text: '반.', lang: 'ko' }]], '일 시 반.'],
    ['keeps the text when preparing fails', async () => { throw 'bad rule'; }, '1시 반.'],
    ['keeps the text when preparing gives nothing', async () => [[]], '1시 반.'],
  ])('%s', async (_name, answer, expected) => {
    invoke.mockImplementation(answer);
    expect(await voices.preparePreviewText('1시 반.')).toBe(expected);
    expect(invoke).toHaveBeenCalledWith('audio_prepare', { texts: ['1시 반.'], opts: { dialogue: false, maxLen: 400, rules: [] } });
  });
});

describe('the active controller', () => {
  const engine = () => ({ toggle: vi.fn(), nextSentence: vi.fn(), prevSentence: vi.fn(), stop: vi.fn() });

  it('answers false and does nothing without an open reader', () => {
    const e = engine();
    setActiveController({ engine: e, provider: () => null, title: 'Book' });
    setActiveController(null);
    expect(controlActive('toggle')).toBe(false);
    expect(Object.values(e).every((f) => f.mock.calls.length === 0)).toBe(true);
  });

  it.each([
    ['toggle', 'toggle'],
    ['next', 'nextSentence'],
    ['prev', 'prevSentence'],
    ['quit', 'stop'],
  ] as const)('passes "%s" to %s', (command, method) => {
    const e = engine();
    const provider = { begin: async () => [], advance: async () => null, show() {}, clear() {} };
    setActiveController({ engine: e, provider: () => provider, title: 'Book' });
    expect(controlActive(command)).toBe(true);
    for (const [name, fn] of Object.entries(e)) expect(fn.mock.calls.length).toBe(name === method ? 1 : 0);
    if (method === 'toggle') expect(e.toggle).toHaveBeenCalledWith(provider);
  });
});

describe('command wrappers', () => {
  it.each([
    ['audio_unload', () => speechApi.unload(), {}],
    ['audio_install_voice', () => speechApi.installVoice('kokoro'), { id: 'kokoro' }],
    ['audio_cancel_install', () => speechApi.cancelInstall('kokoro'), { id: 'kokoro' }],
    ['audio_delete_voice', () => speechApi.deleteVoice('kokoro'), { id: 'kokoro' }],
    ['audio_cloud_status', () => speechApi.cloudStatus(), {}],
    ['audio_cloud_set_key', () => speechApi.cloudSetKey('azure', null), { provider: 'azure', key: null }],
    ['audio_cloud_voices', () => speechApi.cloudVoices('azure', 'koreacentral'), { provider: 'azure', region: 'koreacentral' }],
    ['audio_cloud_cache_info', () => speechApi.cloudCacheInfo(), {}],
    ['audio_cloud_cache_clear', () => speechApi.cloudCacheClear(), {}],
    ['audio_set_playing', () => speechApi.setPlaying(true, false, 'Book'), { playing: true, background: false, title: 'Book' }],
  ] as const)('%s takes the keys the back end reads', async (command, call, args) => {
    invoke.mockResolvedValue(null);
    await call();
    expect(invoke).toHaveBeenCalledWith(command, args);
  });
});

describe('the system voice list of the settings page', () => {
  it('stores the chosen voice by its URI and follows the voice list', async () => {
    const synth = installSynth([voice('urn:ko-a', 'Yuna', 'ko-KR')]);
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    try {
      act(() => root.render(createElement(TtsSection)));
      synth.list = [...synth.list, voice('urn:en-a', 'Zira', 'en-US')];
      act(() => void synth.dispatchEvent(new Event('voiceschanged')));
      const select = host.querySelector<HTMLSelectElement>('select')!;
      expect(Array.from(select.options, (o) => o.value)).toEqual(['', 'urn:ko-a', 'urn:en-a']);
      act(() => {
        Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value')!.set!.call(select, 'urn:en-a');
        select.dispatchEvent(new Event('change', { bubbles: true }));
      });
      expect(uiSettings().tts.voice).toBe('urn:en-a');
      expect(select.value).toBe('urn:en-a');
    } finally {
      act(() => root.unmount());
      host.remove();
    }
  });
});
