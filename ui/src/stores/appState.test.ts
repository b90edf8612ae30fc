import { beforeEach, describe, expect, it } from 'vitest';
import { appState, nav, resetAppStateForTests, setAppState } from './appState';

beforeEach(() => resetAppStateForTests());

describe('nav', () => {
  it('opening A then B without tabs keeps one tab (B replaces A)', () => {
    nav.openBook('A');
    nav.closeBook();
    nav.openBook('B');
    expect(appState().tabs).toEqual(['B']);
    expect(appState().bookId).toBe('B');
  });

  it('opening in a new tab keeps both and a ninth drops the oldest', () => {
    nav.openBook('A');
    nav.openInNewTab('B');
    expect(appState().tabs).toEqual(['A', 'B']);
    for (const id of ['C', 'D', 'E', 'F', 'G', 'H', 'I']) nav.openInNewTab(id);
    expect(appState().tabs).toEqual(['B', 'C', 'D', 'E', 'F', 'G', 'H', 'I']);
    expect(appState().bookId).toBe('I');
  });

  it('a new tab opened while side by side keeps the side book as a tab', () => {
    nav.openBook('A');
    nav.openSplit('B');
    nav.openInNewTab('C');
    expect(appState()).toMatchObject({ tabs: ['A', 'B', 'C'], bookId: 'C', split: null });
    nav.openBook('A');
    nav.openSplit('C');
    nav.openInNewTab('B');
    expect(appState()).toMatchObject({ tabs: ['A', 'B', 'C'], bookId: 'B', split: null });
  });

  it('closing the open middle tab opens the one that took its place; closing the last leaves the reader', () => {
    nav.openBook('A');
    nav.openInNewTab('B');
    nav.openInNewTab('C');
    nav.cycleTab(-1);
    expect(appState().bookId).toBe('B');
    const v = appState().libraryVersion;
    nav.closeTab('B');
    expect(appState()).toMatchObject({ tabs: ['A', 'C'], bookId: 'C', libraryVersion: v + 1 });
    nav.closeTab('A');
    expect(appState()).toMatchObject({ tabs: ['C'], bookId: 'C', libraryVersion: v + 1 });
    nav.closeTab('C');
    expect(appState()).toMatchObject({ tabs: [], bookId: null, libraryVersion: v + 2 });
  });

  it('cycles through tabs with wrapping', () => {
    nav.openBook('A');
    nav.openInNewTab('B');
    nav.openInNewTab('C');
    nav.cycleTab(1);
    expect(appState().bookId).toBe('A');
    nav.cycleTab(-1);
    expect(appState().bookId).toBe('C');
    nav.cycleTab(2);
    expect(appState().bookId).toBe('B');
  });

  it('split view: only beside another open book, cleared when that book opens', () => {
    nav.openSplit('B');
    expect(appState().split).toBeNull();
    nav.openBook('A');
    nav.openSplit('A');
    expect(appState().split).toBeNull();
    nav.openSplit('B');
    expect(appState().split).toBe('B');
    nav.openBook('B');
    expect(appState().split).toBeNull();
    nav.openSplit('C');
    nav.closeSplit();
    expect(appState().split).toBeNull();
  });

  it('closing the book remembers it, and resumeTabs returns to it', () => {
    nav.openBook('A');
    nav.openInNewTab('B');
    nav.openBook('A');
    setAppState({ palette: true, downloadsOpen: true });
    nav.openBook('A');
    expect(appState()).toMatchObject({ palette: false, downloadsOpen: false });
    nav.closeBook();
    expect(appState()).toMatchObject({ bookId: null, lastBook: 'A', split: null, libraryVersion: 1 });
    nav.resumeTabs();
    expect(appState().bookId).toBe('A');
  });

  it('page actions set the page and close the palette', () => {
    setAppState({ palette: true, query: 'moby' });
    nav.library('comic');
    expect(appState()).toMatchObject({ page: 'library', filter: 'comic', query: 'moby', palette: false });
    nav.library(undefined, 'dune');
    expect(appState()).toMatchObject({ filter: 'all', query: 'dune' });
    nav.go('settings');
    // Another page than the library does not carry the library's search text.
    expect(appState()).toMatchObject({ page: 'settings', query: '' });
    nav.focusSearch();
    expect(appState()).toMatchObject({ page: 'library', focusSearch: 1 });
    nav.refresh();
    expect(appState().libraryVersion).toBe(1);
  });
});
