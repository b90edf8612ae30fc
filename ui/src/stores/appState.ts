// What is on screen: the page, the open book and its tabs, the split view and the overlays.
import { createStore } from './store';

export interface AppState {
  page: string;
  filter: string;
  query: string;
  bookId: string | null;
  palette: boolean;
  downloadsOpen: boolean;
  libraryVersion: number;
  focusSearch: number;
  tabs: string[];
  split: string | null;
  phoneOpen: boolean;
  mini: boolean;
  lastBook: string | null;
}

export const MAX_TABS = 8;

export const initialAppState = (): AppState => ({
  page: 'home',
  filter: 'all',
  query: '',
  bookId: null,
  palette: false,
  downloadsOpen: false,
  libraryVersion: 0,
  focusSearch: 0,
  tabs: [],
  split: null,
  phoneOpen: false,
  mini: false,
  lastBook: null,
});

const store = createStore<AppState>(initialAppState());

export const appState = () => store.get();
export const useAppState = () => store.use();
export const subscribeAppState = (l: () => void) => store.subscribe(l);

export function setAppState(patch: Partial<AppState> | ((s: AppState) => Partial<AppState>)) {
  const cur = store.get();
  store.set({ ...cur, ...(typeof patch === 'function' ? patch(cur) : patch) });
}

export function resetAppStateForTests() {
  store.set(initialAppState());
}

export const nav = {
  go(page: string) {
    // The library's search text belongs to the library: another page starts without it.
    setAppState(page === 'library' ? { page, palette: false } : { page, query: '', palette: false });
  },
  library(filter = 'all', query?: string) {
    setAppState((s) => ({ page: 'library', filter, query: query ?? s.query, palette: false }));
  },
  openBook(id: string) {
    setAppState((s) => {
      let tabs = s.tabs;
      if (!tabs.includes(id)) {
        const current = s.bookId ?? s.lastBook;
        const at = current === null ? -1 : tabs.indexOf(current);
        tabs = at >= 0 ? tabs.map((t, i) => (i === at ? id : t)) : [...tabs, id];
      }
      return {
        tabs, bookId: id, split: s.split === id ? null : s.split, palette: false, downloadsOpen: false,
      };
    });
  },
  openInNewTab(id: string) {
    setAppState((s) => {
      // Side by side ends here; the side book stays open as a tab rather than being dropped.
      const kept = s.split !== null && s.split !== id && !s.tabs.includes(s.split) ? [...s.tabs, s.split] : s.tabs;
      const tabs = (kept.includes(id) ? kept : [...kept, id]).slice(-MAX_TABS);
      return { tabs, bookId: id, split: null, palette: false, downloadsOpen: false };
    });
  },
  closeBook() {
    setAppState((s) => ({ lastBook: s.bookId, bookId: null, split: null, libraryVersion: s.libraryVersion + 1 }));
  },
  closeTab(id: string) {
    setAppState((s) => {
      const at = s.tabs.indexOf(id);
      if (at < 0) return {};
      const tabs = s.tabs.filter((t) => t !== id);
      if (s.bookId !== id) return { tabs };
      const next = tabs.length === 0 ? null : tabs[Math.min(at, tabs.length - 1)];
      return { tabs, bookId: next, split: null, libraryVersion: s.libraryVersion + 1 };
    });
  },
  cycleTab(step: number) {
    setAppState((s) => {
      const n = s.tabs.length;
      if (n < 2) return {};
      const at = s.bookId === null ? -1 : s.tabs.indexOf(s.bookId);
      // A book that is not a tab counts from the start: one step forward is the first tab.
      const base = at >= 0 ? at : step > 0 ? -1 : 0;
      const next = (((base + step) % n) + n) % n;
      return { bookId: s.tabs[next], split: null };
    });
  },
  resumeTabs() {
    const s = store.get();
    if (s.tabs.length === 0) return;
    const id = s.lastBook !== null && s.tabs.includes(s.lastBook) ? s.lastBook : s.tabs[s.tabs.length - 1];
    setAppState({ bookId: id, split: s.split === id ? null : s.split, palette: false, downloadsOpen: false });
  },
  openSplit(id: string) {
    setAppState((s) => (s.bookId !== null && s.bookId !== id ? { split: id } : {}));
  },
  closeSplit() {
    setAppState({ split: null });
  },
  refresh() {
    setAppState((s) => ({ libraryVersion: s.libraryVersion + 1 }));
  },
  focusSearch() {
    setAppState((s) => ({ page: 'library', focusSearch: s.focusSearch + 1, palette: false }));
  },
};
