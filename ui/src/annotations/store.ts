// The open book's highlights on the client: one list per window, kept sorted by place, updated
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

class HighlightStore {
  private book: string | null = null;
  private list: Highlight[] = [];
  private loaded = false;
  private listeners = new Set<() => void>();

  private tell() {
    for (const l of [...this.listeners]) l();
  }

  get = () => this.list;
  isLoaded = () => this.loaded;
  currentBook = () => this.book;

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };

  reset() {
    this.book = null;
    this.list = [];
    this.loaded = false;
    this.tell();
  }

  async load(bookId: string) {
    if (bookId !== this.book) {
      this.book = bookId;
      this.list = [];
      this.loaded = false;
      this.tell();
    }
    let answer: Highlight[] | null = null;
    try {
      const got = await annotationsApi.listHighlights(bookId);
      answer = Array.isArray(got) ? got : null;
    } catch {
      answer = null;
    }
    if (bookId !== this.book) return;
    if (answer) this.list = [...answer].sort(byPlace);
    this.loaded = true;
    this.tell();
  }

  async add(input: NewHighlight): Promise<Highlight> {
    const h = await annotationsApi.addHighlight({ ...input });
    rememberColor(input.color);
    if (h.bookId === this.book) this.list = [...this.list.filter((x) => x.id !== h.id), h].sort(byPlace);
    this.tell();
    return h;
  }

  async update(id: number, color: HighlightColor, note: string): Promise<Highlight> {
    const h = await annotationsApi.updateHighlight(id, color, note);
    rememberColor(color);
    this.list = this.list.map((x) => (x.id === id ? h : x)).sort(byPlace);
    this.tell();
    return h;
  }

  async remove(id: number) {
    await annotationsApi.deleteHighlight(id);
    this.list = this.list.filter((x) => x.id !== id);
    this.tell();
  }
}

export const highlightStore = new HighlightStore();

export function useHighlights(): Highlight[] {
  return useSyncExternalStore(highlightStore.subscribe, highlightStore.get);
}
