// The reader area: its screen goes into the frame (loaded when a book first opens), and an address
// "#read/<book id>" opens a book directly (a link from elsewhere, or a test that starts on a book).
import { lazy } from 'react';
import { setReaderParts, type ReaderParts } from '../frame/App';
import { readingList } from '../api/bridge';
import { appState, nav, subscribeAppState } from '../stores/appState';

const ROUTE = /^#\/?read\/([0-9a-f]{16})$/;

/** The book id an address names, or null. */
export function bookFromHash(hash: string): string | null {
  return ROUTE.exec(hash)?.[1] ?? null;
}

export const readerRoute = (bookId: string) => `#read/${bookId}`;

type ReaderModule = typeof import('./ReaderView');

// The screen's code in the order it is loaded: the screen, then the viewers of other kinds and
// the features that register with it once it is loaded.
const STEPS: (() => Promise<unknown>)[] = [
  () => import('./pdf/register'),
  () => import('./comic/register'),
  () => import('../annotations/register'),
  () => import('../speech/register'),
  () => import('../connect/register'),
  () => import('../ai/register'),
];

// A load that failed is tried again the next time.
const forget = (reset: () => void) => (e: unknown): never => {
  reset();
  throw e;
};

let screen: Promise<ReaderModule> | null = null;
const loadScreen = () =>
  (screen ??= import('./ReaderView').then((m) => {
    // The viewers below take a while to arrive: the text reader warms up meanwhile.
    m.scheduleTextWarmup();
    return m;
  }, forget(() => (screen = null))));

let reader: Promise<ReaderModule> | null = null;
const loadReader = () =>
  (reader ??= loadScreen().then(async (m) => {
    for (const step of STEPS) await step();
    return m;
  }).catch(forget(() => (reader = null))));
const loadSplit = () => loadReader().then(() => import('../connect/SplitView'));

const ReaderView = lazy(() => loadReader().then((m) => ({ default: m.ReaderView })));
const SplitView = lazy(() => loadSplit().then((m) => ({ default: m.SplitView })));

// After the first screen is up, the reader's code is loaded ahead of the first book, one module
// at a time in idle moments, so that the first book opens as fast as a later one. A step waits
// while the user scrolls, clicks or types, and while a long list comes in and is drawn: the
// code's evaluation would cost frames there.
const QUIET_MS = 500;
/** After the page has loaded: the first click (most often on the library) and its list come first. */
const START_MS = 1000;
let lastInput = 0;

// Where there are no idle callbacks (WebKitGTK), just after a frame: the most time until the next.
const whenIdle = (fn: () => void) => {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(fn);
  else requestAnimationFrame(() => setTimeout(fn, 0));
};

/** How often a step waiting for a long list (the library's, as it comes in) looks again. */
const LIST_WAIT_MS = 100;

const idle = () =>
  new Promise<void>((resolve) => {
    const check = () => {
      const wait = lastInput + QUIET_MS - performance.now();
      if (wait > 0) setTimeout(check, wait);
      else if (readingList(QUIET_MS)) setTimeout(check, LIST_WAIT_MS);
      else whenIdle(() => (performance.now() - lastInput < QUIET_MS || readingList(QUIET_MS) ? check() : resolve()));
    };
    check();
  });

/** Puts `parts` in place while no book is open, so that an open one never remounts. */
function swapWhenClosed(parts: ReaderParts) {
  const swap = () => appState().bookId === null && (setReaderParts(parts), true);
  if (swap()) return;
  const stop = subscribeAppState(() => swap() && stop());
}

async function preloadReader() {
  try {
    for (const step of [loadScreen, ...STEPS, loadSplit]) {
      if (reader) break;
      await idle();
      await step();
    }
    const [m, split] = await Promise.all([loadReader(), loadSplit()]);
    // Loaded: the screen is shown directly, without a moment's fallback.
    swapWhenClosed({ ReaderView: m.ReaderView, SplitView: split.SplitView });
    performance.mark('ov-reader:loaded');
    // PDF.js last: the largest piece, needed only by the first PDF, and its worker, which
    // compiles its script on a thread of its own.
    await idle();
    const pdf = await import('./pdf/load');
    await pdf.pdfjs();
    await idle();
    pdf.startReaderWorker();
    performance.mark('ov-reader:pdfjs');
  } catch {
    /* a module that fails to load here is asked for again when a book opens */
  }
}

/** Loads the reader's code in idle time once the page has loaded and painted. */
function preloadWhenIdle() {
  const note = () => {
    lastInput = performance.now();
  };
  const inputs = ['scroll', 'wheel', 'touchmove', 'keydown', 'pointerdown', 'click'];
  for (const type of inputs) window.addEventListener(type, note, { capture: true, passive: true });
  const begin = () => setTimeout(() => requestAnimationFrame(() => {
    void preloadReader().finally(() => {
      for (const type of inputs) window.removeEventListener(type, note, { capture: true });
    });
  }), START_MS);
  if (document.readyState === 'complete') begin();
  else window.addEventListener('load', begin, { once: true });
}

export function installReader() {
  setReaderParts({ ReaderView, SplitView });
  preloadWhenIdle();
  const follow = () => {
    const id = bookFromHash(window.location.hash);
    if (id && appState().bookId !== id) nav.openBook(id);
  };
  follow();
  window.addEventListener('hashchange', follow);
  // Leaving the book leaves its address too, so a reload shows the library.
  subscribeAppState(() => {
    if (appState().bookId === null && bookFromHash(window.location.hash)) {
      history.replaceState(null, '', window.location.pathname + window.location.search);
    }
  });
}
