// The panel's runs against a faked bridge: what each tab sends, how streamed events land in the
// book's state, and that a slot started again drops its old run.
import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
let emit: (payload: unknown) => void = () => {};
vi.mock('../../api/bridge', async (orig) => ({
  ...(await orig<typeof import('../../api/bridge')>()),
  invoke: (...a: unknown[]) => invoke(...a),
  listen: async (_e: string, handler: (e: { payload: unknown }) => void) => {
    emit = (payload) => handler({ payload });
    return () => {};
  },
}));

const { resetAiStreamForTests } = await import('../stream');
const { resetUiSettingsForTests } = await import('../../stores/settings');
const { askQuestion, cancelSlot, clearChat, runCharacters, runPassage, runSummary, setPageTextLoaderForTests } = await import('./runs');
const { panelState, resetPanelStateForTests } = await import('./state');
const { keepSelection, selectionStore } = await import('./selection');

const flush = async () => {
  for (let i = 0; i < 8; i++) await Promise.resolve();
};
let ids = 0;
const runs = () => invoke.mock.calls.filter((c) => c[0] === 'ai_run').map((c) => (c[1] as { req: Record<string, unknown> }).req);
const cancels = () => invoke.mock.calls.filter((c) => c[0] === 'ai_cancel').map((c) => (c[1] as { id: string }).id);
const text = { id: 'b1', kind: 'text', position: 'c:3:0.50000' };

beforeEach(() => {
  resetAiStreamForTests();
  resetUiSettingsForTests();
  resetPanelStateForTests();
  selectionStore.set(null);
  setPageTextLoaderForTests(undefined);
  ids = 0;
  invoke.mockReset();
  invoke.mockImplementation(async (name: string) => {
    if (name === 'ai_run') return `ai-${++ids}`;
    if (name === 'ai_status') return { provider: 'anthropic', hasKey: true, totalCostUsd: 0 };
    return null;
  });
});

describe('summary', () => {
  it('streams into the book state and ends with the footer', async () => {
    void runSummary(text, false);
    await flush();
    expect(runs()[0]).toMatchObject({ task: 'summary', bookId: 'b1', refresh: false, upto: { chapter: 3, ratio: 0.5 }, provider: 'anthropic' });
    emit({ id: 'ai-1', kind: 'progress', done: 1, total: 3 });
    expect(panelState('b1').summary).toMatchObject({ busy: true, progress: { done: 1, total: 3 } });
    emit({ id: 'ai-1', kind: 'delta', text: 'Ok ' });
    emit({ id: 'ai-1', kind: 'reset' });
    emit({ id: 'ai-1', kind: 'delta', text: 'Ok [[1]].' });
    emit({ id: 'ai-1', kind: 'done', usage: { input: 10, output: 4, cacheRead: 1, cacheWrite: 0 }, costUsd: 0 });
    expect(panelState('b1').summary).toEqual({
      text: 'Ok [[1]].', busy: false, error: '', progress: null, footer: { tokens: 15, cost: 0, cached: false },
    });
  });

  it('shows a failure to gather the PDF pages as its error', async () => {
    setPageTextLoaderForTests(async () => {
      throw new Error('pdf: file unavailable');
    });
    await runSummary({ id: 'p1', kind: 'pdf', position: 'p:3:0' }, false);
    expect(panelState('p1').summary).toMatchObject({ busy: false, error: 'pdf: file unavailable' });
    expect(runs()).toEqual([]);
  });

  it('keeps the footer of a failed run only when it carries usage', async () => {
    void runSummary(text, false);
    await flush();
    emit({ id: 'ai-1', kind: 'error', text: 'Cancelled.' });
    expect(panelState('b1').summary).toMatchObject({ busy: false, error: 'Cancelled.', footer: null });
  });

  it('cancels a run whose start was still on its way when Cancel was pressed', async () => {
    let answer: (id: string) => void = () => {};
    invoke.mockImplementation((name: string) => (name === 'ai_run' ? new Promise((r) => { answer = r; }) : Promise.resolve(null)));
    void runSummary(text, false);
    await flush();
    cancelSlot('b1', 'summary');
    expect(cancels()).toEqual([]);
    answer('ai-7');
    await flush();
    expect(cancels()).toEqual(['ai-7']);
    emit({ id: 'ai-7', kind: 'error', text: 'Cancelled.' });
    expect(panelState('b1').summary).toMatchObject({ busy: false, error: 'Cancelled.' });
  });

  it('a stopped Regenerate keeps the summary shown before it; a failed one does not', async () => {
    const done = { id: 'ai-1', kind: 'done', usage: { input: 10, output: 4, cacheRead: 0, cacheWrite: 0 }, costUsd: 0 };
    void runSummary(text, false);
    await flush();
    emit({ id: 'ai-1', kind: 'delta', text: 'The first summary.' });
    emit(done);
    const shown = panelState('b1').summary;
    void runSummary(text, true);
    await flush();
    emit({ id: 'ai-2', kind: 'delta', text: 'A new beg' });
    cancelSlot('b1', 'summary');
    expect(cancels()).toEqual(['ai-2']);
    emit({ id: 'ai-2', kind: 'error', text: 'Cancelled.' });
    expect(panelState('b1').summary).toEqual(shown);
    void runSummary(text, true);
    await flush();
    emit({ id: 'ai-3', kind: 'error', text: 'Rate limited.' });
    expect(panelState('b1').summary).toMatchObject({ text: '', busy: false, error: 'Rate limited.' });
  });
});

describe('characters', () => {
  it('keeps the list of named entries and the cached flag for the footer', async () => {
    setPageTextLoaderForTests(async () => Array.from({ length: 30 }, (_, i) => `page ${i}`));
    void runCharacters({ id: 'p1', kind: 'pdf', position: 'p:12:0' }, true);
    await flush();
    expect(runs()[0]).toMatchObject({ task: 'characters', refresh: true, upto: { chapter: 1, ratio: 1 } });
    expect(runs()[0].pages).toHaveLength(13);
    emit({ id: 'ai-1', kind: 'result', cached: true, data: { characters: [{ name: 'Ann', aliases: ['A.'] }, { name: '', aliases: [] }] } });
    emit({ id: 'ai-1', kind: 'done' });
    const c = panelState('p1').characters;
    expect(c.list?.map((x) => x.name)).toEqual(['Ann']);
    expect(c.footer).toEqual({ tokens: 0, cost: 0, cached: true });
  });
});

describe('ask', () => {
  it('sends history of answered turns, and a second question drops the first run', async () => {
    expect(askQuestion(text, '   ')).toBe(false);
    askQuestion(text, ' Who is Ann? ');
    await flush();
    emit({ id: 'ai-1', kind: 'result', data: { passages: [{ n: 1, chapter: 2, ratio: 0.5, title: 'Two', text: 'Ann came.' }] } });
    emit({ id: 'ai-1', kind: 'delta', text: 'A friend' });
    askQuestion(text, 'And Bo?');
    await flush();
    emit({ id: 'ai-1', kind: 'delta', text: ' LATE' });
    emit({ id: 'ai-2', kind: 'delta', text: 'Her brother.' });
    emit({ id: 'ai-2', kind: 'done' });
    expect(cancels()).toContain('ai-1');
    const chat = panelState('b1').chat;
    expect(chat.map((x) => [x.q, x.a, x.busy])).toEqual([['Who is Ann?', 'A friend', false], ['And Bo?', 'Her brother.', false]]);
    expect(chat[0].passages[0].title).toBe('Two');
    expect(runs()[1]).toMatchObject({ task: 'ask', question: 'And Bo?', history: [], wholeBook: false });
    askQuestion(text, 'Third');
    await flush();
    expect(runs()[2].history).toEqual([{ q: 'Who is Ann?', a: 'A friend' }, { q: 'And Bo?', a: 'Her brother.' }]);
    clearChat('b1');
    emit({ id: 'ai-3', kind: 'delta', text: 'gone' });
    expect(panelState('b1').chat).toEqual([]);
    expect(cancels()).toContain('ai-3');
  });
});

describe('passage', () => {
  it('sends the selection and its context, and ignores a selection that is too long', async () => {
    expect(keepSelection('  the   word ', 'Before\nthe word here')).toBe(true);
    expect(keepSelection('x'.repeat(4001), '')).toBe(false);
    runPassage(text, 'define');
    await flush();
    expect(runs()[0]).toMatchObject({ task: 'define', selection: 'the word', context: 'Before\nthe word here' });
    expect(runs()[0].upto).toBeUndefined();
    expect(panelState('b1').passage).toMatchObject({ busy: true, action: 'define', source: 'the word' });
  });

  it('does nothing without a selection', async () => {
    runPassage(text, 'explain');
    await flush();
    expect(runs()).toEqual([]);
    expect(panelState('b1').passage.busy).toBe(false);
  });
});
