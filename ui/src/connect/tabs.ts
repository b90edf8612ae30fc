// Book tabs and side-by-side reading: the tab titles and the keys of the reader and the library.
import { useEffect, useState } from 'react';
import { invoke } from '../api/bridge';
import { matchesShortcut } from '../frame/shortcuts';
import { appState, nav } from '../stores/appState';
import type { ReaderContext } from '../reader/overlays';
import { toggleMiniMode } from './mini';

export const SPLIT_PANEL_ID = 'connect-split';

/** Titles fetched once per book for the run; a failed lookup is remembered as an empty title. */
const titles = new Map<string, string>();
const pending = new Map<string, Promise<string>>();
const listeners = new Set<() => void>();

export function tabTitle(id: string): string | undefined {
  return titles.get(id);
}

export function loadTabTitle(id: string, get: (id: string) => Promise<unknown> = (bookId) => invoke('get_book', { id: bookId })): Promise<string> {
  const known = titles.get(id);
  if (known !== undefined) return Promise.resolve(known);
  const running = pending.get(id);
  if (running) return running;
  const job = get(id).then(
    (book) => {
      const title = book && typeof (book as { title?: unknown }).title === 'string' ? (book as { title: string }).title : '';
      return title;
    },
    () => '',
  ).then((title) => {
    titles.set(id, title);
    pending.delete(id);
    for (const l of [...listeners]) l();
    return title;
  });
  pending.set(id, job);
  return job;
}

/** The titles of the given books, "…" standing for those not known yet. */
export function useTabTitles(ids: readonly string[]): Record<string, string | undefined> {
  const [, setVersion] = useState(0);
  useEffect(() => {
    const l = () => setVersion((v) => v + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  const key = ids.join('|');
  useEffect(() => {
    for (const id of ids) if (!titles.has(id)) void loadTabTitle(id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return Object.fromEntries(ids.map((id) => [id, titles.get(id)]));
}

export function resetTabTitlesForTests() {
  titles.clear();
  pending.clear();
}

const commandKey = (e: KeyboardEvent) => (e.ctrlKey || e.metaKey) && !e.altKey;

/** Ctrl+W: the side book first, else the current book's tab. */
export function closeCurrent() {
  const s = appState();
  if (s.split !== null) nav.closeSplit();
  else if (s.bookId !== null && s.tabs.includes(s.bookId)) nav.closeTab(s.bookId);
  else if (s.bookId !== null) nav.closeBook();
}

/** The reader's keys of the area; true when the key was used. */
export function connectReaderKey(e: KeyboardEvent, ctx: Pick<ReaderContext, 'openPanel'>): boolean {
  if (matchesShortcut(e, 'app.mini')) {
    void toggleMiniMode();
    return true;
  }
  if (!commandKey(e)) return false;
  if (e.key === 'Tab') {
    if (appState().tabs.length < 2) return false;
    nav.cycleTab(e.shiftKey ? -1 : 1);
    return true;
  }
  if ((e.key === 'w' || e.key === 'W') && !e.shiftKey) {
    closeCurrent();
    return true;
  }
  if (e.key === '\\' || e.code === 'Backslash') {
    if (!ctx.openPanel) return false;
    ctx.openPanel(SPLIT_PANEL_ID);
    return true;
  }
  return false;
}

/** The library side's keys of the area: the mini window and the way back to the open books. */
export function connectAppKey(e: KeyboardEvent): boolean {
  if (matchesShortcut(e, 'app.mini')) {
    void toggleMiniMode();
    return true;
  }
  if (commandKey(e) && e.key === 'Tab' && !e.shiftKey && appState().tabs.length > 0) {
    nav.resumeTabs();
    return true;
  }
  return false;
}
