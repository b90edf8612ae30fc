// The reader area: its screen goes into the frame (loaded when a book first opens), and an address
// "#read/<book id>" opens a book directly (a link from elsewhere, or a test that starts on a book).
import { lazy } from 'react';
import { setReaderParts } from '../frame/App';
import { appState, nav, subscribeAppState } from '../stores/appState';

const ROUTE = /^#\/?read\/([0-9a-f]{16})$/;

/** The book id an address names, or null. */
export function bookFromHash(hash: string): string | null {
  return ROUTE.exec(hash)?.[1] ?? null;
}

export const readerRoute = (bookId: string) => `#read/${bookId}`;

const loadReader = () =>
  import('./ReaderView').then(async (m) => {
    // The viewers below take a while to arrive: the text reader warms up meanwhile.
    m.scheduleTextWarmup();
    // Viewers of other kinds register with the screen once it is loaded.
    await import('./pdf/register');
    await import('./comic/register');
    await import('../annotations/register');
    await import('../speech/register');
    await import('../connect/register');
    await import('../ai/register');
    return m;
  });
const ReaderView = lazy(() => loadReader().then((m) => ({ default: m.ReaderView })));
const SplitView = lazy(() => loadReader().then(() => import('../connect/SplitView')).then((m) => ({ default: m.SplitView })));

export function installReader() {
  setReaderParts({ ReaderView, SplitView });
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
