// The reflowable view: owns the engine, hands the screen its handle and contents list, and passes
// setting changes on.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { flushSync } from 'react-dom';
import type { AnnotationHost } from '../../annotations/host';
import { createTextHost } from '../../annotations/textHost';
import { t } from '../../i18n';
import { useUiSettings } from '../../stores/settings';
import { uiScale } from '../../theme';
import { engineHandle } from '../handle';
import { ReflowEngine, splitSentences, type BookLayout, type ReaderLocation } from './engine';
import { chapterTitles, contentsList, parsePosition, type ContentsItem, type TocEntry } from '../positions';
import { normalizeReader, pageEffect } from '../settings';
import type { ReadAloudProvider } from '../../speech/types';
import { openExternal } from '../links';

export interface SearchHit {
  chapter: number;
  snippet: string;
  occurrence: number;
  label: string;
}

export interface ReaderHandle {
  next(): void;
  prev(): void;
  first(): void;
  last(): void;
  seek(f: number): void;
  goTo(target: string): void;
  onKey(e: KeyboardEvent): boolean;
  search(query: string, partial: (hits: SearchHit[]) => void, signal: AbortSignal): Promise<SearchHit[]>;
  openHit(hit: SearchHit, query: string): void;
  clearSearch(): void;
  bookmarkLabel(): string;
  /** What read-aloud reads from this view; none for views it cannot read. */
  tts?: ReadAloudProvider;
  engine?: ReflowEngine;
  /** The annotation host; a reader without one has no annotation support. */
  annot?: AnnotationHost;
}

export interface OpenedBook {
  book: { id: string; title: string; author?: string | null; kind: string; format: string; position?: string | null; progress?: number };
  toc: TocEntry[];
  chapterCount: number;
  /** How much each chapter holds (absent from older answers). */
  chapterSizes?: number[];
  layout: (BookLayout & { fixed?: boolean }) | null;
}

export interface ViewProps {
  opened: OpenedBook;
  initialPosition: string | null;
  onLocation: (l: ReaderLocation) => void;
  onToc: (items: ContentsItem[]) => void;
  onToggleBars: () => void;
  /** Turning past the last page asks for what comes next. */
  onRequestNextBook?: () => void;
  registerHandle: (h: ReaderHandle | null) => void;
  barsVisible: boolean;
}

export { openExternal } from '../links';

export function TextView({ opened, initialPosition, onLocation, onToc, onToggleBars, onRequestNextBook, registerHandle }: ViewProps) {
  const viewport = useRef<HTMLDivElement>(null);
  const frame = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const engineRef = useRef<ReflowEngine | null>(null);
  const settings = useUiSettings();
  const reader = normalizeReader(settings.reader);
  const effect = pageEffect(settings, reader);
  const callbacks = useRef({ onLocation, onToggleBars, onRequestNextBook });
  callbacks.current = { onLocation, onToggleBars, onRequestNextBook };

  // Built in the commit that mounts the view: a chapter already at hand then paints in the
  // same frame as the screen around it.
  useLayoutEffect(() => {
    // Before the first contents entry stand the cover and the title pages, which are no chapter.
    const untitled = opened.toc.length > 0 && opened.book.title.trim() !== ''
      ? () => opened.book.title
      : (n: number) => t('reader.chapterN', { n });
    const titles = chapterTitles(opened.toc, opened.chapterCount, untitled);
    // The first place is rendered at once (once this effect is done), so that the page count is
    // drawn in the frame of the first page rather than in the one after.
    let settled = false;
    let first = true;
    const report = () => {
      const location = engine.location();
      if (first && settled) {
        first = false;
        flushSync(() => callbacks.current.onLocation(location));
      } else callbacks.current.onLocation(location);
    };
    const engine = new ReflowEngine({
      viewport: viewport.current!,
      frame: frame.current!,
      content: content.current!,
      bookId: opened.book.id,
      chapterCount: Math.max(1, opened.chapterCount),
      chapterSizes: opened.chapterSizes,
      settings: reader,
      effect,
      titles,
      layout: opened.layout,
      uiScale: uiScale(settings),
      onReport: report,
      onToggleBars: () => callbacks.current.onToggleBars(),
      onEnd: () => callbacks.current.onRequestNextBook?.(),
      onExternalLink: openExternal,
      texts: {
        chapterError: t('reader.chapterError'),
        pageText: (page, pages) => t('reader.pageText', { page, pages }),
        chapterText: (n, total) => t('reader.chapterOf', { n, total }),
      },
    });
    engineRef.current = engine;
    onToc(contentsList(opened.toc, titles));
    const annot = createTextHost({
      loadedChapters: () => engine.loadedChapters(),
      get paged() {
        return engine.paged;
      },
      get locale() {
        return engine.locale;
      },
      viewport: viewport.current!,
      openAt: (chapter, offset) => engine.openAt(chapter, offset),
      showRange: (range) => engine.showRange(range),
      onRender: (cb) => engine.onRender(cb),
      readFrom: (chapter, offset) => engine.readFrom(chapter, offset),
      split: splitSentences,
      title: (ch) => titles[ch] || t('reader.chapterN', { n: ch + 1 }),
    });
    const handle: ReaderHandle = { ...engineHandle(engine, opened.book.id, (ch) => titles[ch] ?? ''), engine, annot };
    registerHandle(handle);
    const pos = initialPosition ?? '';
    if (parsePosition(pos)) void engine.goToPosition(pos);
    else void engine.open(0, { kind: 'ratio', value: 0 });
    settled = true;
    return () => {
      registerHandle(null);
      annot.destroy();
      engine.destroy();
      engineRef.current = null;
    };
    // The engine lives as long as the view; settings reach it through setOptions below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [opened]);

  const key = JSON.stringify(reader);
  useEffect(() => {
    engineRef.current?.setOptions(reader, effect);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, effect]);

  return (
    <div className="ov-text" ref={viewport} data-testid="reader-viewport">
      <div className="ov-text-frame" ref={frame}>
        <div className="ov-text-content" ref={content} />
      </div>
    </div>
  );
}
