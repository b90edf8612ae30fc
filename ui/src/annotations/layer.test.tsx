// The overlay over a reader: when the toolbar shows, what a click on a highlight opens, and how
// notes are saved from the composer and the editor.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Highlight } from './api';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { setUiLanguage } = await import('../i18n');
const { updateUiSettings } = await import('../stores/settings');
const { AnnotationOverlay, quotePassage, spanRect } = await import('./layer');
const { highlightStore } = await import('./store');
const { toasts } = await import('../controls/toasts');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const rect = { left: 10, top: 300, right: 60, bottom: 320, width: 50, height: 20 };
const sel = (text: string) => ({ kind: 'text' as const, chapter: 0, start: 4, end: 4 + text.length, text, sentence: 'It was a lucid dream.', rect, endRect: rect });
const stored: Highlight = { id: 7, bookId: 'b', kind: 'text', chapter: 0, start: 0, end: 5, text: 'lucid', color: 'blue', note: '', createdAt: 1, updatedAt: 1 };

let root: Root | null = null;
let stage: HTMLDivElement;
let selection: ReturnType<typeof sel> | null;
let hit: number | null;
const flush = async () => {
  for (let i = 0; i < 6; i++) await act(async () => { await Promise.resolve(); });
};
const wait = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));
const dialog = (name: string) => document.querySelector<HTMLElement>(`[role=dialog][aria-label="${name}"]`);
const button = (name: string) => document.querySelector<HTMLButtonElement>(`[aria-label="${name}"]`)
  ?? [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === name) ?? null;
const press = async (node: HTMLElement | null) => {
  await act(async () => node!.click());
  await flush();
};
const type = async (area: HTMLTextAreaElement, value: string) => {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, value);
    area.dispatchEvent(new Event('input', { bubbles: true }));
  });
};

async function mount() {
  stage = document.createElement('div');
  document.body.appendChild(stage);
  const host = {
    kind: 'text' as const, canHighlight: true,
    getSelection: () => selection, setHighlights: () => {}, hitTest: () => hit, rectOf: () => rect,
    reveal: async () => {}, chapterTitle: () => 'One', readFrom: () => {}, onRender: () => () => {},
  };
  const ctx = {
    opened: { book: { id: 'b', title: 'Book', author: null, kind: 'text', format: 'epub' }, toc: [], chapterCount: 1, layout: null },
    handle: { annot: host } as never, location: null, stage, barsVisible: true, closePanel: () => {},
  };
  root = createRoot(document.createElement('div'));
  await act(async () => root!.render(<AnnotationOverlay ctx={ctx} />));
  await flush();
}
async function pointerUp() {
  await act(async () => stage.dispatchEvent(new Event('pointerup', { bubbles: true })));
  await wait(40);
}

beforeAll(async () => {
  await setUiLanguage('en');
});
beforeEach(() => {
  localStorage.clear();
  selection = null;
  hit = null;
  invoke.mockImplementation(async (name: string, args: { input?: Record<string, unknown>; id?: number; color?: string; note?: string }) => {
    if (name === 'annot_list_highlights') return [stored];
    if (name === 'annot_add_highlight') return { ...stored, ...args.input, id: 8 };
    if (name === 'annot_update_highlight') return { ...stored, color: args.color, note: args.note };
    return null;
  });
  updateUiSettings({ annotations: { selectionToolbar: true } });
});
afterEach(() => {
  act(() => root?.unmount());
  document.body.replaceChildren();
  highlightStore.reset();
  invoke.mockReset();
});

const calls = (name: string) => invoke.mock.calls.filter((c) => c[0] === name).map((c) => c[1]);

describe('AnnotationOverlay', () => {
  it('shows the toolbar for a selection, with the dictionary only for a word, and none while the setting is off', async () => {
    await mount();
    selection = sel('lucid');
    await pointerUp();
    expect(dialog('Selection tools')).not.toBeNull();
    expect(button('Dictionary')).not.toBeNull();
    selection = sel('one two three four five');
    await pointerUp();
    expect(button('Dictionary')).toBeNull();
    selection = null;
    await pointerUp();
    expect(dialog('Selection tools')).toBeNull();
    updateUiSettings({ annotations: { selectionToolbar: false } });
    selection = sel('lucid');
    await pointerUp();
    expect(dialog('Selection tools')).toBeNull();
    // A click on a highlight still opens its editor, and the reader never sees the click.
    hit = 7;
    const behind = vi.fn();
    stage.addEventListener('click', behind);
    await act(async () => stage.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: 20, clientY: 310 })));
    await flush();
    expect(dialog('Edit highlight')).not.toBeNull();
    expect(behind).not.toHaveBeenCalled();
  });

  it('saves a trimmed note with the last colour and never a note of spaces', async () => {
    localStorage.setItem('annot.lastColor', '"pink"');
    await mount();
    selection = sel('lucid');
    await pointerUp();
    await press(button('Note'));
    const area = dialog('Note')!.querySelector('textarea')!;
    await type(area, '   ');
    expect(button('Save')!.disabled).toBe(true);
    await type(area, '  worth keeping ');
    await press(button('Save'));
    expect(calls('annot_add_highlight')).toEqual([{ input: expect.objectContaining({ color: 'pink', note: 'worth keeping', start: 4, end: 9 }) }]);
    expect(dialog('Note')).toBeNull();
  });

  it('keeps a typed note when the editor closes with Escape, and sends nothing when nothing changed', async () => {
    await mount();
    hit = 7;
    const openEditor = async () => {
      await act(async () => stage.dispatchEvent(new MouseEvent('click', { bubbles: true })));
      await flush();
    };
    await openEditor();
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    await flush();
    expect(dialog('Edit highlight')).toBeNull();
    expect(calls('annot_update_highlight')).toEqual([]);
    await openEditor();
    await type(dialog('Edit highlight')!.querySelector('textarea')!, 'a thought');
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    await flush();
    expect(calls('annot_update_highlight')).toEqual([{ id: 7, color: 'blue', note: 'a thought' }]);
  });

  it('shows an add failure with the back end text and keeps the toolbar', async () => {
    await mount();
    invoke.mockImplementation(async (name: string) => {
      if (name === 'annot_add_highlight') throw 'empty highlight';
      return [];
    });
    selection = sel('lucid');
    await pointerUp();
    await press(button('Highlight in Yellow'));
    expect(dialog('Selection tools')).not.toBeNull();
    expect(toasts().map((t) => [t.message, t.kind])).toContainEqual(['Couldn’t save: empty highlight', 'error']);
  });
});

describe('lookup and translation that find nothing', () => {
  const answer = (online: () => unknown, dicts: unknown[]) => invoke.mockImplementation(async (name: string) => {
    if (name === 'annot_list_highlights') return [];
    if (name === 'annot_dict_lookup') return [];
    if (name === 'annot_dict_list') return dicts;
    if (name === 'annot_define_online') return online();
    if (name === 'annot_translate') throw 'network';
    return null;
  });
  const installed = [{ id: 1, name: 'WordNet', wordCount: 9, enabled: true, createdAt: 1 }];
  const fail = (text: string) => () => Promise.reject(text);
  it.each([
    ['unknown online too', () => null, installed, 'Not found in the dictionary. Try a web dictionary instead.'],
    ['offline with dictionaries', fail('network'), installed, 'Not in your offline dictionaries, and the online dictionary can’t be reached because you’re offline.'],
    ['offline without dictionaries', fail('network'), [], 'You’re offline, so the online dictionary isn’t available. Add an offline dictionary to look up words anytime.'],
    ['offline with the dictionaries switched off', fail('network'), [{ ...installed[0], enabled: false }], 'You’re offline, so the online dictionary isn’t available. Add an offline dictionary to look up words anytime.'],
    ['a service fault', fail('http 503'), installed, 'The online dictionary couldn’t answer (http 503).'],
  ])('a word %s says so', async (_, online, dicts, want) => {
    answer(online, dicts);
    await mount();
    selection = sel('lucid');
    await pointerUp();
    await press(button('Dictionary'));
    expect(dialog('Dictionary')!.querySelector('.an-muted')!.textContent).toBe(want);
  });

  it('credits the translation service only under a translation', async () => {
    answer(() => null, []);
    await mount();
    selection = sel('a lucid dream');
    await pointerUp();
    await press(button('Translate'));
    const pop = dialog('Translate')!;
    expect(pop.textContent).toContain('You’re offline, so translation isn’t available.');
    expect(pop.textContent).not.toContain('Translated by MyMemory');
  });
});

describe('anchors and passages', () => {
  it('spans a selection from its first line to its last', () => {
    expect(spanRect({ ...rect, left: 100, right: 300 }, { ...rect, top: 340, bottom: 360, left: 20, right: 80 }))
      .toEqual({ left: 20, top: 300, right: 300, bottom: 360 });
  });
  it.each([
    ['abc', 'A whole sentence.', 'A whole sentence.'],
    ['abc', '  ', 'abc'],
    ['twelve chars', 'A whole sentence.', 'twelve chars'],
  ])('the quote of %j in %j is %j', (text, sentence, want) => {
    expect(quotePassage(text, sentence)).toBe(want);
  });
});
