// The read-aloud bar and the audio overlay of the reader: the bar's choices and texts, its
// popovers and the quick pronunciation fix, the offer of a better voice with its install, and
// what the overlay tells the back end (tray state, freeing the engines) and does on its own
// (warm-up, preheat, device changes, ambient sound).
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ReadAloudState } from './engine';

type Listener = (e: { event: string; payload: unknown }) => void;
const invoke = vi.fn();
const listeners = new Map<string, Set<Listener>>();
vi.mock('../api/bridge', async (orig) => ({
  ...(await orig<typeof import('../api/bridge')>()),
  invoke: (...a: unknown[]) => invoke(...a),
  listen: async (event: string, handler: Listener) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)!.add(handler);
    return () => listeners.get(event)?.delete(handler);
  },
}));

const { setUiLanguage } = await import('../i18n');
const { resetUiSettingsForTests, uiSettings, updateUiSettings } = await import('../stores/settings');
const { toasts } = await import('../controls/toasts');
const { resetSpeechMemoryForTests } = await import('./api');
const { ambientPlayer } = await import('./ambient');
const { ReadAloudBar } = await import('./ReadAloudBar');
const { AudioOverlay, PREHEAT_AFTER_MS, UNLOAD_AFTER_MS, WARM_UP_AFTER_MS } = await import('./AudioOverlay');
const { clockText, errorMessage, rateChoices, systemVoiceLabel } = await import('./barParts');
const { pronunciationWords, withQuickRule } = await import('./pronunciation');
const { controlActive } = await import('./voices');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const IDLE: ReadAloudState = {
  status: 'idle', index: 0, total: 0, sleep: 0, sleepEndsAt: null, error: null, backend: 'system', sentence: '', repeat: 0, translating: false, lang: null,
};

/** The engine as the bar and the overlay see it, with every call recorded. */
class FakeEngine {
  state: ReadAloudState = IDLE;
  private subs = new Set<(s: ReadAloudState) => void>();
  estimate: { chapter: number; book: number } | null = null;
  subscribe(l: (s: ReadAloudState) => void) {
    this.subs.add(l);
    return () => this.subs.delete(l);
  }
  set(patch: Partial<ReadAloudState>) {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.subs]) l(this.state);
  }
  toggle = vi.fn();
  pause = vi.fn();
  stop = vi.fn();
  nextSentence = vi.fn();
  prevSentence = vi.fn();
  reveal = vi.fn();
  refresh = vi.fn();
  setSleep = vi.fn();
  warmUp = vi.fn(async () => {});
  preheat = vi.fn(async () => {});
  setBookInfo = vi.fn();
  estimates = () => this.estimate;
}

const provider = { begin: async () => [], advance: async () => null, show: () => {}, clear: () => {} };

let root: Root | null = null;
let host: HTMLDivElement;
const flush = async () => {
  for (let i = 0; i < 8; i++) await act(async () => { await Promise.resolve(); });
};
async function mount(node: React.ReactNode) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(node));
  await flush();
}
const emit = (event: string, payload: unknown) => act(() => {
  for (const h of listeners.get(event) ?? []) h({ event, payload });
});
const $ = <T extends Element = HTMLElement>(sel: string) => host.querySelector<T>(sel);
const byLabel = (label: string) => host.querySelector<HTMLElement>(`[aria-label="${label}"]`);
const click = (el: Element | null) => act(() => (el as HTMLElement).click());
const change = (el: Element | null, value: string) => act(() => {
  const input = el as HTMLInputElement | HTMLSelectElement;
  const proto = Object.getPrototypeOf(input);
  Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(input, value);
  input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
});

const fakeSynth = { getVoices: () => voices, addEventListener: () => {}, removeEventListener: () => {}, speak: () => {}, cancel: () => {} };
let voices: { voiceURI: string; name: string; lang: string; default: boolean }[] = [];

const status = (voicesList: object[]) => ({ runtimeInstalled: true, runtimeVersion: '1.13.8', voices: voicesList });
const voice = (id: string, over: object = {}) => ({
  id, name: id, langs: ['ko'], size: 120_000_000, speakers: 1, license: '', note: '', multilingual: false,
  recommended: false, installed: false, installing: false, diskSize: 0, ...over,
});

beforeAll(async () => {
  await setUiLanguage('en');
});
beforeEach(() => {
  invoke.mockReset();
  invoke.mockImplementation(async (name: string) => (name === 'audio_status' ? status([]) : null));
  listeners.clear();
  resetUiSettingsForTests();
  resetSpeechMemoryForTests();
  voices = [
    { voiceURI: 'en-1', name: 'Microsoft Mark - English (United States)', lang: 'en-US', default: true },
    { voiceURI: 'ko-1', name: 'Microsoft SunHi Online (Natural) - Korean (Korea)', lang: 'ko-KR', default: false },
  ];
  Object.defineProperty(window, 'speechSynthesis', { value: fakeSynth, configurable: true });
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete (window as { speechSynthesis?: unknown }).speechSynthesis;
});

describe('the bar\'s texts', () => {
  it.each([
    [1, [0.5, 0.75, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3]],
    [1.3, [0.5, 0.75, 0.9, 1, 1.1, 1.25, 1.3, 1.5, 1.75, 2, 2.5, 3]],
    [4, [0.5, 0.75, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4]],
  ])('rates offered at %d', (current, want) => {
    expect(rateChoices(current)).toEqual(want);
  });

  it.each([
    [{ name: 'Microsoft SunHi Online (Natural) - Korean (Korea)', lang: 'ko-KR' }, 'SunHi (ko-KR)'],
    [{ name: 'Microsoft Heami - Korean', lang: 'ko-KR' }, 'Heami (ko-KR)'],
    [{ name: 'Google 한국의', lang: 'ko-KR' }, 'Google 한국의 (ko-KR)'],
    [{ name: 'Microsoft Aria Online', lang: 'en-US' }, 'Aria (en-US)'],
  ])('names the voice %j', (v, want) => {
    expect(systemVoiceLabel(v)).toBe(want);
  });

  it.each([
    [null, false, null],
    ['unsupported', false, null],
    ['neural:model files not found', false, null],
    ['neural:Couldn’t generate speech', true, 'Couldn’t generate speech'],
    ['audio-device', true, 'reader.ttsAudioDevice'],
    ['no-voices', true, 'reader.ttsNoVoices'],
    ['no-lang-voice:ko', true, 'audio.noLangVoice {"lang":"audio.lang.ko"}'],
    ['system-voice', true, 'reader.ttsError'],
    ['cloud:The key was refused.', false, 'The key was refused.'],
    ['something broke', true, 'reader.ttsError'],
  ])('error %j (stopped %j)', (error, stopped, want) => {
    const t = (k: string, p?: Record<string, unknown>) => (p ? `${k} ${JSON.stringify(p)}` : k);
    expect(errorMessage(error, t, stopped)).toBe(want);
  });

  it.each([[65_000, '1:05'], [0, '0:00'], [59_001, '1:00'], [3_600_000, '60:00'], [-5, '0:00']])('sleep clock %d ms', (ms, want) => {
    expect(clockText(ms)).toBe(want);
  });

  it.each([
    ['Dr. Kim said, “Hello, Kim!” (Really?)', ['Dr', 'Kim', 'said', 'Hello', 'Really']],
    ['「오늘은」 『맑음』… 그래 a b', ['오늘은', '맑음', '그래']],
    ['‘Quote’ and "double"', ['Quote', 'and', 'double']],
    [Array.from({ length: 30 }, (_, i) => `w${i}`).join(' '), Array.from({ length: 24 }, (_, i) => `w${i}`)],
  ])('pronunciation words of %j', (sentence, want) => {
    expect(pronunciationWords(sentence)).toEqual(want);
  });

  it('adds a quick rule at the end, trimmed, in place of one with the same original text', () => {
    const rules = [{ id: 'a', from: 'Dr.', to: 'Doctor', regex: false, enabled: true }, { id: 'b', from: 'Kim', to: 'Gim', regex: true, enabled: false }];
    expect(withQuickRule(rules, ' Kim ', ' 킴 ', 36 ** 3)).toEqual([rules[0], { id: 'p1000', from: 'Kim', to: '킴', regex: false, enabled: true }]);
  });
});

describe('the bar', () => {
  it('offers only a way out when there is nothing to speak with', async () => {
    delete (window as { speechSynthesis?: unknown }).speechSynthesis;
    const onClose = vi.fn();
    await mount(<ReadAloudBar engine={new FakeEngine() as never} provider={provider} onClose={onClose} />);
    expect($('.rab')!.textContent).toBe('Read aloud isn’t available on this PC.');
    await click(byLabel('Close read aloud'));
    expect(onClose).toHaveBeenCalled();
  });

  it('warms the voice up on opening only while idle', async () => {
    const reading = new FakeEngine();
    reading.state = { ...IDLE, status: 'loading' };
    await mount(<ReadAloudBar engine={reading as never} provider={provider} onClose={() => {}} />);
    expect(reading.warmUp).not.toHaveBeenCalled();
  });

  it('drives the engine: play while idle, the rest once reading', async () => {
    const engine = new FakeEngine();
    await mount(<ReadAloudBar engine={engine as never} provider={provider} onClose={() => {}} />);
    expect(engine.warmUp).toHaveBeenCalled();
    for (const label of ['Previous sentence', 'Next sentence', 'Stop', 'Go to the current sentence']) {
      expect((byLabel(label) as HTMLButtonElement).disabled, label).toBe(true);
    }
    await click(byLabel('Start reading aloud'));
    expect(engine.toggle).toHaveBeenCalledWith(provider);
    await act(() => engine.set({ status: 'loading' }));
    expect($('.rab-play .spinner')).not.toBeNull();
    await act(() => engine.set({ status: 'playing', sentence: 'Hello.' }));
    await click(byLabel('Next sentence'));
    await click(byLabel('Previous sentence'));
    await click(byLabel('Go to the current sentence'));
    await click(byLabel('Stop'));
    expect([engine.nextSentence, engine.prevSentence, engine.reveal, engine.stop].map((f) => f.mock.calls.length)).toEqual([1, 1, 1, 1]);
    expect(byLabel('Pause')).not.toBeNull();
  });

  it('writes the rate and the voice and refreshes the engine; the Korean voice stands first when none is chosen', async () => {
    const engine = new FakeEngine();
    await mount(<ReadAloudBar engine={engine as never} provider={provider} onClose={() => {}} />);
    const voiceList = byLabel('Voice') as HTMLSelectElement;
    expect(voiceList.value).toBe('ko-1');
    expect([...voiceList.options].map((o) => o.text)).toEqual(['SunHi (ko-KR)', 'Mark (en-US)']);
    await change(voiceList, 'en-1');
    await change(byLabel('Reading speed'), '1.5');
    expect(uiSettings().tts).toMatchObject({ voice: 'en-1', rate: 1.5 });
    expect(engine.refresh).toHaveBeenCalledTimes(2);
  });

  it('lists installed voices by speaker and names the engine in use, warning when the system voices stand in', async () => {
    invoke.mockImplementation(async (name: string) => (name === 'audio_status'
      ? status([voice('multi', { name: 'Multi', speakers: 12, installed: true }), voice('solo', { name: 'Solo', installed: true })])
      : null));
    updateUiSettings({ audio: { backend: 'neural', neuralVoice: 'multi', neuralSid: 2 } });
    const engine = new FakeEngine();
    await mount(<ReadAloudBar engine={engine as never} provider={provider} onClose={() => {}} />);
    const list = byLabel('Voice') as HTMLSelectElement;
    expect(list.options.length).toBe(11);
    expect(list.value).toBe('multi#2');
    expect(list.options[2].text).toBe('Multi · Voice 3');
    expect(list.options[10].text).toBe('Solo');
    await change(list, 'solo#0');
    expect(uiSettings().audio).toMatchObject({ neuralVoice: 'solo', neuralSid: 0 });

    expect($('.rab-engine')!.textContent).toBe('High-quality offline');
    expect($('.rab-engine')!.className).not.toContain('is-warning');
    await act(() => engine.set({ status: 'playing', backend: 'system' }));
    expect($('.rab-engine')!.textContent).toBe('System voices');
    expect($('.rab-engine')!.className).toContain('is-warning');
    expect($('.rab-engine')!.title).toBe('Reading with: System voices');
    expect($('.rab-info')!.textContent).toContain('System voice');
  });

  it('shows the estimates, the badges and the failure of the moment', async () => {
    const engine = new FakeEngine();
    engine.estimate = { chapter: 12.4, book: 135 };
    updateUiSettings({ audio: { learning: { repeat: 3 } } });
    await mount(<ReadAloudBar engine={engine as never} provider={provider} onClose={() => {}} />);
    await act(() => engine.set({ status: 'playing', repeat: 2, translating: true, error: 'audio-device' }));
    const info = $('.rab-info')!.textContent;
    expect([...document.querySelectorAll('.rab-est > span')].map((e) => e.textContent)).toEqual(['This chapter: 12 min', 'About 2 hr 15 min to the end']);
    expect(info).toContain('Repeat 2/3');
    expect(info).toContain('Reading translation');
    expect(info).toContain('Can’t play sound.');
  });

  it('names the cloud voice of the language being read, from the book\'s first sentences while idle', async () => {
    const azure = { id: 'azure', name: 'Azure', needsRegion: true, usdPerMChars: 15, signupUrl: '', models: ['neural'], suggested: [['ko', 'ko-KR-SunHiNeural'], ['en', 'en-US-AvaMultilingualNeural']] };
    invoke.mockImplementation(async (name: string) => (name === 'audio_status' ? status([]) : name === 'audio_cloud_providers' ? [azure] : null));
    updateUiSettings({ audio: { backend: 'cloud', cloud: { provider: 'azure' } } });
    const engine = new FakeEngine();
    const english = { ...provider, peek: async () => [{ text: 'Mrs. Pennington came home.', start: 0, end: 26, range: null }] };
    await mount(<ReadAloudBar engine={engine as never} provider={english} onClose={() => {}} />);
    expect($('.rab-voice-name')!.textContent).toBe('AvaMultilingual');
    await act(() => engine.set({ status: 'playing', backend: 'cloud', lang: 'ko' }));
    expect($('.rab-voice-name')!.textContent).toBe('SunHi');
  });

  it('offers the offline voice of a language no voice reads', async () => {
    invoke.mockImplementation(async (name: string) => (name === 'audio_status'
      ? status([voice('kss', { name: 'KSS', langs: ['ko'], size: 2_000_000 }), voice('en-x', { langs: ['en'] })])
      : null));
    const engine = new FakeEngine();
    await mount(<ReadAloudBar engine={engine as never} provider={provider} onClose={() => {}} />);
    await act(() => engine.set({ status: 'idle', error: 'no-lang-voice:ko' }));
    expect($('.rab-error')!.textContent).toBe('No voice on this computer reads Korean. Download an offline Korean voice, or choose a cloud voice, in Settings › Voices.');
    await click($('.rab-offer'));
    await flush();
    expect(invoke).toHaveBeenCalledWith('audio_install_voice', { id: 'kss' });
  });

  it('sets the sleep timer and counts down a minute timer', async () => {
    const engine = new FakeEngine();
    await mount(<ReadAloudBar engine={engine as never} provider={provider} onClose={() => {}} />);
    const sleep = byLabel('Sleep timer') as HTMLSelectElement;
    expect([...sleep.options].map((o) => o.text)).toEqual(['Timer off', 'Stop in 15 min', 'Stop in 30 min', 'Stop in 60 min', 'End of chapter']);
    await change(sleep, 'chapter');
    await change(sleep, '30');
    expect(engine.setSleep.mock.calls).toEqual([['chapter'], [30]]);
    await act(() => engine.set({ sleep: 30, sleepEndsAt: Date.now() + 61_500 }));
    expect($('.rab-clock')!.textContent).toBe('1:02');
  });

  it('closes a popover on Escape, giving the focus back to its button, and on a press outside the bar', async () => {
    await mount(<ReadAloudBar engine={new FakeEngine() as never} provider={provider} onClose={() => {}} />);
    const button = byLabel('Ambient sound')!;
    await click(button);
    expect($('.rab-ambient')).not.toBeNull();
    const reader = vi.fn();
    window.addEventListener('keydown', reader);
    await act(() => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    window.removeEventListener('keydown', reader);
    expect($('.rab-ambient')).toBeNull();
    expect(reader).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(button);

    await click(byLabel('Read-aloud options'));
    expect($('.rab-options')).not.toBeNull();
    await act(() => $('.rab-options')!.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
    expect($('.rab-options')).not.toBeNull();
    await act(() => document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
    expect($('.rab-options')).toBeNull();
  });

  it('plays an ambient sound as it is chosen and glides its volume', async () => {
    const play = vi.spyOn(ambientPlayer, 'play');
    const volume = vi.spyOn(ambientPlayer, 'setVolume');
    await mount(<ReadAloudBar engine={new FakeEngine() as never} provider={provider} onClose={() => {}} />);
    await click(byLabel('Ambient sound'));
    expect([...host.querySelectorAll('.rab-chip')].map((c) => c.textContent)).toEqual(['Off', 'Rain', 'Café', 'Campfire', 'White noise', 'Brown noise']);
    await click([...host.querySelectorAll('.rab-chip')][1]);
    expect(play).toHaveBeenLastCalledWith('rain', 0.35);
    await change($('.rab-ambient input[type=range]'), '0.6');
    expect(volume).toHaveBeenLastCalledWith(0.6);
    expect(uiSettings().audio.ambient).toEqual({ kind: 'rain', volume: 0.6 });
    expect(host.querySelector('button[aria-label="Ambient sound"]')!.className).toContain('is-active');
    expect($('.rab-ambient output')!.textContent).toBe('60%');
  });

  it('writes the options: engine, dialogue voice, learning', async () => {
    const engine = new FakeEngine();
    await mount(<ReadAloudBar engine={engine as never} provider={provider} onClose={() => {}} />);
    await click(byLabel('Read-aloud options'));
    await click([...host.querySelectorAll('.rab-options [role=radio]')].find((b) => b.textContent === 'High-quality offline')!);
    expect(uiSettings().audio.backend).toBe('neural');
    expect($('.rab-options')!.textContent).toContain('No high-quality voices downloaded yet.');
    await click(byLabel('Use a different voice for dialogue'));
    expect(uiSettings().audio.dialogue.enabled).toBe(true);
    const dialogue = byLabel('Dialogue voice') as HTMLSelectElement;
    expect([...dialogue.options].map((o) => o.text)).toEqual(['Same voice · change pitch only', 'SunHi (ko-KR)', 'Mark (en-US)']);
    await change(dialogue, 'en-1');
    expect(uiSettings().audio.dialogue.systemVoice).toBe('en-1');
    expect(engine.refresh).toHaveBeenCalledTimes(3);

    await change($('.rab-options input[type=range]'), '1250');
    expect($('.rab-options .slider output')!.textContent).toBe('1.25 sec');
    await change($('.rab-options input[type=range]'), '2000');
    expect($('.rab-options .slider output')!.textContent).toBe('2 sec');
    await click([...host.querySelectorAll('.rab-options [role=radio]')].find((b) => b.textContent === 'Translation only')!);
    expect(uiSettings().audio.learning).toMatchObject({ translate: true, only: true, gapMs: 2000 });
    await change(byLabel('Translate to'), 'de');
    expect(uiSettings().audio.learning.target).toBe('de');
    await click([...host.querySelectorAll('.rab-options [role=radio]')].find((b) => b.textContent === '5×')!);
    expect(uiSettings().audio.learning.repeat).toBe(5);
    expect((host.querySelector('.rab-fix') as HTMLButtonElement).disabled).toBe(true);
  });

  it('adds a pronunciation for a word of the sentence and reads the sentence again', async () => {
    const engine = new FakeEngine();
    engine.state = { ...IDLE, status: 'playing', sentence: 'Dr. Kim met Dr. Lee.' };
    updateUiSettings({ audio: { pronunciations: [{ id: 'x', from: 'Kim', to: 'old', regex: false, enabled: true }] } });
    await mount(<ReadAloudBar engine={engine as never} provider={provider} onClose={() => {}} />);
    await click(byLabel('Read-aloud options'));
    await click($('.rab-fix'));
    expect($('.rab-sentence')!.textContent).toBe('Dr. Kim met Dr. Lee.');
    expect([...host.querySelectorAll('.rab-pron .rab-chip')].map((c) => c.textContent)).toEqual(['Dr', 'Kim', 'met', 'Lee']);
    const add = host.querySelector<HTMLButtonElement>('.rab-pron button[type=submit]')!;
    expect(add.disabled).toBe(true);
    expect(document.activeElement).toBe(byLabel('Read as'));
    await click([...host.querySelectorAll('.rab-pron .rab-chip')][1]);
    await change(byLabel('Read as'), ' 킴 ');
    const reader = vi.fn();
    window.addEventListener('keydown', reader);
    await act(() => byLabel('Read as')!.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true })));
    window.removeEventListener('keydown', reader);
    expect(reader).not.toHaveBeenCalled();
    await click(add);
    expect(uiSettings().audio.pronunciations).toEqual([expect.objectContaining({ from: 'Kim', to: '킴', regex: false, enabled: true })]);
    expect(engine.refresh).toHaveBeenCalled();
    expect($('.rab-pron')).toBeNull();
  });

  describe('the offer of a better voice', () => {
    const recommended = voice('supertonic3', { name: 'Supertonic 3', recommended: true, size: 250 * 1024 * 1024 });

    it('installs it with progress and switches to it', async () => {
      invoke.mockImplementation(async (name: string) => (name === 'audio_status' ? status([recommended]) : null));
      const engine = new FakeEngine();
      await mount(<ReadAloudBar engine={engine as never} provider={provider} onClose={() => {}} />);
      expect($('.rab-hint')!.textContent).toContain('Get the free high-quality voice (Supertonic 3, 250 MB)');
      await click([...host.querySelectorAll('.rab-hint button')].find((b) => b.textContent === 'Download & use')!);
      await flush();
      expect(invoke).toHaveBeenCalledWith('audio_install_voice', { id: 'supertonic3' });
      expect($('.rab-hint [role=progressbar]')!.getAttribute('aria-valuenow')).toBe('0');
      await emit('audio://install', { id: 'other', stage: 'download', received: 9, total: 10, error: null });
      expect($('.rab-hint [role=progressbar]')!.getAttribute('aria-valuenow')).toBe('0');
      await emit('audio://install', { id: 'supertonic3', stage: 'runtime', received: 0, total: 0, error: null });
      expect($('.rab-hint [role=progressbar]')!.getAttribute('aria-valuenow')).toBeNull();
      await emit('audio://install', { id: 'supertonic3', stage: 'download', received: 50, total: 200, error: null });
      expect($('.rab-hint [role=progressbar]')!.getAttribute('aria-valuenow')).toBe('25');
      await emit('audio://install', { id: 'supertonic3', stage: 'extract', received: 7, total: 7, error: null });
      expect($('.rab-hint [role=progressbar]')!.getAttribute('aria-valuenow')).toBe('100');
      invoke.mockImplementation(async (name: string) => (name === 'audio_status' ? status([{ ...recommended, installed: true }]) : null));
      await emit('audio://install', { id: 'supertonic3', stage: 'done', received: 0, total: 0, error: null });
      await flush();
      expect(uiSettings().audio).toMatchObject({ backend: 'neural', neuralVoice: 'supertonic3', neuralSid: 0, installHintDismissed: true });
      expect(toasts().at(-1)?.message).toBe('Switched to the high-quality voice. Reading will sound more natural now.');
      expect(engine.refresh).toHaveBeenCalled();
      expect($('.rab-hint')).toBeNull();
    });

    it.each([
      ['an install that fails', async () => emit('audio://install', { id: 'supertonic3', stage: 'error', received: 0, total: 0, error: 'No space left on device (os error 112)', cause: 'disk' }),
        'Couldn’t download the voice: The voice couldn’t be saved on this computer. Check that there is enough free space.'],
      ['a command that fails', null, 'unknown voice supertonic3'],
    ])('reports %s and hides the progress', async (_, after, message) => {
      invoke.mockImplementation(async (name: string) => {
        if (name === 'audio_status') return status([recommended]);
        if (name === 'audio_install_voice' && !after) throw 'unknown voice supertonic3';
        return null;
      });
      await mount(<ReadAloudBar engine={new FakeEngine() as never} provider={provider} onClose={() => {}} />);
      await click([...host.querySelectorAll('.rab-hint button')].find((b) => b.textContent === 'Download & use')!);
      await flush();
      if (after) await after();
      expect(toasts().at(-1)).toMatchObject({ message, kind: 'error' });
      expect($('.rab-hint [role=progressbar]')).toBeNull();
      expect($('.rab-hint')).not.toBeNull();
    });

    it.each([
      ['dismissed', { installHintDismissed: true }, [recommended]],
      ['another engine chosen', { backend: 'cloud' }, [recommended]],
      ['a voice already installed', {}, [recommended, voice('other', { installed: true })]],
      ['no recommended Korean voice', {}, [{ ...recommended, langs: ['en'] }]],
    ])('stays away when %s', async (_, audio, list) => {
      invoke.mockImplementation(async (name: string) => (name === 'audio_status' ? status(list) : name === 'audio_cloud_providers' ? [] : null));
      updateUiSettings({ audio });
      await mount(<ReadAloudBar engine={new FakeEngine() as never} provider={provider} onClose={() => {}} />);
      expect($('.rab-hint')).toBeNull();
    });

    it('"Later" puts it away for good', async () => {
      invoke.mockImplementation(async (name: string) => (name === 'audio_status' ? status([recommended]) : null));
      await mount(<ReadAloudBar engine={new FakeEngine() as never} provider={provider} onClose={() => {}} />);
      await click([...host.querySelectorAll('.rab-hint button')].find((b) => b.textContent === 'Later')!);
      expect(uiSettings().audio.installHintDismissed).toBe(true);
      expect($('.rab-hint')).toBeNull();
    });
  });
});

describe('the audio overlay', () => {
  const ctxOf = (engine: FakeEngine, over: object = {}) => ({
    opened: { book: { id: 'b', title: 'Book', author: null, kind: 'text', format: 'epub', progress: 0.25 }, toc: [], chapterCount: 7, layout: null },
    handle: { tts: provider } as never,
    location: { position: 'c:0:0', progress: 0.25, order: 0, label: '', pageText: '' },
    stage: null, barsVisible: true, closePanel: () => {}, tts: engine as never, toggleTts: () => {},
    ...over,
  });
  const setPlaying = () => invoke.mock.calls.filter(([n]) => n === 'audio_set_playing').map(([, a]) => a);

  it('warms up, preheats where the reader stays, tells the tray, and frees the engines after closing', async () => {
    vi.useFakeTimers();
    const engine = new FakeEngine();
    await mount(<AudioOverlay ctx={ctxOf(engine)} />);
    expect(engine.setBookInfo).toHaveBeenLastCalledWith(0.25, 7);
    await act(async () => vi.advanceTimersByTime(WARM_UP_AFTER_MS));
    expect(engine.warmUp).toHaveBeenCalledTimes(1);
    await act(async () => vi.advanceTimersByTime(PREHEAT_AFTER_MS - WARM_UP_AFTER_MS - 1));
    await act(() => root!.render(<AudioOverlay ctx={ctxOf(engine, { location: { position: 'c:0:0.5', progress: 0.3, order: 0, label: '', pageText: '' } })} />));
    await act(async () => vi.advanceTimersByTime(PREHEAT_AFTER_MS - 1));
    expect(engine.preheat).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(engine.preheat).toHaveBeenCalledWith(provider);
    expect(engine.setBookInfo).toHaveBeenLastCalledWith(0.3, 7);

    await act(() => engine.set({ status: 'loading' }));
    await act(() => engine.set({ status: 'playing' }));
    await act(() => engine.set({ status: 'paused' }));
    expect(setPlaying()).toEqual([{ playing: true, background: true, title: 'Book' }, { playing: false, background: true, title: 'Book' }]);
    expect(controlActive('next')).toBe(true);
    expect(engine.nextSentence).toHaveBeenCalled();

    act(() => root!.unmount());
    root = null;
    expect(setPlaying().at(-1)).toEqual({ playing: false, background: false, title: '' });
    expect(controlActive('next')).toBe(false);
    await act(async () => vi.advanceTimersByTime(UNLOAD_AFTER_MS - 1));
    expect(invoke).not.toHaveBeenCalledWith('audio_unload', {});
    await act(async () => vi.advanceTimersByTime(1));
    expect(invoke).toHaveBeenCalledWith('audio_unload', {});
  });

  it('skips the warm-up when reading has begun before it', async () => {
    vi.useFakeTimers();
    const engine = new FakeEngine();
    await mount(<AudioOverlay ctx={ctxOf(engine)} />);
    await act(() => engine.set({ status: 'playing' }));
    await act(async () => vi.advanceTimersByTime(WARM_UP_AFTER_MS));
    expect(engine.warmUp).not.toHaveBeenCalled();
  });

  it('keeps the engines when another book opens before they are freed, and skips warm-up for comics', async () => {
    vi.useFakeTimers();
    const engine = new FakeEngine();
    await mount(<AudioOverlay ctx={ctxOf(engine)} />);
    act(() => root!.unmount());
    const comic = new FakeEngine();
    await mount(<AudioOverlay ctx={ctxOf(comic, { opened: { book: { id: 'c', title: 'Comic', kind: 'comic', format: 'cbz' }, toc: [], chapterCount: 1, layout: null }, handle: null })} />);
    await act(async () => vi.advanceTimersByTime(5000));
    expect(invoke).not.toHaveBeenCalledWith('audio_unload', {});
    expect(comic.warmUp).not.toHaveBeenCalled();
    expect(comic.preheat).not.toHaveBeenCalled();
  });

  it.each([
    ['pauses when the outputs change while reading', true, 'playing', true],
    ['keeps reading with the setting off', false, 'playing', false],
    ['leaves a paused engine alone', true, 'paused', false],
  ])('%s', async (_, setting, state, pauses) => {
    let devices = [{ kind: 'audiooutput', deviceId: 'speakers', groupId: 'a' }, { kind: 'audiooutput', deviceId: 'phones', groupId: 'b' }];
    const target = new EventTarget();
    Object.defineProperty(navigator, 'mediaDevices', {
      configurable: true,
      value: Object.assign(target, { enumerateDevices: async () => devices }),
    });
    updateUiSettings({ audio: { pauseOnDeviceChange: setting } });
    const engine = new FakeEngine();
    engine.state = { ...IDLE, status: state as ReadAloudState['status'] };
    await mount(<AudioOverlay ctx={ctxOf(engine)} />);
    // The same outputs again change nothing.
    await act(async () => void target.dispatchEvent(new Event('devicechange')));
    await flush();
    expect(engine.pause).not.toHaveBeenCalled();
    devices = devices.slice(0, 1);
    await act(async () => void target.dispatchEvent(new Event('devicechange')));
    await flush();
    expect(engine.pause).toHaveBeenCalledTimes(pauses ? 1 : 0);
    if (pauses) expect(toasts().at(-1)).toMatchObject({ message: 'Paused because the audio output changed', kind: 'info' });
    delete (navigator as { mediaDevices?: unknown }).mediaDevices;
  });

  it('plays the chosen ambient sound while the book is open and stops it when it closes', async () => {
    const play = vi.spyOn(ambientPlayer, 'play');
    const stop = vi.spyOn(ambientPlayer, 'stop');
    updateUiSettings({ audio: { ambient: { kind: 'rain', volume: 0.2 } } });
    await mount(<AudioOverlay ctx={ctxOf(new FakeEngine())} />);
    expect(play).toHaveBeenLastCalledWith('rain', 0.2);
    await act(() => updateUiSettings({ audio: { ambient: { volume: 0.4 } } }));
    expect(play).toHaveBeenLastCalledWith('rain', 0.4);
    act(() => root!.unmount());
    root = null;
    expect(stop).toHaveBeenCalled();
  });
});
