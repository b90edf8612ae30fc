// Starting the panel's runs and writing what they stream into the book's panel state. A run goes
// on updating the state while the panel is closed; starting a slot again drops the old run.
import { showToast } from '../../controls/toasts';
import { t } from '../../i18n';
import { uiSettings } from '../../stores/settings';
import { runAiTask, type AiRunHandlers } from '../stream';
import type { AiRequest, AiStreamEvent } from '../types';
import { readingScope, type PageTextLoader } from './scope';
import { selectionStore } from './selection';
import {
  bumpCharacters, cancelAsked, cancelRun, claimSlot, dropSlot, footerOf, holdRun, isCurrent, panelState, readCharacters, readPassages, releaseSlot,
  updatePanel, type PanelState, type PassageAction, type Slot, type Tab, type Turn,
} from './state';

export interface PanelBook {
  id: string;
  kind: string;
  /** The reader's current position text. */
  position: string | null;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e ?? '')).replace(/^Error: /, '');
const model = () => uiSettings().ai.model;

let pageTexts: PageTextLoader | undefined;
/** Test hook: where PDF page texts come from. */
export function setPageTextLoaderForTests(loader: PageTextLoader | undefined) {
  pageTexts = loader;
}

/**
 * Builds the request and starts the run; handlers only act while the run still owns its slot.
 * A failure before the run exists is the slot's error.
 */
/** A slot's handlers; `onCancelled`, when given, takes the place of `onError` for a run the user stopped. */
type SlotHandlers = AiRunHandlers & { onCancelled?: (text: string, event: AiStreamEvent) => void };

async function start(
  book: PanelBook, slot: Slot, build: () => Promise<AiRequest>, handlers: (own: <A extends unknown[]>(f: (...a: A) => void) => (...a: A) => void) => SlotHandlers,
  failed: (message: string) => void,
) {
  const token = claimSlot(book.id, slot);
  const own = <A extends unknown[]>(f: (...a: A) => void) => (...a: A) => {
    if (isCurrent(book.id, slot, token)) f(...a);
  };
  const h = handlers(own);
  const end = () => releaseSlot(book.id, slot, token);
  const wrapped: AiRunHandlers = {
    ...h,
    onDone: own((e) => {
      h.onDone?.(e);
      end();
    }),
    onError: own((text, e) => {
      if (h.onCancelled && cancelAsked(book.id, slot, token)) h.onCancelled(text, e);
      else h.onError?.(text, e);
      end();
    }),
  };
  try {
    const request = await build();
    if (!isCurrent(book.id, slot, token)) return;
    holdRun(book.id, slot, token, await runAiTask(request, wrapped));
  } catch (e) {
    if (!isCurrent(book.id, slot, token)) return;
    failed(errorText(e));
    end();
  }
}

const patch = (bookId: string, change: (s: PanelState) => Partial<PanelState>) =>
  updatePanel(bookId, (s) => ({ ...s, ...change(s) }));

export const setTab = (bookId: string, tab: Tab) => patch(bookId, () => ({ tab }));
export const setWholeBook = (bookId: string, wholeBook: boolean) => patch(bookId, () => ({ wholeBook }));

/** Asks the back end to stop the slot's run; its closing event ends the view as usual. */
export function cancelSlot(bookId: string, slot: Slot) {
  cancelRun(bookId, slot);
}

async function scoped(book: PanelBook, wholeBook: boolean) {
  const scope = await readingScope(book, book.position, wholeBook, pageTexts);
  return scope.pages ? { upto: scope.upto, pages: scope.pages } : { upto: scope.upto };
}

export function runSummary(book: PanelBook, refresh: boolean) {
  const set = (change: (v: PanelState['summary']) => Partial<PanelState['summary']>) =>
    patch(book.id, (s) => ({ summary: { ...s.summary, ...change(s.summary) } }));
  // A run the user stops leaves the summary that was shown before it, when there was one.
  const before = panelState(book.id).summary;
  set(() => ({ text: '', busy: true, error: '', progress: null, footer: null }));
  return start(book, 'summary',
    async () => ({ task: 'summary', model: model(), bookId: book.id, refresh, ...(await scoped(book, false)) }),
    (own) => ({
      onProgress: own((done: number, total: number) => set(() => ({ progress: { done, total } }))),
      onDelta: own((text: string) => set((v) => ({ progress: null, text: v.text + text }))),
      onReset: own(() => set(() => ({ text: '' }))),
      onDone: (e) => set(() => ({ busy: false, progress: null, footer: footerOf(e, e.cached ?? false) })),
      onError: (text, e) => set(() => ({ busy: false, progress: null, error: text, footer: e.usage ? footerOf(e, false) : null })),
      onCancelled: before.text && !before.busy
        ? () => set(() => ({ busy: false, progress: null, text: before.text, error: before.error, footer: before.footer }))
        : undefined,
    }),
    (error) => set(() => ({ busy: false, progress: null, error })));
}

export function runCharacters(book: PanelBook, refresh: boolean) {
  const set = (change: (v: PanelState['characters']) => Partial<PanelState['characters']>) =>
    patch(book.id, (s) => ({ characters: { ...s.characters, ...change(s.characters) } }));
  set(() => ({ busy: true, error: '', progress: null }));
  return start(book, 'characters',
    async () => ({ task: 'characters', model: model(), bookId: book.id, refresh, ...(await scoped(book, false)) }),
    (own) => ({
      onProgress: own((done: number, total: number) => set(() => ({ progress: { done, total } }))),
      onResult: own((data: unknown, cached: boolean) => {
        set(() => ({ list: readCharacters(data), cached }));
        bumpCharacters(book.id);
      }),
      onDone: (e) => set((v) => ({ busy: false, progress: null, footer: footerOf(e, v.cached) })),
      onError: (text) => set(() => ({ busy: false, progress: null, error: text })),
    }),
    (error) => set(() => ({ busy: false, progress: null, error })));
}

let turnKeys = 0;
export type ChatTurn = Turn & { key: number };

/** Sends a question; answers false (and does nothing) for a blank one. */
export function askQuestion(book: PanelBook, input: string): boolean {
  const q = input.trim();
  if (!q) return false;
  const before = panelState(book.id);
  const history = before.chat.filter((x) => x.a && !x.error && !x.busy).map((x) => ({ q: x.q, a: x.a }));
  const wholeBook = before.wholeBook;
  const key = ++turnKeys;
  const turn: ChatTurn = { key, q, a: '', passages: [], busy: true, error: '', footer: null };
  // A question still being answered stops where it is: its run is dropped below.
  patch(book.id, (s) => ({ chat: [...s.chat.map((x) => (x.busy ? { ...x, busy: false } : x)), turn] }));
  const set = (change: (v: Turn) => Partial<Turn>) =>
    patch(book.id, (s) => ({ chat: s.chat.map((x) => ((x as ChatTurn).key === key ? { ...x, ...change(x) } : x)) }));
  void start(book, 'ask',
    async () => ({ task: 'ask', model: model(), bookId: book.id, question: q, history, wholeBook, ...(await scoped(book, wholeBook)) }),
    (own) => ({
      onResult: own((data: unknown) => set(() => ({ passages: readPassages(data) }))),
      onDelta: own((text: string) => set((v) => ({ a: v.a + text }))),
      onReset: own(() => set(() => ({ a: '' }))),
      onDone: (e) => set(() => ({ busy: false, footer: footerOf(e, e.cached ?? false) })),
      onError: (text) => set(() => ({ busy: false, error: text })),
    }),
    (error) => set(() => ({ busy: false, error })));
  return true;
}

/** Empties the chat and drops a question still being answered. */
export function clearChat(bookId: string) {
  dropSlot(bookId, 'ask');
  patch(bookId, () => ({ chat: [] }));
}

export function runPassage(book: PanelBook, action: PassageAction) {
  const sel = selectionStore.get();
  if (!sel?.text) {
    showToast(t('ai.passage.none'), 'info');
    return;
  }
  const set = (change: (v: PanelState['passage']) => Partial<PanelState['passage']>) =>
    patch(book.id, (s) => ({ passage: { ...s.passage, ...change(s.passage) } }));
  set(() => ({ text: '', busy: true, error: '', progress: null, footer: null, action, source: sel.text }));
  void start(book, 'passage',
    async () => ({ task: action, model: model(), bookId: book.id, selection: sel.text, context: sel.context }),
    (own) => ({
      onDelta: own((text: string) => set((v) => ({ text: v.text + text }))),
      onReset: own(() => set(() => ({ text: '' }))),
      onDone: (e) => set(() => ({ busy: false, footer: footerOf(e, e.cached ?? false) })),
      onError: (text) => set(() => ({ busy: false, error: text })),
    }),
    (error) => set(() => ({ busy: false, error })));
}
