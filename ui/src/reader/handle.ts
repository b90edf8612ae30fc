// The handle the reader screen drives, built alike for the engines that lay out a book's
// chapters (reflowable and fixed-layout): moves, keys, in-book search by the back end,
// bookmarks and read-aloud.
import { readerApi } from './api';
import type { ReadAloudProvider } from '../speech/types';
import type { ReaderHandle } from './text/TextView';

export interface ChapterEngine {
  next(): void;
  prev(): void;
  first(): unknown;
  last(): unknown;
  seek(f: number): unknown;
  goToPosition(position: string): unknown;
  onKey(e: KeyboardEvent): boolean;
  openHit(chapter: number, query: string, occurrence: number): unknown;
  clearSearch(): void;
  bookmarkLabel(): string;
  ttsProvider(): ReadAloudProvider;
}

/** The handle of an engine; `label` names the chapter of a search hit. */
export function engineHandle(engine: ChapterEngine, bookId: string, label: (chapter: number) => string): ReaderHandle {
  return {
    next: () => engine.next(),
    prev: () => engine.prev(),
    first: () => void engine.first(),
    last: () => void engine.last(),
    seek: (f) => void engine.seek(f),
    goTo: (target) => void engine.goToPosition(target),
    onKey: (e) => engine.onKey(e),
    async search(query, partial, signal) {
      const list = (await readerApi.searchBook(bookId, query)) as { chapter: number; snippet: string; occurrence: number }[];
      if (signal.aborted) return [];
      const hits = (Array.isArray(list) ? list : []).map((h) => ({ ...h, label: label(h.chapter) }));
      partial(hits);
      return hits;
    },
    openHit: (hit, query) => void engine.openHit(hit.chapter, query, hit.occurrence),
    clearSearch: () => engine.clearSearch(),
    bookmarkLabel: () => engine.bookmarkLabel(),
    tts: engine.ttsProvider(),
  };
}
