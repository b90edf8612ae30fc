// The open books' highlights on the client: one list per open book, kept sorted by place, updated
// from each command's answer (highlight commands emit no events).
import { useSyncExternalStore } from 'react';
import { annotationsApi, type Highlight, type HighlightColor } from './api';

const LAST_COLOR_KEY = 'annot.lastColor';
const REVEAL_KEY = 'ov.annot.reveal';

export interface NewHighlight {
  bookId: string;
  kind: 'text' | 'pdf';
  chapter: number;
  start: number;
  end: number;
  text: string;
  color: HighlightColor;
  note?: string;
}

const byPlace = (a: Highlight, b: Highlight) => a.chapter - b.chapter || a.start - b.start || a.id - b.id;

function rememberColor(color: string) {
  try {
    localStorage.setItem(LAST_COLOR_KEY, JSON.stringify(color));
  } catch {
    /* storage refused: the next note just starts from yellow */
  }
}

/** The colour of the last highlight made or changed; yellow when none was. */
export function lastHighlightColor(): HighlightColor {
  try {
    const raw = localStorage.getItem(LAST_COLOR_KEY);
    const v = raw === null ? null : JSON.parse(raw);
    return typeof v === 'string' && v ? (v as HighlightColor) : 'yellow';
  } catch {
    return 'yellow';
  }
}

export function setRevealTarget(bookId: string, highlightId: number) {
  try {
    sessionStorage.setItem(REVEAL_KEY, JSON.stringify({ bookId, highlightId }));
  } catch {
    /* ignored */
  }
}

/** The highlight to show when this book opens; the request stays until that book is the one. */
export function takeRevealTarget(bookId: string): number | null {
  try {
    const raw = sessionStorage.getItem(REVEAL_KEY);
    if (!raw) return null;
    const v = JSON.parse(raw) as { bookId?: unknown; highlightId?: unknown };
    if (!v || v.bookId !== bookId || typeof v.highlightId !== 'number') return null;
    sessionStorage.removeItem(REVEAL_KEY);
    return v.highlightId;
  } catch {
    return null;
  }
}

interface BookList {
  list: Highlight[];
  loaded: boolean;
  /** How many open readers show the book (two side by side at most). */
  users: number;
}

const NONE: Highlight[] = [];

/** The highlights of each open book: side by side, each pane reads its own book's list. */
class HighlightStore {
  private books = new Map<string, BookList>();
  private listeners = new Set<() => void>();

  private tell() {
    for (const l of [...this.listeners]) l();
  }

  get = (bookId: string) => this.books.get(bookId)?.list ?? NONE;
  isLoaded = (bookId: string) => this.books.get(bookId)?.loaded ?? false;

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };

  reset() {
    this.books.clear();
    this.tell();
  }

  /** A reader shows the book: its list is fetched and kept until the last such reader lets go. */
  open(bookId: string): Promise<void> {
    const entry = this.books.get(bookId);
    if (entry) entry.users++;
    else this.books.set(bookId, { list: NONE, loaded: false, users: 1 });
    return this.load(bookId);
  }

  release(bookId: string) {
    const entry = this.books.get(bookId);
    if (!entry || --entry.users > 0) return;
    this.books.delete(bookId);
    this.tell();
  }

  /** Fetches the list of an open book again; an answer for a book no longer open is dropped. */
  async load(bookId: string) {
    let answer: Highlight[] | null = null;
    try {
      const got = await annotationsApi.listHighlights(bookId);
      answer = Array.isArray(got) ? got : null;
    } catch {
      answer = null;
    }
    const entry = this.books.get(bookId);
    if (!entry) return;
    if (answer) entry.list = [...answer].sort(byPlace);
    entry.loaded = true;
    this.tell();
  }

  private change(bookId: string, f: (list: Highlight[]) => Highlight[]) {
    const entry = this.books.get(bookId);
    if (entry) entry.list = f(entry.list).sort(byPlace);
  }

  private bookOf(id: number): string | null {
    for (const [bookId, entry] of this.books) if (entry.list.some((h) => h.id === id)) return bookId;
    return null;
  }

  async add(input: NewHighlight): Promise<Highlight> {
    const h = await annotationsApi.addHighlight({ ...input });
    rememberColor(input.color);
    this.change(h.bookId, (list) => [...list.filter((x) => x.id !== h.id), h]);
    this.tell();
    return h;
  }

  async update(id: number, color: HighlightColor, note: string): Promise<Highlight> {
    const h = await annotationsApi.updateHighlight(id, color, note);
    rememberColor(color);
    const bookId = this.bookOf(id) ?? h.bookId;
    this.change(bookId, (list) => list.map((x) => (x.id === id ? h : x)));
    this.tell();
    return h;
  }

  async remove(id: number) {
    await annotationsApi.deleteHighlight(id);
    const bookId = this.bookOf(id);
    if (bookId !== null) this.change(bookId, (list) => list.filter((x) => x.id !== id));
    this.tell();
  }
}

export const highlightStore = new HighlightStore();

export function useHighlights(bookId: string): Highlight[] {
  return useSyncExternalStore(highlightStore.subscribe, () => highlightStore.get(bookId));
}
