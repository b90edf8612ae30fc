// What the annotation layer needs of an open reader: its selection, a place to paint highlights,
// which highlight is under a point, and a way to bring one into view. The text reader and the PDF
// viewer each offer one on their handle as `annot`.
import type { Highlight } from './api';

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

/** The current selection as a host reports it. */
export interface SelectionRecord {
  kind: 'text' | 'pdf';
  chapter: number;
  start: number;
  end: number;
  text: string;
  /** The sentence around the selection (for the vocabulary and the quote card). */
  sentence: string;
  rect: Rect;
  endRect: Rect;
}

export interface AnnotationHost {
  kind: 'text' | 'pdf';
  /** Whether highlights can be made and shown now. */
  readonly canHighlight: boolean;
  getSelection(): SelectionRecord | null;
  /** The store's whole list; the host paints what belongs to it. */
  setHighlights(list: Highlight[]): void;
  hitTest(x: number, y: number): number | null;
  rectOf(id: number): Rect | null;
  reveal(h: Highlight): Promise<void>;
  chapterTitle(chapter: number): string;
  readFrom(sel: SelectionRecord): void;
  /** Runs the callback after each render of the content; answers the function that stops it. */
  onRender(cb: () => void): () => void;
}

export const toRect = (r: { left: number; top: number; right: number; bottom: number }): Rect => ({
  left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.right - r.left, height: r.bottom - r.top,
});

/** White space collapsed and trimmed, as selections are reported. */
export const collapseSpace = (s: string) => s.replace(/\s+/g, ' ').trim();

/** The sentence of `text` that holds [start, end): by the given splitter, or the selection itself. */
export function sentenceAround(
  text: string, start: number, end: number, split: (text: string) => { start: number; end: number }[],
): string {
  const s = split(text).find((x) => x.start <= start && start < x.end);
  const found = s ? collapseSpace(text.slice(s.start, s.end)) : '';
  return found || collapseSpace(text.slice(start, end));
}
