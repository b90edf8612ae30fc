// The export panel: its request (range, titles, voices, reading settings), its states and how it
// follows the job's events.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
const handlers = new Set<(e: { event: string; payload: unknown }) => void>();
vi.mock('../api/bridge', async (orig) => ({
  ...(await orig<typeof import('../api/bridge')>()),
  invoke: (...a: unknown[]) => invoke(...a),
  listen: async (name: string, handler: (e: { event: string; payload: unknown }) => void) => {
    if (name !== 'audio://export') return () => {};
    handlers.add(handler);
    return () => handlers.delete(handler);
  },
}));

const { setUiLanguage } = await import('../i18n');
const { toasts } = await import('../controls/toasts');
const { defaultSettings, mergeSettings, updateUiSettings } = await import('../stores/settings');
const { readerFeatures } = await import('../reader/overlays');
await import('./register');
const { buildExportRequest, currentChapter, exportTitles, ExportDialog, fileName, voiceByLang } = await import('./ExportDialog');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// jsdom lays nothing out; the folder's path only needs to be there.
vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} });

type Voice = import('./types').VoiceStatus;
type Settings = ReturnType<typeof defaultSettings>;
type Progress = import('./exportApi').ExportProgress;

const voice = (id: string, langs: string[], installed = true): Voice => ({
  id, name: `${id} name`, langs, size: 1, speakers: 1, license: '', note: '', multilingual: langs.length > 1,
  recommended: false, installed, installing: false, diskSize: 0,
});
const KO = voice('mimic3-ko-kss', ['ko']);
const EN = voice('piper-en-hfc', ['en']);
const EN2 = voice('piper-en-libritts', ['en']);
const settingsWith = (patch: unknown): Settings => mergeSettings(defaultSettings(), patch);

const toc = [
  { title: 'Three', chapter: 2, anchor: null, level: 0 },
  { title: 'Three again', chapter: 2, anchor: 'x', level: 1 },
  { title: ' ', chapter: 5, anchor: null, level: 0 },
  { title: 'Six', chapter: 5, anchor: 'y', level: 0 },
];

beforeAll(async () => {
  await setUiLanguage('en');
});

describe('request', () => {
  it.each([
    ['c:6:0.50000', 10, 6],
    ['c:6:1', 10, 6],
    ['c:12:0.10000', 10, 9],
    ['c:3:0.5', 0, 0],
    ['a:3:intro', 10, 0],
    ['c:-1:0.5', 10, 0],
    ['p:12', 10, 0],
    [null, 10, 0],
  ] as const)('position %j of %i chapters is in chapter index %i', (position, count, chapter) => {
    expect(currentChapter(position, count)).toBe(chapter);
  });

  it('titles untitled chapters with the nearest earlier title, and the first ones with chapter 1', () => {
    expect(exportTitles(toc, 8)).toEqual(['Chapter 1', 'Chapter 1', 'Three', 'Three', 'Three', 'Six', 'Six', 'Six']);
    expect(exportTitles([], 0)).toEqual(['Chapter 1']);
  });

  it.each([
    ['the only English voice speaks English with speaker 0', [KO, EN], {}, { en: { voice: EN.id, sid: 0 } }],
    ['a per-language voice that is installed and speaks the language wins',
      [KO, EN, EN2], { langVoices: [{ lang: 'en', system: null, neural: EN2.id, sid: 3 }] }, { en: { voice: EN2.id, sid: 3 } }],
    ['a per-language voice that is not installed is passed over',
      [KO, EN], { langVoices: [{ lang: 'en', system: null, neural: EN2.id, sid: 3 }] }, { en: { voice: EN.id, sid: 0 } }],
    ['a per-language voice that does not speak its language is passed over',
      [KO, EN], { langVoices: [{ lang: 'en', system: null, neural: KO.id, sid: 2 }] }, { en: { voice: EN.id, sid: 0 } }],
    ['a per-language row for the main language is kept',
      [KO, EN], { langVoices: [{ lang: 'ko', neural: KO.id, sid: 1 }, 'junk', null] }, { ko: { voice: KO.id, sid: 1 }, en: { voice: EN.id, sid: 0 } }],
    ['nothing without automatic languages', [KO, EN], { autoLang: false }, {}],
  ])('%s', (_what, installed, audio, expected) => {
    expect(voiceByLang(installed, KO, settingsWith({ audio }))).toEqual(expected);
  });

  const choices = { bookId: 'b1', from: 4, to: 1, dir: '/out', format: 'wav' as const, titles: ['A', 'B', 'C', 'D', 'E'] };

  it('sends the range in order with the main voice and the reading settings', () => {
    const rules = [{ id: 'r1', from: 'Dr.', to: 'Doctor', regex: false, enabled: true }];
    const req = buildExportRequest(choices, [KO, EN], KO, settingsWith({
      tts: { rate: 1.2 },
      audio: { neuralVoice: KO.id, neuralSid: 4, pronunciations: rules, pauses: 'long', dialogue: { enabled: true, neuralSid: 2 } },
    }));
    expect(req).toEqual({
      bookId: 'b1', from: 1, to: 4, dir: '/out', voice: KO.id, sid: 4, speed: 1.2,
      voiceByLang: { en: { voice: EN.id, sid: 0 } }, format: 'wav', titles: ['A', 'B', 'C', 'D', 'E'],
      pronunciations: rules, pauseScale: 1.5, dialogueSid: 2,
    });
    expect(buildExportRequest({ ...choices, from: 1, to: 4 }, [KO, EN], KO, settingsWith({}))).toMatchObject({ from: 1, to: 4 });
  });

  it.each([
    [{ tts: { rate: 3 } }, { speed: 2.5 }],
    [{ tts: { rate: 0.2 } }, { speed: 0.5 }],
    [{ audio: { neuralVoice: 'supertonic3', neuralSid: 4 } }, { sid: 0 }],
    [{ audio: { pauses: 'short' } }, { pauseScale: 0.6 }],
    [{ audio: { pauses: 'normal' } }, { pauseScale: 1 }],
    [{ audio: { pauses: 'slow' } }, { pauseScale: undefined }],
    [{ audio: { dialogue: { enabled: false, neuralSid: 2 } } }, { dialogueSid: null }],
  ])('settings %j give %j', (patch, expected) => {
    const req = buildExportRequest(choices, [KO], KO, settingsWith(patch));
    for (const [key, value] of Object.entries(expected)) expect(req[key as keyof typeof req], key).toEqual(value);
    if ('pauseScale' in expected && expected.pauseScale === undefined) expect('pauseScale' in req).toBe(false);
  });

  it.each([
    ['/home/u/Books/Moby - 01 - Loomings.mp3', 'Moby - 01 - Loomings.mp3'],
    ['C:\\Audio\\Moby - 02.wav', 'Moby - 02.wav'],
    ['plain.mp3', 'plain.mp3'],
  ])('%s is listed as %s', (path, name) => {
    expect(fileName(path)).toBe(name);
  });
});

describe('the reader panel', () => {
  it('is registered for text books only', () => {
    const panels = readerFeatures().flatMap((f) => f.panels ?? []).filter((p) => p.id === 'audio-export');
    expect(panels.map(({ icon, label, kinds }) => ({ icon, label, kinds }))).toEqual([
      { icon: 'download', label: 'audio.export.title', kinds: ['text'] },
    ]);
  });
});

describe('ExportDialog', () => {
  let root: Root | null = null;
  let el: HTMLDivElement;
  const flush = async () => {
    for (let i = 0; i < 6; i++) await act(async () => { await Promise.resolve(); });
  };
  const ctx = (position: string | null = 'c:6:0.50000') => ({
    opened: {
      book: { id: 'b1', title: 'Moby Dick', kind: 'text', format: 'epub', position: null },
      toc, chapterCount: 10, layout: null,
    },
    handle: null,
    location: position ? { position, progress: 0.6, order: 6.5, label: '', pageText: '' } : null,
    stage: null,
    barsVisible: true,
    closePanel: () => {},
  });
  async function mount(c = ctx()) {
    el = document.createElement('div');
    document.body.appendChild(el);
    root = createRoot(el);
    await act(async () => root!.render(<ExportDialog ctx={c as never} />));
    await flush();
  }
  const buttonNamed = (text: string) => [...el.querySelectorAll('button')].find((b) => b.textContent === text) ?? null;
  const click = async (node: Element | null) => {
    expect(node, 'the element to click').not.toBeNull();
    await act(async () => (node as HTMLElement).click());
    await flush();
  };
  const selects = () => [...el.querySelectorAll('select')];
  const choose = async (select: HTMLSelectElement, value: number) => {
    await act(async () => {
      select.value = String(value);
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
  };
  const emit = async (p: Partial<Progress>) => {
    const payload = { jobId: 'x1', status: 'progress', chapter: 0, doneChapters: 0, totalChapters: 2, fraction: 0, file: null, error: null, ...p };
    await act(async () => { for (const h of [...handlers]) h({ event: 'audio://export', payload }); });
    await flush();
  };
  const messages = () => toasts().map((x) => `${x.kind}: ${x.message}`);

  let status: unknown;
  let folder: unknown;
  let started: (req: unknown) => Promise<unknown>;
  beforeEach(() => {
    updateUiSettings(defaultSettings());
    updateUiSettings({ audio: { neuralVoice: EN.id, neuralSid: 0 } });
    status = { runtimeInstalled: true, runtimeVersion: '1.13.8', voices: [voice('supertonic3', ['ko', 'en'], false), KO, EN] };
    folder = '/home/u/Audiobooks';
    started = async () => 'x1';
    invoke.mockImplementation(async (name: string, args: { req?: unknown }) => {
      if (name === 'audio_status') {
        if (status instanceof Error) throw status.message;
        return status;
      }
      if (name === 'plugin:dialog|open') return folder;
      if (name === 'audio_export') return started(args.req);
      return null;
    });
  });
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
    el?.remove();
    invoke.mockReset();
    handlers.clear();
  });

  it('waits for the voices, and asks for a voice when none is installed or the status fails', async () => {
    let answer: (v: unknown) => void = () => {};
    invoke.mockImplementationOnce(() => new Promise((r) => { answer = r; }));
    await mount();
    expect(el.textContent).toBe('Loading…');
    await act(async () => answer({ runtimeInstalled: false, runtimeVersion: '', voices: [voice('supertonic3', ['ko'], false)] }));
    await flush();
    const needs = 'Creating an audiobook requires a high-quality offline voice. Download one first in Settings › Voices.';
    expect(el.textContent).toBe(needs);
    act(() => root?.unmount());

    status = new Error('no status');
    await mount();
    expect(el.textContent).toBe(needs);
  });

  it('opens on the current chapter, needs a folder, and keeps it when the dialog is cancelled', async () => {
    await mount();
    expect(el.querySelector('.ax-intro')!.textContent).toBe(
      'Creates an audio file for each chapter using the piper-en-hfc name voice. Your pronunciation dictionary and per-language voices are applied.');
    expect(selects().map((s) => s.value)).toEqual(['6', '6']);
    expect([...selects()[0].options].slice(0, 7).map((o) => o.textContent)).toEqual(
      ['1. Chapter 1', '2. Chapter 1', '3. Three', '4. Three', '5. Three', '6. Six', '7. Six']);
    expect(selects()[0].options).toHaveLength(10);
    const startButton = buttonNamed('Export chapters (1)')!;
    expect(startButton.disabled).toBe(true);
    expect(el.querySelector('.ax-folder-path')!.textContent).toBe('Choose a folder');

    await click(buttonNamed('Choose'));
    expect(invoke).toHaveBeenCalledWith('plugin:dialog|open', { options: { directory: true, multiple: false, title: 'Save to' } });
    expect(el.querySelector('.ax-folder-path')!.getAttribute('title')).toBe('/home/u/Audiobooks');
    expect(buttonNamed('Export chapters (1)')!.disabled).toBe(false);
    folder = null;
    await click(buttonNamed('Choose'));
    expect(el.querySelector('.ax-folder-path')!.getAttribute('title')).toBe('/home/u/Audiobooks');

    await choose(selects()[0], 8);
    await choose(selects()[1], 3);
    expect(buttonNamed('Export chapters (6)')).not.toBeNull();
  });

  it('without a chapter position starts on the first chapter', async () => {
    await mount(ctx(null));
    expect(selects().map((s) => s.value)).toEqual(['0', '0']);
  });

  it('runs a job: progress, the files written, then done', async () => {
    let sent: unknown = null;
    started = async (req) => {
      sent = req;
      return 'x1';
    };
    await mount();
    await click(buttonNamed('Choose'));
    await choose(selects()[0], 7);
    await click(buttonNamed('Export chapters (2)'));
    expect(sent).toMatchObject({ bookId: 'b1', from: 6, to: 7, dir: '/home/u/Audiobooks', voice: EN.id, format: 'mp3' });
    expect((sent as { titles: string[] }).titles).toHaveLength(10);

    // Running: the range and folder are fixed, the format is not.
    expect(el.textContent).toContain('0 of 2 chapters done');
    expect(selects().every((s) => s.disabled)).toBe(true);
    expect(buttonNamed('Choose')!.disabled).toBe(true);
    expect(buttonNamed('WAV')!.disabled).toBe(false);
    expect(buttonNamed('Export chapters (2)')).toBeNull();

    await emit({ jobId: 'other', fraction: 0.9, doneChapters: 1, file: '/elsewhere/x.mp3' });
    await emit({ chapter: 6, fraction: 0.25 });
    expect(el.querySelector('[role=progressbar]')!.getAttribute('aria-valuenow')).toBe('25');
    await emit({ chapter: 6, doneChapters: 1, fraction: 0.5, file: '/home/u/Audiobooks/Moby Dick - 07 - Six.mp3' });
    expect(el.textContent).toContain('1 of 2 chapters done');
    await emit({ chapter: 7, doneChapters: 2, fraction: 1, file: '/home/u/Audiobooks/Moby Dick - 08 - Six.mp3' });
    await emit({ status: 'done', doneChapters: 2, fraction: 1 });

    expect(messages()).toContain('success: Audiobook created');
    expect(buttonNamed('Export chapters (2)')).not.toBeNull();
    expect(el.querySelector('[role=progressbar]')).toBeNull();
    const listed = [...el.querySelectorAll('.ax-files li')];
    expect(listed.map((li) => [li.textContent, li.getAttribute('title')])).toEqual([
      ['Moby Dick - 07 - Six.mp3', '/home/u/Audiobooks/Moby Dick - 07 - Six.mp3'],
      ['Moby Dick - 08 - Six.mp3', '/home/u/Audiobooks/Moby Dick - 08 - Six.mp3'],
    ]);
    expect(handlers.size).toBe(0);

    // A new start clears the last job's files.
    await click(buttonNamed('Export chapters (2)'));
    expect(el.querySelectorAll('.ax-files li')).toHaveLength(0);
  });

  it('keeps the events that arrive before the job id', async () => {
    started = async () => {
      for (const h of [...handlers])
        h({ event: 'audio://export', payload: { jobId: 'x1', status: 'error', chapter: 0, doneChapters: 0, totalChapters: 1, fraction: 0, file: null, error: 'book not found' } });
      return 'x1';
    };
    await mount();
    await click(buttonNamed('Choose'));
    await click(buttonNamed('Export chapters (1)'));
    expect(messages()).toContain('error: Couldn’t create the audiobook: book not found');
    expect(buttonNamed('Export chapters (1)')).not.toBeNull();
    expect(handlers.size).toBe(0);
  });

  it('shows a refused start and a failed job, and cancels through the events', async () => {
    started = async () => {
      throw 'The range is empty';
    };
    await mount();
    await click(buttonNamed('Choose'));
    await click(buttonNamed('Export chapters (1)'));
    expect(messages()).toContain('error: The range is empty');
    expect(buttonNamed('Export chapters (1)')).not.toBeNull();
    expect(handlers.size).toBe(0);

    started = async () => 'x1';
    await click(buttonNamed('Export chapters (1)'));
    await emit({ status: 'error', error: 'TTS runtime is not installed', totalChapters: 1 });
    expect(messages()).toContain('error: Couldn’t create the audiobook: TTS runtime is not installed');
    expect(buttonNamed('Export chapters (1)')).not.toBeNull();

    await click(buttonNamed('Export chapters (1)'));
    await click(buttonNamed('Cancel'));
    expect(invoke).toHaveBeenCalledWith('audio_cancel_export', { jobId: 'x1' });
    expect(buttonNamed('Cancel')).not.toBeNull();  // the events say when it stopped
    const before = toasts().length;
    await emit({ status: 'cancelled', totalChapters: 1 });
    expect(buttonNamed('Export chapters (1)')).not.toBeNull();
    expect(toasts().length).toBe(before);
  });

  it('closing the panel stops listening and leaves the job running', async () => {
    await mount();
    await click(buttonNamed('Choose'));
    await click(buttonNamed('Export chapters (1)'));
    expect(handlers.size).toBe(1);
    act(() => root?.unmount());
    root = null;
    expect(handlers.size).toBe(0);
    expect(invoke).not.toHaveBeenCalledWith('audio_cancel_export', expect.anything());

    await mount();
    expect(el.querySelector('[role=progressbar]')).toBeNull();
    expect(el.querySelectorAll('.ax-files li')).toHaveLength(0);
  });
});
