// What the panel and the overlay follow of the comic on screen: the visible pages, their stored
// results, and translating as the pages turn.
import { useEffect, useState } from 'react';
import type { ReaderContext } from '../../reader/overlays';
import { uiSettings, useUiSettings } from '../../stores/settings';
import { useAiStatus } from '../status';
import { bubbleStore } from './bubbleStore';
import { currentPage, visiblePages } from './geometry';

/** How long the pages must rest before they are translated automatically. */
export const AUTO_DELAY_MS = 500;

/** The page area of the reader (the context hands it over once it is mounted). */
export const pageArea = (ctx: ReaderContext): ParentNode | null => ctx.stage ?? document.querySelector('.ov-stage');

export const contextPage = (ctx: ReaderContext) => currentPage(ctx.location?.position ?? ctx.opened.book.position);

const samePages = (a: readonly number[], b: readonly number[]) => a.length === b.length && a.every((p, i) => p === b[i]);

/** The visible pages, measured again as pages turn, load, scroll or the window changes size. */
export function useVisiblePages(ctx: ReaderContext): number[] {
  const bookId = ctx.opened.book.id;
  const current = contextPage(ctx);
  const stage = ctx.stage;
  const [pages, setPages] = useState<number[]>([current]);
  useEffect(() => {
    let frame = 0;
    const measure = () => {
      frame = 0;
      const next = visiblePages(stage ?? document.querySelector('.ov-stage'), bookId, current);
      setPages((prev) => (samePages(prev, next) ? prev : next));
    };
    const soon = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    soon();
    const root: EventTarget = stage ?? document;
    root.addEventListener('load', soon, true);
    root.addEventListener('scroll', soon, true);
    window.addEventListener('resize', soon);
    return () => {
      cancelAnimationFrame(frame);
      root.removeEventListener('load', soon, true);
      root.removeEventListener('scroll', soon, true);
      window.removeEventListener('resize', soon);
    };
  }, [bookId, current, stage]);
  return pages;
}

/** Makes the store follow the book and reads back what is stored for the visible pages. */
export function useStoredResults(bookId: string, pages: readonly number[]) {
  useEffect(() => {
    void bubbleStore.loadStored(bookId, pages);
  }, [bookId, pages]);
}

/** Translates the visible pages once the current page has rested, while auto, the overlay and a key are all on. */
export function useAutoTranslate(ctx: ReaderContext) {
  const bookId = ctx.opened.book.id;
  const current = contextPage(ctx);
  const auto = useUiSettings().ai.autoBubbles;
  const show = bubbleStore.use().show;
  const hasKey = useAiStatus()?.hasKey === true;
  useEffect(() => {
    if (!(auto && show && hasKey)) return;
    const timer = setTimeout(() => {
      const model = uiSettings().ai.model;
      for (const page of visiblePages(pageArea(ctx), bookId, current)) void bubbleStore.translatePage(bookId, page, model);
    }, AUTO_DELAY_MS);
    return () => clearTimeout(timer);
    // The context object is new on every render; only the page and the switches start the wait.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bookId, current, auto, show, hasKey]);
}
