// The cloud voice panel against a back end that answers as the speech commands do: services,
// keys, voice lists, previews, the cost estimate and the cache.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { setUiLanguage } = await import('../i18n');
const { toasts } = await import('../controls/toasts');
const { resetUiSettingsForTests, uiSettings, updateUiSettings } = await import('../stores/settings');
const { resetSpeechMemoryForTests } = await import('./api');
const { CloudVoicePanel, costLine, money, voice_matches_lang } = await import('./CloudVoicePanel');
import type { CloudVoiceInfo } from './api';
import type { CloudProviderInfo, SpeechRequest } from './types';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const TABLE: CloudProviderInfo[] = [
  { id: 'azure', name: 'Azure AI Speech', needsRegion: true, usdPerMChars: 15, signupUrl: 'https://portal.azure.com/x', models: ['neural'],
    suggested: [['ko', 'ko-KR-SunHiNeural'], ['en', 'en-US-AvaMultilingualNeural'], ['ja', 'ja-JP-NanamiNeural'], ['zh', 'zh-CN-XiaoxiaoNeural']] },
  { id: 'openai', name: 'OpenAI', needsRegion: false, usdPerMChars: 12, signupUrl: 'https://platform.openai.com/api-keys',
    models: ['gpt-4o-mini-tts', 'tts-1-hd', 'tts-1'], suggested: [['ko', 'marin'], ['en', 'marin'], ['ja', 'marin'], ['zh', 'marin']] },
  { id: 'google', name: 'Google Cloud TTS', needsRegion: false, usdPerMChars: 30, signupUrl: 'https://console.cloud.google.com/x', models: ['default'],
    suggested: [['ko', 'ko-KR-Chirp3-HD-Aoede']] },
  { id: 'elevenlabs', name: 'ElevenLabs', needsRegion: false, usdPerMChars: 100, signupUrl: 'https://elevenlabs.io/x',
    models: ['eleven_multilingual_v2', 'eleven_v3', 'eleven_flash_v2_5'], suggested: [] },
];

const voice = (id: string, lang: string, name = id, gender = ''): CloudVoiceInfo => ({ id, name, lang, gender });

/** The speech commands as the back end answers them; keys and voices per service. */
function backEnd({ keys = {} as Record<string, boolean>, voices = {} as Record<string, CloudVoiceInfo[]>, cache = { files: 0, bytes: 0 } } = {}) {
  const state = { keys: { ...keys }, cache, sealed: true as boolean, setKeyError: null as string | null };
  invoke.mockImplementation(async (name: string, args: Record<string, unknown>) => {
    switch (name) {
      case 'audio_cloud_providers': return TABLE;
      case 'audio_cloud_status': return TABLE.map((p) => ({ id: p.id, hasKey: p.id in state.keys, secure: state.keys[p.id] === true }));
      case 'audio_cloud_set_key': {
        if (state.setKeyError) throw state.setKeyError;
        const provider = args.provider as string;
        if (args.key === null) delete state.keys[provider];
        else state.keys[provider] = state.sealed;
        return args.key === null ? false : state.sealed;
      }
      case 'audio_cloud_voices': return voices[args.provider as string] ?? [];
      case 'audio_cloud_cache_info': return state.cache;
      case 'audio_cloud_cache_clear': state.cache = { files: 0, bytes: 0 }; return null;
      case 'audio_prepare': return [[{ text: `prepared ${(args.texts as string[])[0].slice(0, 5)}`, lang: 'en', dialogue: false, pauseAfterMs: 0 }]];
      default: return null;
    }
  });
  return state;
}

const player = { playOnce: vi.fn<(req: SpeechRequest) => Promise<'ended' | 'stopped'>>(), stop: vi.fn() };
let root: Root | null = null;
let host: HTMLDivElement;
let lastToast = 0;
const newToasts = () => toasts().filter((t) => t.id > lastToast).map((t) => [t.kind, t.message]);
const calls = (name: string) => invoke.mock.calls.filter((c) => c[0] === name).map((c) => c[1]);
const flush = async () => {
  for (let i = 0; i < 10; i++) await act(async () => { await Promise.resolve(); });
};

async function mount() {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(<CloudVoicePanel player={player} />));
  await flush();
}
const byLabel = <T extends Element = HTMLElement>(label: string) => host.querySelector<T & HTMLElement>(`[aria-label="${label}"]`);
const button = (text: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement | undefined;
const setValue = async (el: HTMLInputElement | HTMLSelectElement, value: string) => {
  await act(async () => {
    const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  });
  await flush();
};
const options = (label: string) => [...byLabel<HTMLSelectElement>(label)!.options].map((o) => [o.value, o.textContent]);
const previewButtons = () => [...host.querySelectorAll<HTMLButtonElement>('.cv-voice button')];
const chooseService = async (name: string) => {
  await act(async () => [...host.querySelectorAll<HTMLButtonElement>('[role=radio]')].find((b) => b.textContent === name)!.click());
  await flush();
};

beforeAll(async () => {
  await setUiLanguage('en');
});
beforeEach(() => {
  invoke.mockReset();
  player.playOnce.mockReset();
  player.playOnce.mockResolvedValue('ended');
  player.stop.mockReset();
  resetSpeechMemoryForTests();
  resetUiSettingsForTests();
  lastToast = Math.max(0, ...toasts().map((t) => t.id));
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
});

describe('figures', () => {
  it.each([
    ['azure', 15, 350, { perM: '$15', hour: '$0.32', book: '$4.50' }],
    ['elevenlabs', 100, 350, { perM: '$100', hour: '$2.10', book: '$30.00' }],
    ['openai', 12, 350, { perM: '$12', hour: '$0.25', book: '$3.60' }],
    ['google', 30, 350, { perM: '$30', hour: '$0.63', book: '$9.00' }],
    ['a slow reader', 0.01, 10, { perM: '$0.01', hour: '<$0.01', book: '<$0.01' }],
  ])('%s at %d $ per 1M and %d characters a minute', (_name, usd, cpm, want) => {
    expect(costLine(usd, cpm)).toEqual(want);
  });

  it('writes money with two decimals, or as below a cent', () => {
    expect([0, 0.99, 1, 31.5, 450, 12345.6].map(money)).toEqual(['<$0.01', '<$0.01', '$0.01', '$0.32', '$4.50', '$123.46']);
  });

  it('matches voices to languages', () => {
    const table: [string, string, boolean][] = [
      ['ko-KR', 'ko', true], ['KO-kr', 'ko', true], ['en-GB', 'ko', false], ['*', 'ja', true],
      ['cmn-CN', 'zh', true], ['yue-HK', 'zh', true], ['zh-TW', 'zh', true], ['cmn-CN', 'en', false], ['', 'en', false],
    ];
    for (const [lang, code, want] of table) expect(voice_matches_lang({ lang }, code), `${lang} ${code}`).toBe(want);
  });
});

describe('the cloud voice panel', () => {
  it('starts on Azure in koreacentral and asks for no voices without a key', async () => {
    backEnd();
    await mount();
    expect(host.querySelector('[role=radio][aria-checked=true]')!.textContent).toBe('Azure AI Speech');
    expect(byLabel<HTMLInputElement>('Region')!.value).toBe('koreacentral');
    expect(host.textContent).toContain('Add a key to load the voice list.');
    expect(host.querySelector('.cv-voices')).toBeNull();
    expect(calls('audio_cloud_voices')).toEqual([]);
    expect(byLabel<HTMLInputElement>('API key')!.placeholder).toBe('Paste API key');
    expect(host.textContent).toContain('About $15 per 1M characters · about $0.32 per hour of reading · about $4.50 per book (300k characters)');
    expect(host.textContent).toContain('Privacy: the text being read is sent to Azure AI Speech.');
    expect(button('Clear cache')!.disabled).toBe(true);
    expect(host.querySelector('.cv-cache .cv-note')!.textContent).toBe('0 files · 0 B');
  });

  it('saves a key, lists the voices, and removes the key again', async () => {
    backEnd({ voices: { azure: [voice('ko-KR-InJoonNeural', 'ko-KR', '인준 (ko-KR-InJoonNeural)', 'Male'), voice('en-US-Ava', 'en-US')] } });
    await mount();
    const field = byLabel<HTMLInputElement>('API key')!;
    expect(field.type).toBe('password');
    expect(field.autocomplete).toBe('off');
    expect(button('Save')!.disabled).toBe(true);
    await setValue(field, '   ');
    expect(button('Save')!.disabled).toBe(true);
    await setValue(field, '  secret-key  ');
    await act(async () => button('Save')!.click());
    await flush();
    expect(calls('audio_cloud_set_key')).toEqual([{ provider: 'azure', key: 'secret-key' }]);
    expect(newToasts()).toEqual([['success', 'Key saved and encrypted.']]);
    expect(byLabel<HTMLInputElement>('API key')!.value).toBe('');
    expect(byLabel<HTMLInputElement>('API key')!.placeholder).toBe('••••••••••••');
    expect(host.textContent).toContain('Your key is stored encrypted on this PC.');
    expect(calls('audio_cloud_voices')).toEqual([{ provider: 'azure', region: 'koreacentral' }]);
    expect(options('Korean voice')).toEqual([['', 'Suggested: SunHi'], ['ko-KR-InJoonNeural', '인준 (ko-KR-InJoonNeural) · Male']]);
    expect(options('English voice')).toEqual([['', 'Suggested: AvaMultilingual'], ['en-US-Ava', 'en-US-Ava']]);

    await act(async () => button('Remove key')!.click());
    await flush();
    expect(calls('audio_cloud_set_key').at(-1)).toEqual({ provider: 'azure', key: null });
    expect(newToasts().at(-1)).toEqual(['success', 'Key removed.']);
    expect(host.querySelector('.cv-voices')).toBeNull();
    expect(button('Remove key')).toBeUndefined();
  });

  it('says so when a key could only be stored unsealed, and shows a refusal as it came', async () => {
    const state = backEnd();
    state.sealed = false;
    await mount();
    await setValue(byLabel<HTMLInputElement>('API key')!, 'k1');
    await act(async () => button('Save')!.click());
    await flush();
    expect(newToasts()).toEqual([['info', 'Key saved. Encryption isn’t available on this PC, so it’s stored as a regular file.']]);
    expect(host.textContent).toContain('Your key is stored (encryption isn’t available on this PC).');

    state.setKeyError = 'The key could not be stored securely on this computer, so it was not saved.';
    await setValue(byLabel<HTMLInputElement>('API key')!, 'k2');
    await act(async () => button('Save')!.click());
    await flush();
    expect(newToasts().at(-1)).toEqual(['error', 'The key could not be stored securely on this computer, so it was not saved.']);
    // Nothing typed is lost: the key stays in the field for another try.
    expect(byLabel<HTMLInputElement>('API key')!.value).toBe('k2');
  });

  it('shows the model only for services with several, and a new service starts on its default model', async () => {
    backEnd();
    updateUiSettings({ audio: { cloud: { provider: 'openai', model: 'tts-1' } } });
    await mount();
    expect(byLabel<HTMLSelectElement>('Model')!.value).toBe('tts-1');
    expect(host.textContent).toContain('tts-1-hd favors audio quality');
    expect(byLabel('Region')).toBeNull();
    await chooseService('Azure AI Speech');
    expect(player.stop).toHaveBeenCalled();
    expect(uiSettings().audio.cloud).toMatchObject({ provider: 'azure', model: '' });
    expect(byLabel('Model')).toBeNull();
    await chooseService('Google Cloud TTS');
    expect(byLabel('Model')).toBeNull();
    await chooseService('ElevenLabs');
    expect(byLabel<HTMLSelectElement>('Model')!.value).toBe('eleven_multilingual_v2');
    await setValue(byLabel<HTMLSelectElement>('Model')!, 'eleven_v3');
    expect(uiSettings().audio.cloud.model).toBe('eleven_v3');
  });

  it('waits for a region before listing Azure voices, and lists them once the field is left', async () => {
    backEnd({ keys: { azure: true } });
    updateUiSettings({ audio: { cloud: { region: '  ' } } });
    await mount();
    expect(calls('audio_cloud_voices')).toEqual([]);
    expect(newToasts()).toEqual([]);
    const region = byLabel<HTMLInputElement>('Region')!;
    act(() => region.focus());
    await setValue(region, ' westeurope ');
    expect(calls('audio_cloud_voices')).toEqual([]);
    await act(async () => region.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    await flush();
    expect(uiSettings().audio.cloud.region).toBe('westeurope');
    expect(calls('audio_cloud_voices')).toEqual([{ provider: 'azure', region: 'westeurope' }]);
  });

  it('keeps only the answer of the latest request, and shows a failure as it came', async () => {
    backEnd({ keys: { azure: true, openai: true } });
    let answerAzure: (v: CloudVoiceInfo[]) => void = () => {};
    const base = invoke.getMockImplementation()!;
    invoke.mockImplementation((name: string, args: Record<string, unknown>) => {
      if (name === 'audio_cloud_voices' && args.provider === 'azure') return new Promise((r) => { answerAzure = r; });
        return base(name, args);
    });
    await mount();
    expect(host.textContent).toContain('Loading…');
    await chooseService('OpenAI');
    await act(async () => answerAzure([voice('ko-KR-Late', 'ko-KR')]));
    await flush();
    expect(options('Korean voice')).toEqual([['', 'Suggested: marin']]);
    expect(host.textContent).not.toContain('Loading…');

    updateUiSettings({ audio: { cloud: { provider: 'google' } } });
    backEnd({ keys: { google: true } });
    const google = invoke.getMockImplementation()!;
    invoke.mockImplementation((name: string, args: Record<string, unknown>) =>
      name === 'audio_cloud_voices' ? Promise.reject('Can’t reach the voice service.') : google(name, args));
    act(() => root!.unmount());
    await mount();
    // Opening the section lists the voices by itself: its failure is shown in place, no toast pops up.
    expect(newToasts()).toEqual([]);
    expect(host.querySelector('.cv-voices-hint')!.textContent).toBe('Can’t reach the voice service.');
    expect(host.querySelector('.cv-voices-hint')!.className).toContain('is-error');
  });

  it('offers the matching voices per language, keeps a saved voice the service dropped, and writes the choice', async () => {
    backEnd({ keys: { google: true }, voices: { google: [
      voice('ko-KR-Chirp3-HD-Aoede', 'ko-KR', 'ko-KR-Chirp3-HD-Aoede', 'female'), voice('cmn-CN-A', 'cmn-CN'), voice('yue-HK-B', 'yue-HK'),
      voice('any', '*', 'Any'), voice('ja-JP-C', 'ja-JP'),
    ] } });
    updateUiSettings({ audio: { cloud: { provider: 'google', voices: [{ lang: 'google:ja', voice: 'ja-JP-Gone' }, { lang: 'azure:ja', voice: 'x' }] } } });
    await mount();
    expect(options('Chinese voice')).toEqual([['', 'Auto'], ['cmn-CN-A', 'cmn-CN-A'], ['yue-HK-B', 'yue-HK-B'], ['any', 'Any']]);
    expect(options('Japanese voice')).toEqual([['', 'Auto'], ['ja-JP-Gone', 'ja-JP-Gone'], ['any', 'Any'], ['ja-JP-C', 'ja-JP-C']]);
    expect(byLabel<HTMLSelectElement>('Japanese voice')!.value).toBe('ja-JP-Gone');
    expect(options('Korean voice')[0]).toEqual(['', 'Suggested: Chirp3-HD-Aoede']);

    await setValue(byLabel<HTMLSelectElement>('Japanese voice')!, 'ja-JP-C');
    expect(uiSettings().audio.cloud.voices).toEqual([{ lang: 'azure:ja', voice: 'x' }, { lang: 'google:ja', voice: 'ja-JP-C' }]);
    await setValue(byLabel<HTMLSelectElement>('Japanese voice')!, '');
    expect(uiSettings().audio.cloud.voices).toEqual([{ lang: 'azure:ja', voice: 'x' }]);
  });

  it('previews a language with its voice, and without suggestions only once a voice is chosen', async () => {
    const state = backEnd({ keys: { elevenlabs: true }, voices: { elevenlabs: [voice('rachel', '*', 'Rachel', 'female')] } });
    updateUiSettings({ audio: { cloud: { provider: 'elevenlabs' } } });
    await mount();
    expect(previewButtons().map((b) => b.disabled)).toEqual([true, true, true, true]);

    await setValue(byLabel<HTMLSelectElement>('Korean voice')!, 'rachel');
    expect(previewButtons().map((b) => b.disabled)).toEqual([false, false, false, false]);
    state.cache = { files: 1, bytes: 2048 };
    await act(async () => previewButtons()[2].click());
    await flush();
    expect(calls('audio_prepare')[0]).toMatchObject({ texts: ['Hello! This is how your books will sound, even without an internet connection.'] });
    expect(player.playOnce.mock.calls).toEqual([[{
      kind: 'cloud', provider: 'elevenlabs', voice: 'rachel', text: 'prepared Hello', rate: 1, lang: 'ja', region: 'koreacentral', model: null,
    }]]);
    // The clip is cached now.
    expect(host.querySelector('.cv-cache .cv-note')!.textContent).toBe('1 file · 2 KB');
    expect(previewButtons().every((b) => b.getAttribute('aria-pressed') === 'false')).toBe(true);
  });

  it('stops a playing preview when pressed again, and reports a failed one', async () => {
    backEnd({ keys: { azure: true } });
    let end: (v: 'ended' | 'stopped') => void = () => {};
    player.playOnce.mockImplementation(() => new Promise((r) => { end = r; }));
    player.stop.mockImplementation(() => end('stopped'));
    await mount();
    await act(async () => previewButtons()[0].click());
    await flush();
    expect(calls('audio_prepare')[0]).toMatchObject({ texts: ['안녕하세요. 오늘도 좋은 책과 함께 편안한 시간 보내세요.'] });
    expect(player.playOnce.mock.calls[0][0]).toMatchObject({ voice: 'ko-KR-SunHiNeural', lang: 'ko', region: 'koreacentral' });
    expect(previewButtons().map((b) => [b.disabled, b.getAttribute('aria-pressed')])).toEqual([
      [false, 'true'], [true, 'false'], [true, 'false'], [true, 'false'],
    ]);
    await act(async () => previewButtons()[0].click());
    await flush();
    expect(player.stop).toHaveBeenCalled();
    expect(previewButtons().map((b) => b.disabled)).toEqual([false, false, false, false]);

    player.playOnce.mockRejectedValue('The API key isn’t valid.');
    await act(async () => previewButtons()[1].click());
    await flush();
    expect(newToasts()).toEqual([['error', 'Couldn’t play the preview: The API key isn’t valid.']]);
    expect(previewButtons()[1].getAttribute('aria-pressed')).toBe('false');
  });

  it('clears the cache, opens the key page and stops the player when it goes', async () => {
    const state = backEnd({ cache: { files: 1234, bytes: 5 * 1024 * 1024 } });
    await mount();
    expect(host.querySelector('.cv-cache .cv-note')!.textContent).toBe('1,234 files · 5 MB');
    await act(async () => button('Clear cache')!.click());
    await flush();
    expect(calls('audio_cloud_cache_clear')).toHaveLength(1);
    expect(state.cache.files).toBe(0);
    expect(host.querySelector('.cv-cache .cv-note')!.textContent).toBe('0 files · 0 B');
    expect(newToasts()).toEqual([['success', 'Cache cleared.']]);

    await act(async () => button('Open the Azure AI Speech key page')!.click());
    expect(calls('plugin:opener|open_url')).toEqual([{ url: 'https://portal.azure.com/x' }]);
    player.stop.mockClear();
    act(() => root!.unmount());
    root = null;
    expect(player.stop).toHaveBeenCalled();
  });

  it('shows nothing without a service table', async () => {
    invoke.mockRejectedValue('offline');
    await mount();
    expect(host.innerHTML).toBe('');
  });
});
