// The Voices section against a faked back end: the rows that depend on installed voices, the
// voice cards through an install's events, delete and preview, the per-language table's writes,
// the comparison's candidates, and the cloud voices' language match.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
vi.mock('../api/bridge', async (orig) => ({
  ...(await orig<typeof import('../api/bridge')>()),
  invoke: (...a: unknown[]) => invoke(...a),
  listen: async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
    handlers.set(event, handler);
    return () => handlers.delete(event);
  },
}));

const { setUiLanguage } = await import('../i18n');
const { toasts } = await import('../controls/toasts');
const { resetUiSettingsForTests, uiSettings, updateUiSettings } = await import('../stores/settings');
const { resetSpeechMemoryForTests } = await import('./api');
const { VoicesSection, installView, langsText, qualityLabelKey } = await import('./VoicesSection');
const { LangVoiceTable, writeLangVoice } = await import('./LangVoiceTable');
const { voice_matches_lang } = await import('./CloudVoicePanel');
import type { LangVoiceRow, SpeechStatus, VoiceStatus } from './types';
import type { SettingsPatch } from '../stores/settings';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const SUPERTONIC_LANGS = ['ko', 'en', 'ja', 'ar', 'bg', 'cs', 'da', 'de', 'el', 'es', 'et', 'fi', 'fr', 'hi', 'hr', 'hu', 'id', 'it',
  'lt', 'lv', 'nl', 'pl', 'pt', 'ro', 'ru', 'sk', 'sl', 'sv', 'tr', 'uk', 'vi'];

function catalogue(installed: string[] = [], installing: string[] = []): SpeechStatus {
  const row = (id: string, name: string, langs: string[], size: number, speakers: number, license: string, note: string,
    multilingual: boolean, recommended: boolean): VoiceStatus => ({
    id, name, langs, size, speakers, license, note, multilingual, recommended,
    installed: installed.includes(id), installing: installing.includes(id), diskSize: installed.includes(id) ? size + 4096 : 0,
  });
  return {
    runtimeInstalled: installed.length > 0,
    runtimeVersion: '1.13.8',
    voices: [
      row('supertonic3', 'Supertonic 3', SUPERTONIC_LANGS, 128774318, 10, 'OpenRAIL (Supertone)', 'supertonic', true, true),
      row('mimic3-ko-kss', 'KSS (Mimic 3)', ['ko'], 66838474, 1, 'CC BY-NC-SA 4.0', 'kss', false, false),
      row('piper-en-hfc', 'Piper HFC Female', ['en'], 21021379, 1, 'CC BY 4.0 (Hi-Fi TTS)', 'piper', false, false),
      row('piper-en-libritts', 'Piper LibriTTS-R', ['en'], 23398348, 904, 'CC BY 4.0 (LibriTTS-R)', 'libritts', false, false),
    ],
  };
}

type FakeVoice = Pick<SpeechSynthesisVoice, 'voiceURI' | 'name' | 'lang' | 'default' | 'localService'>;
const sysVoice = (voiceURI: string, name: string, lang: string): FakeVoice => ({ voiceURI, name, lang, default: false, localService: true });

class FakeSynth extends EventTarget {
  spoken: { text: string; voice: FakeVoice | null; lang: string; rate: number }[] = [];
  constructor(public list: FakeVoice[]) {
    super();
  }
  getVoices() {
    return this.list;
  }
  speak(u: { text: string; voice: FakeVoice | null; lang: string; rate: number; onend?: () => void }) {
    this.spoken.push({ text: u.text, voice: u.voice, lang: u.lang, rate: u.rate });
    setTimeout(() => u.onend?.(), 0);
  }
  cancel() {}
}
class FakeUtterance {
  voice: FakeVoice | null = null;
  lang = '';
  rate = 1;
  onend?: () => void;
  onerror?: (e: { error: string }) => void;
  constructor(public text: string) {}
}

function installSynth(list: FakeVoice[]) {
  const synth = new FakeSynth(list);
  Object.defineProperty(window, 'speechSynthesis', { value: synth, configurable: true, writable: true });
  Object.defineProperty(window, 'SpeechSynthesisUtterance', { value: FakeUtterance, configurable: true, writable: true });
  return synth;
}
function removeSynth() {
  delete (window as { speechSynthesis?: unknown }).speechSynthesis;
  delete (window as { SpeechSynthesisUtterance?: unknown }).SpeechSynthesisUtterance;
}

interface Backend {
  status: SpeechStatus;
  keys?: { id: string; hasKey: boolean; secure: boolean }[];
  fail?: Record<string, string>;
}
let backend: Backend;

function answer(name: string, args: Record<string, unknown>): Promise<unknown> {
  if (backend.fail?.[name]) return Promise.reject(backend.fail[name]);
  switch (name) {
    case 'audio_status':
      return Promise.resolve(structuredClone(backend.status));
    case 'audio_cloud_providers':
      return Promise.resolve([
        { id: 'azure', name: 'Azure', needsRegion: true, usdPerMChars: 15, signupUrl: 'https://example.com', models: [],
          suggested: [['ko', 'ko-KR-SunHiNeural']] },
      ]);
    case 'audio_cloud_status':
      return Promise.resolve(backend.keys ?? []);
    case 'audio_prepare':
      return Promise.resolve([[{ text: String((args.texts as string[])[0]), lang: 'ko', dialogue: false, pauseAfterMs: 0 }]]);
    default:
      return Promise.resolve(null);
  }
}

let root: Root | null = null;
let host: HTMLDivElement;
const calls = (name: string) => invoke.mock.calls.filter((c) => c[0] === name);
const flush = async () => {
  for (let i = 0; i < 8; i++) await act(async () => { await Promise.resolve(); });
};

async function mount(node: React.ReactNode = <VoicesSection />) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(node));
  await flush();
}

const card = (id: string) => host.querySelector<HTMLElement>(`[data-voice="${id}"]`)!;
const buttonIn = (el: Element, text: string) =>
  [...el.querySelectorAll('button')].find((b) => b.textContent?.includes(text) || b.getAttribute('aria-label') === text);
const selectBy = (label: string) => host.querySelector<HTMLSelectElement>(`select[aria-label="${label}"]`);
const optionLabels = (sel: HTMLSelectElement | null) => [...(sel?.options ?? [])].map((o) => o.textContent);
async function choose(sel: HTMLSelectElement, value: string) {
  await act(async () => {
    sel.value = value;
    sel.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await flush();
}
async function click(el: Element | undefined) {
  expect(el).toBeTruthy();
  await act(async () => (el as HTMLElement).click());
  await flush();
}
async function emit(payload: unknown) {
  await act(async () => handlers.get('audio://install')?.({ event: 'audio://install', payload }));
  await flush();
}

let lastToast = 0;
const newToasts = () => toasts().filter((t) => t.id > lastToast).map((t) => [t.kind, t.message]);

beforeAll(async () => {
  await setUiLanguage('en');
});
beforeEach(() => {
  resetUiSettingsForTests();
  resetSpeechMemoryForTests();
  removeSynth();
  handlers.clear();
  backend = { status: catalogue() };
  invoke.mockReset();
  invoke.mockImplementation((name: string, args: Record<string, unknown>) => answer(name, args));
  lastToast = Math.max(0, ...toasts().map((t) => t.id));
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
});

describe('labels', () => {
  it.each([
    [3, 'audio.qFast'], [4, 'audio.qFast'], [5, 'audio.qBalanced'], [6, 'audio.qBalanced'], [7, 'audio.qBalanced'],
    [8, 'audio.qBest'], [10, 'audio.qBest'],
  ])('quality %i is %s', (q, key) => {
    expect(qualityLabelKey(q)).toBe(key);
  });

  it.each([
    [['ko'], 'Korean'],
    [['ko', 'en'], 'Korean·English'],
    [['ko', 'en', 'ja', 'zh'], 'Korean·English and 2 more'],
    [SUPERTONIC_LANGS, 'Korean·English and 29 more'],
  ])('languages %j read %s', (codes, text) => {
    expect(langsText(codes)).toBe(text);
  });

  it.each([
    ['installing from the status alone', { installing: true }, undefined, { installing: true, bar: null }],
    ['extract fills the bar', { installing: false }, { stage: 'extract', received: 5, total: 9 }, { bar: 1, label: 'Extracting…' }],
    ['download without a size', { installing: false }, { stage: 'download', received: 500, total: 0 }, { bar: 0, label: 'Downloading…' }],
    ['download with a size', { installing: false }, { stage: 'download', received: 512, total: 2048 },
      { bar: 0.25, label: '512 B / 2 KB' }],
    ['runtime', { installing: false }, { stage: 'runtime', received: 1, total: 4 }, { bar: 0.25, label: 'Downloading voice engine…' }],
    ['done ends it', { installing: false }, { stage: 'done', received: 0, total: 0 }, { installing: false, bar: null }],
    ['asked for, nothing back yet', { installing: false }, { stage: 'download', received: 0, total: 9, connecting: true },
      { installing: true, bar: null, label: 'Connecting to the download server…' }],
    ['failed without a network', { installing: false }, { stage: 'error', received: 0, total: 0, error: 'no network connection', cause: 'offline' },
      { installing: false, failure: { text: 'This computer isn’t connected to a network. Connect to the internet and try again.', detail: 'no network connection' } }],
    ['failed for an unknown cause', { installing: false }, { stage: 'error', received: 0, total: 0, error: 'boom', cause: 'other thing' },
      { installing: false, failure: { text: 'Something went wrong while installing the voice.', detail: 'boom' } }],
  ])('install view: %s', (_, v, p, expected) => {
    const progress = p ? { id: 'x', error: null, ...p } as Parameters<typeof installView>[1] : undefined;
    expect(installView(v, progress)).toMatchObject(expected);
  });

  it.each([
    ['ko-KR', 'ko', true], ['KO-kr', 'ko', true], ['en-US', 'ko', false], ['*', 'ja', true],
    ['cmn-CN', 'zh', true], ['yue-HK', 'zh', true], ['zh-TW', 'zh', true], ['cmn-CN', 'ko', false], ['ja-JP', 'zh', false],
  ])('a cloud voice of %s matches %s: %s', (lang, code, expected) => {
    expect(voice_matches_lang({ lang }, code)).toBe(expected);
  });
});

describe('offline voice rows', () => {
  it('with no voice installed shows only download buttons and the runtime note', async () => {
    await mount();
    expect(selectBy('Default voice')).toBeNull();
    expect(host.textContent).not.toContain('On a slow PC');
    expect(host.querySelector('input[aria-label="Quality"]')).toBeNull();
    expect(host.textContent).toContain('sherpa-onnx 1.13.8, about 8 MB');
    for (const v of backend.status.voices) expect(buttonIn(card(v.id), 'Download')?.textContent).toMatch(/^Download \(/);
    expect(buttonIn(card('supertonic3'), 'Download')!.className).toContain('btn-primary');
    expect(buttonIn(card('piper-en-hfc'), 'Download')!.className).not.toContain('btn-primary');
    expect(card('supertonic3').textContent).toContain('Korean·English and 29 more');
    expect(card('piper-en-hfc').textContent).toContain('20 MB · 1 voice · CC BY 4.0 (Hi-Fi TTS) license');
  });

  it('offers ten speakers of a large voice and a one-speaker voice by its name, and writes the choice', async () => {
    backend.status = catalogue(['piper-en-hfc', 'piper-en-libritts']);
    await mount();
    expect(host.textContent).not.toContain('about 8 MB');
    const sel = selectBy('Default voice')!;
    expect(optionLabels(sel)).toEqual([
      'Piper HFC Female',
      ...Array.from({ length: 10 }, (_, i) => `Piper LibriTTS-R · Voice ${i + 1}`),
    ]);
    await choose(sel, 'piper-en-libritts|7');
    expect(uiSettings().audio).toMatchObject({ neuralVoice: 'piper-en-libritts', neuralSid: 7 });
  });

  it('labels the quality slider and writes quality and slow-PC choices', async () => {
    backend.status = catalogue(['piper-en-hfc']);
    await mount();
    const output = () => host.querySelector('.slider output')!.textContent;
    expect(output()).toBe('Balanced');
    await act(async () => updateUiSettings({ audio: { quality: 4 } }));
    expect(output()).toBe('Fast');
    await act(async () => updateUiSettings({ audio: { quality: 8 } }));
    expect(output()).toBe('Most natural');
    await click(buttonIn(host, 'Never pause'));
    expect(uiSettings().audio.priority).toBe('smooth');
  });

  it('follows an install through its events to the end', async () => {
    await mount();
    await click(buttonIn(card('piper-en-hfc'), 'Download'));
    expect(calls('audio_install_voice')).toEqual([['audio_install_voice', { id: 'piper-en-hfc' }]]);
    expect(buttonIn(card('piper-en-hfc'), 'Cancel')).toBeTruthy();
    expect(card('piper-en-hfc').textContent).toContain('Connecting to the download server…');
    expect(card('piper-en-hfc').querySelector('[role=progressbar]')!.getAttribute('aria-valuenow')).toBeNull();
    await emit({ id: 'piper-en-hfc', stage: 'download', received: 512, total: 2048, error: null });
    expect(card('piper-en-hfc').textContent).toContain('512 B / 2 KB');

    await emit({ id: 'piper-en-hfc', stage: 'download', received: 0, total: 0, error: null });
    expect(card('piper-en-hfc').textContent).toContain('Downloading…');
    await emit({ id: 'piper-en-hfc', stage: 'extract', received: 21021379, total: 21021379, error: null });
    expect(card('piper-en-hfc').querySelector('[role=progressbar]')!.getAttribute('aria-valuenow')).toBe('100');
    expect(card('piper-en-hfc').textContent).toContain('Extracting…');

    await click(buttonIn(card('piper-en-hfc'), 'Cancel'));
    expect(calls('audio_cancel_install')).toEqual([['audio_cancel_install', { id: 'piper-en-hfc' }]]);

    const before = calls('audio_status').length;
    backend.status = catalogue(['piper-en-hfc']);
    await emit({ id: 'piper-en-hfc', stage: 'done', received: 0, total: 0, error: null });
    expect(calls('audio_status').length).toBe(before + 1);
    expect(newToasts()).toEqual([['success', 'Voice installed. Your books will now be read in high quality']]);
    expect(buttonIn(card('piper-en-hfc'), 'Delete')).toBeTruthy();
    expect(card('piper-en-hfc').textContent).toContain('Installed');
  });

  it.each([
    ['cancelled', {}, []],
    ['error', { error: null, cause: null }, [['error', 'Couldn’t download the voice: Something went wrong while installing the voice.']]],
  ])('an install ending in %s refetches the status and toasts %j', async (stage, extra, expected) => {
    await mount();
    await click(buttonIn(card('mimic3-ko-kss'), 'Download'));
    const before = calls('audio_status').length;
    await emit({ id: 'mimic3-ko-kss', stage, received: 0, total: 0, error: null, ...extra });
    expect(calls('audio_status').length).toBe(before + 1);
    expect(newToasts()).toEqual(expected);
    expect(buttonIn(card('mimic3-ko-kss'), stage === 'error' ? 'Try again' : 'Download')).toBeTruthy();
  });

  it('a failed install says what happened, keeps the detail aside and tries again', async () => {
    await mount();
    await click(buttonIn(card('mimic3-ko-kss'), 'Download'));
    const raw = 'error sending request for url (https://github.com/x.tar.bz2.sha256): Could not resolve host: github.com';
    await emit({ id: 'mimic3-ko-kss', stage: 'error', received: 0, total: 0, error: raw, cause: 'unreachable' });
    const text = 'Couldn’t reach the download server. Check your internet connection or proxy settings.';
    expect(newToasts()).toEqual([['error', `Couldn’t download the voice: ${text}`]]);
    const failure = card('mimic3-ko-kss').querySelector('.vs-card-failure')!;
    expect(failure.querySelector('.vs-card-failure-text')!.textContent).toBe(text);
    expect(failure.querySelector('.vs-card-failure-detail')!.textContent).toBe(raw);

    await click(buttonIn(card('mimic3-ko-kss'), 'Try again'));
    expect(calls('audio_install_voice')).toEqual([['audio_install_voice', { id: 'mimic3-ko-kss' }], ['audio_install_voice', { id: 'mimic3-ko-kss' }]]);
    expect(card('mimic3-ko-kss').querySelector('.vs-card-failure')).toBeNull();
    expect(card('mimic3-ko-kss').textContent).toContain('Connecting to the download server…');
  });

  it('a refused install toasts its error and gives the button back', async () => {
    backend.fail = { audio_install_voice: 'unknown voice x' };
    await mount();
    await click(buttonIn(card('supertonic3'), 'Download'));
    expect(newToasts()).toEqual([['error', 'unknown voice x']]);
    expect(buttonIn(card('supertonic3'), 'Download')).toBeTruthy();
  });

  it('shows a running install that the status reports with its cancel button', async () => {
    backend.status = catalogue([], ['piper-en-libritts']);
    await mount();
    expect(buttonIn(card('piper-en-libritts'), 'Cancel')).toBeTruthy();
    expect(card('piper-en-libritts').querySelector('[role=progressbar]')).toBeNull();
  });

  it('deletes a voice, refetches and says so; a failed delete shows its error', async () => {
    backend.status = catalogue(['mimic3-ko-kss']);
    await mount();
    backend.status = catalogue();
    await click(buttonIn(card('mimic3-ko-kss'), 'Delete'));
    expect(calls('audio_delete_voice')).toEqual([['audio_delete_voice', { id: 'mimic3-ko-kss' }]]);
    expect(newToasts()).toEqual([['info', 'Voice deleted']]);
    expect(buttonIn(card('mimic3-ko-kss'), 'Download')).toBeTruthy();

    backend.status = catalogue(['piper-en-hfc']);
    act(() => root?.unmount());
    await mount();
    lastToast = Math.max(0, ...toasts().map((t) => t.id));
    backend.fail = { audio_delete_voice: 'The file is in use (os error 32)' };
    await click(buttonIn(card('piper-en-hfc'), 'Delete'));
    expect(newToasts()).toEqual([['error', 'The file is in use (os error 32)']]);
  });

  it.each([
    ['the default multilingual voice in Korean', 'supertonic3', { neuralVoice: 'supertonic3', neuralSid: 4, quality: 9 },
      { voice: 'supertonic3', sid: 4, speed: 1, lang: 'ko', steps: 9, text: '안녕하세요. 오늘도 좋은 책과 함께 편안한 시간 보내세요.' }],
    ['another voice with speaker 0 and no language', 'piper-en-libritts', { neuralVoice: 'supertonic3', neuralSid: 4 },
      { voice: 'piper-en-libritts', sid: 0, speed: 1, lang: null, steps: 6,
        text: 'Hello! This is how your books will sound, even without an internet connection.' }],
  ])('previews %s', async (_, id, audio, expected) => {
    backend.status = catalogue(['supertonic3', 'piper-en-libritts']);
    updateUiSettings({ audio } as SettingsPatch);
    await mount();
    await click(buttonIn(card(id), 'Preview'));
    expect(calls('audio_synthesize').map((c) => c[1])).toEqual([expected]);
    // There is no audio output in this test, so the preview ends in its failure toast.
    expect(newToasts()[0]?.[1]).toMatch(/^Couldn’t play the preview: /);
    expect(buttonIn(card(id), 'Preview')!.getAttribute('aria-pressed')).toBe('false');
  });

  it('writes engine and pause choices and shows the cloud panel only for the cloud engine', async () => {
    await mount();
    expect(host.querySelector('.cv-panel')).toBeNull();
    await click(buttonIn(host, 'Long'));
    expect(uiSettings().audio.pauses).toBe('long');
    await click(buttonIn(host, 'Cloud voice'));
    expect(uiSettings().audio.backend).toBe('cloud');
    expect(host.querySelector('.cv-panel')).not.toBeNull();
  });

  it('keeps the last status when a refetch fails', async () => {
    backend.status = catalogue(['mimic3-ko-kss']);
    await mount();
    backend.fail = { audio_status: 'boom' };
    await emit({ id: 'mimic3-ko-kss', stage: 'cancelled', received: 0, total: 0, error: null });
    expect(buttonIn(card('mimic3-ko-kss'), 'Delete')).toBeTruthy();
  });

  it('hides the per-language table when automatic switching is off', async () => {
    await mount();
    expect(host.querySelector('.vs-lang-table')).not.toBeNull();
    await click(host.querySelector('button[role=switch][aria-label="Switch language automatically"]')!);
    expect(uiSettings().audio.autoLang).toBe(false);
    expect(host.querySelector('.vs-lang-table')).toBeNull();
  });
});

describe('LangVoiceTable', () => {
  const rows: LangVoiceRow[] = [
    { lang: 'ko', system: 'ms-ko', neural: 'supertonic3', sid: 2 },
    { lang: 'en', system: 'ms-en', neural: 'piper-en-libritts', sid: 5 },
    { lang: 'ja', system: null, neural: null, sid: 0 },
  ];
  const systemVoices = [
    sysVoice('ms-ko', 'Microsoft Heami - Korean (Korean)', 'ko-KR'),
    sysVoice('ms-en', 'Microsoft Zira - English (United States)', 'en-US'),
    sysVoice('ms-en2', 'Microsoft  Mark - English (United States)', 'EN-gb'),
    sysVoice('ja-1', 'Kyoko', 'ja-JP'),
  ] as SpeechSynthesisVoice[];

  async function mountTable(backendKind: string) {
    updateUiSettings({ audio: { backend: backendKind, langVoices: rows } });
    const installed = catalogue(['supertonic3', 'piper-en-hfc', 'piper-en-libritts']).voices.filter((v) => v.installed);
    await mount(<LangVoiceTable installed={installed} systemVoices={systemVoices} />);
  }

  it.each<[string, string, string, LangVoiceRow[]]>([
    ['system', 'en', 'ms-en2', [rows[0], rows[2], { lang: 'en', system: 'ms-en2', neural: 'piper-en-libritts', sid: 5 }]],
    ['system', 'ko', '', [rows[1], rows[2], { lang: 'ko', system: null, neural: 'supertonic3', sid: 2 }]],
    ['system', 'zh', '', [...rows, { lang: 'zh', system: null, neural: null, sid: 0 }]],
    ['neural', 'en', 'piper-en-hfc|0', [rows[0], rows[2], { lang: 'en', system: 'ms-en', neural: 'piper-en-hfc', sid: 0 }]],
    ['neural', 'ko', 'supertonic3|9', [rows[1], rows[2], { lang: 'ko', system: 'ms-ko', neural: 'supertonic3', sid: 9 }]],
    ['neural', 'en', '|0', [rows[0], rows[2], { lang: 'en', system: 'ms-en', neural: null, sid: 0 }]],
  ])('with the %s engine, choosing %s = %j writes only that field', async (kind, lang, value, expected) => {
    await mountTable(kind);
    const name = { ko: 'Korean', en: 'English', ja: 'Japanese', zh: 'Chinese' }[lang];
    await choose(selectBy(`${name} voice`)!, value);
    expect(uiSettings().audio.langVoices).toEqual(expected);
  });

  it('offers the voices of each language: Windows voices without "Microsoft ", offline voices by speaker', async () => {
    await mountTable('system');
    expect(optionLabels(selectBy('English voice'))).toEqual(['Auto', 'Zira - English (United States)', 'Mark - English (United States)']);
    expect(optionLabels(selectBy('Chinese voice'))).toEqual(['Auto']);
    expect(selectBy('Korean voice')!.value).toBe('ms-ko');
    act(() => root?.unmount());
    await mountTable('neural');
    expect(optionLabels(selectBy('English voice'))).toEqual([
      'Auto', 'Supertonic 3 · Voice 1', ...Array.from({ length: 9 }, (_, i) => `Supertonic 3 · Voice ${i + 2}`),
      'Piper HFC Female', ...Array.from({ length: 10 }, (_, i) => `Piper LibriTTS-R · Voice ${i + 1}`),
    ]);
    expect(optionLabels(selectBy('Japanese voice'))).toHaveLength(11);
    expect(selectBy('English voice')!.value).toBe('piper-en-libritts|5');
    expect(selectBy('Japanese voice')!.value).toBe('|0');
  });

  it('puts a new language\'s row after the others, in their order', () => {
    expect(writeLangVoice(rows, 'ja', { neural: 'supertonic3', sid: 1 })).toEqual([
      rows[0], rows[1], { lang: 'ja', system: null, neural: 'supertonic3', sid: 1 },
    ]);
  });
});

describe('comparison', () => {
  const rowNames = () => [...host.querySelectorAll('.vs-compare-row')].map((r) => r.getAttribute('data-candidate'));

  it('compares the voices of the sentence\'s language without Korean voices or a key, and has nothing to compare without either', async () => {
    backend.status = catalogue(['piper-en-hfc']);
    await mount();
    expect(rowNames()).toEqual(['n:piper-en-hfc']);
    act(() => root?.unmount());
    root = null;
    host.remove();
    backend.status = catalogue([]);
    await mount();
    expect(host.textContent).toContain('No voices to compare.');
  });

  it('lists up to three Korean Windows voices, the Korean offline voices and the keyed cloud voice', async () => {
    installSynth([
      sysVoice('k1', 'Microsoft Heami - Korean (Korean)', 'ko-KR'), sysVoice('k2', 'Microsoft SunHi Online (Natural) - Korean (Korea)', 'ko-KR'),
      sysVoice('k3', 'Yuna', 'ko-KR'), sysVoice('k4', 'Zeta', 'ko-KR'), sysVoice('e1', 'Zira', 'en-US'),
    ]);
    backend.status = catalogue(['supertonic3', 'mimic3-ko-kss', 'piper-en-hfc']);
    backend.keys = [{ id: 'azure', hasKey: true, secure: true }];
    await mount();
    expect(rowNames()).toEqual(['s:k1', 's:k2', 's:k3', 'n:supertonic3', 'n:mimic3-ko-kss', 'c:azure:ko-KR-SunHiNeural']);
    const names = [...host.querySelectorAll('.vs-compare-name')].map((n) => n.textContent);
    expect(names).toEqual(['Heami', 'SunHi Online (Natural)', 'Yuna', 'Supertonic 3', 'KSS (Mimic 3)', 'Azure · SunHi']);
  });

  it.each<[string, Partial<Backend>]>([
    ['no key', { keys: [{ id: 'azure', hasKey: false, secure: false }] }],
    ['a key of another service', { keys: [{ id: 'openai', hasKey: true, secure: true }] }],
    ['a failed key read', { keys: [{ id: 'azure', hasKey: true, secure: true }], fail: { audio_cloud_status: 'nope' } }],
  ])('falls back to the voice the player would choose for Korean and leaves the cloud out with %s', async (_, more) => {
    installSynth([sysVoice('e1', 'Zira', 'en-US')]);
    Object.assign(backend, more);
    await mount();
    expect(rowNames()).toEqual(['s:e1']);
  });

  it('plays a Windows voice with the rate, times it, and uses it', async () => {
    const synth = installSynth([sysVoice('k1', 'Microsoft Heami - Korean (Korean)', 'ko-KR')]);
    updateUiSettings({ tts: { rate: 1.4 }, audio: { backend: 'neural' } });
    await mount();
    const row = host.querySelector('[data-candidate="s:k1"]')!;
    await click(buttonIn(row, 'Preview'));
    await act(async () => { await new Promise((r) => setTimeout(r, 5)); });
    await flush();
    expect(synth.spoken).toEqual([{ text: 'On March 5, 2024 at 3 p.m., we met at the station. “It’s been so long!” she said with a smile.',
      voice: synth.list[0], lang: 'ko-KR', rate: 1.4 }]);
    expect(row.querySelector('.vs-compare-time')!.textContent).toMatch(/^\d+\.\d sec$/);
    await click(buttonIn(row, 'Read with this voice'));
    expect(uiSettings().audio.backend).toBe('system');
    expect(uiSettings().tts.voice).toBe('k1');
    expect(row.textContent).toContain('In use');
  });

  it('plays an offline voice through the section player with the clamped rate and uses it with its speaker', async () => {
    backend.status = catalogue(['supertonic3']);
    updateUiSettings({ tts: { rate: 3 }, audio: { neuralVoice: 'supertonic3', neuralSid: 3, quality: 5 } });
    await mount();
    const row = host.querySelector('[data-candidate="n:supertonic3"]')!;
    await click(buttonIn(row, 'Preview'));
    expect(calls('audio_prepare').at(-1)![1]).toMatchObject({ opts: { dialogue: false, maxLen: 400, rules: [] } });
    expect(calls('audio_synthesize').at(-1)![1]).toMatchObject({ voice: 'supertonic3', sid: 3, speed: 2.5, lang: 'ko', steps: 5 });
    await click(buttonIn(row, 'Read with this voice'));
    expect(uiSettings().audio).toMatchObject({ backend: 'neural', neuralVoice: 'supertonic3', neuralSid: 3 });
    expect(row.textContent).toContain('In use');
  });
});
