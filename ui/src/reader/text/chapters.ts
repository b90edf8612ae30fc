// The chapters of a reflowable book: fetched once and kept for a while around the reading place,
// then built for the document (safe markup, the book's own class names when its styles are on,
// tate-chu-yoko in vertical writing, and the end marker the page count is measured by).
import { readerApi } from '../api';
import { chapterToEvict, parsePosition } from '../positions';
import { loadLocal, saveLocal } from '../settings';
import { prefixClasses, prepareChapter, prepareWindow, sanitizedTextLength, wrapTateChuYoko, type ChapterHead, type ChapterWindow, type PreparedChapter } from './sanitize';
import { TextIndex } from './textindex';
import { timed } from './timing';

export interface ChapterAnswer {
  html: string;
  base: string | null;
}

export interface BuiltChapter {
  el: HTMLElement;
  idx: TextIndex;
  head: ChapterHead;
  /** Of a window of a chapter: the element whose children are the blocks it starts with. */
  blocks?: Element;
}

const MAX_CACHED = 12;

/**
 * The chapter each opening book opens at, asked for as soon as the book's answer arrives, until
 * its chapter source takes it; the books of two panes side by side may open at once.
 */
const openings = new Map<string, { index: number; answer: Promise<ChapterAnswer> }>();
const MAX_OPENINGS = 2;

/**
 * Asks for the chapter of the saved position before the screen that shows it is built; the
 * book's chapter source takes the answer over. Answers the moment that answer is in (it never
 * rejects; a failure is the source's to report).
 */
export function fetchOpeningChapter(bookId: string, position: string | null | undefined, count: number): Promise<unknown> {
  const index = Math.max(0, Math.min(Math.max(1, count) - 1, parsePosition(position ?? '')?.chapter ?? 0));
  const answer = readerApi.getChapter(bookId, index) as Promise<ChapterAnswer>;
  openings.delete(bookId);
  // One never taken (its screen closed first) goes once others come.
  if (openings.size >= MAX_OPENINGS) openings.delete(openings.keys().next().value!);
  openings.set(bookId, { index, answer });
  return answer.catch(() => {});
}

export class ChapterSource {
  private cache = new Map<number, Promise<ChapterAnswer>>();
  /** The chapter of each chapter path seen so far. */
  readonly bases = new Map<string, number>();
  private fetch: (index: number) => Promise<ChapterAnswer>;

  /** `current` is the chapter being read: the cache keeps the chapters nearest to it. */
  constructor(bookId: string, private count: number, private current: () => number, fetch?: (index: number) => Promise<ChapterAnswer>) {
    this.fetch = fetch ?? ((i) => readerApi.getChapter(bookId, i) as Promise<ChapterAnswer>);
    const opening = fetch ? undefined : openings.get(bookId);
    if (opening) {
      openings.delete(bookId);
      this.get(opening.index, opening.answer);
    }
  }

  get(index: number, asked?: Promise<ChapterAnswer>): Promise<ChapterAnswer> {
    let p = this.cache.get(index);
    if (!p) {
      p = (asked ?? this.fetch(index)).then((answer) => {
        if (answer.base) this.bases.set(answer.base, index);
        return answer;
      });
      p.catch(() => this.cache.delete(index));
      this.cache.set(index, p);
      const evict = chapterToEvict([...this.cache.keys()], this.current(), index, MAX_CACHED);
      if (evict !== null) this.cache.delete(evict);
    }
    return p;
  }

  /** Asks for the chapters on either side ahead of time. */
  prefetch(index: number) {
    for (const i of [index - 1, index + 1]) if (i >= 0 && i < this.count) this.get(i).catch(() => {});
  }

  clear() {
    this.cache.clear();
  }

  /** The chapter at a path; chapters not seen yet are fetched in order until one matches. */
  async chapterOf(path: string): Promise<number | undefined> {
    let chapter = this.bases.get(path);
    for (let i = 0; i < this.count && chapter === undefined; i++) {
      try {
        const a = await this.get(i);
        if (a.base === path) chapter = i;
      } catch {
        /* a chapter that fails to load is not the target */
      }
    }
    return chapter;
  }
}

export interface BuildOptions {
  bookId: string;
  /** Whether the book's own styles are on: its class names are kept, prefixed. */
  bookCss: boolean;
  vertical: boolean;
  /** Runs when a picture of the chapter loads or fails, as that changes the layout. */
  onPicture: () => void;
}

export function buildChapter(answer: ChapterAnswer, chapter: number, o: BuildOptions): BuiltChapter {
  return assemble(prepareChapter(answer.html, answer.base, o.bookId, o.bookCss ? 'reflow' : null), chapter, o);
}

/**
 * A window of a long chapter built on its own (prepareWindow): from the block that starts at
 * `w.offset` (`w.depth` elements below the body) to a little past `w.end`, with the whole
 * chapter's text offsets; `blocks` is the element whose children are the blocks at the window's
 * start. Null where it cannot be cut exactly, or its text there is not `sample`.
 */
export function buildWindow(answer: ChapterAnswer, chapter: number, o: BuildOptions, w: ChapterWindow, sample: string): BuiltChapter | null {
  const prepared = prepareWindow(answer.html, answer.base, o.bookId, o.bookCss ? 'reflow' : null, w);
  if (prepared === null) return null;
  const built = assemble(prepared, chapter, o);
  const root = o.bookCss ? built.el.firstElementChild : built.el;
  let block: Node | null = built.idx.position(w.offset)?.node ?? null;
  const path: Node[] = [];
  for (; block && block !== root; block = block.parentNode) path.unshift(block);
  const parent = path[w.depth]?.parentNode;
  if (!block || !(parent instanceof Element) || built.idx.text().slice(w.offset, w.offset + sample.length) !== sample) return null;
  return { ...built, blocks: parent };
}

function assemble({ fragment, head }: PreparedChapter, chapter: number, o: BuildOptions): BuiltChapter {
  const holder = document.createElement('div');
  holder.className = 'ov-chapter';
  holder.dataset.ovChapter = String(chapter);
  if (o.bookCss) {
    const wrap = document.createElement('div');
    wrap.className = `ov-bodywrap ${prefixClasses(`${head.rootClass} ${head.bodyClass}`)}`.trim();
    holder.appendChild(wrap);
    wrap.appendChild(fragment);
  } else holder.appendChild(fragment);
  if (o.vertical) wrapTateChuYoko(holder);
  const end = document.createElement('span');
  end.className = 'ov-end';
  end.textContent = END_MARK;
  holder.appendChild(end);
  hookPictures(holder, o.onPicture);
  return { el: holder, idx: timed('index', () => new TextIndex(holder)), head };
}

/** The end marker's text, which the page count is measured by. */
const END_MARK = '\u200b';

/**
 * The text length of the chapter buildChapter builds (its end marker included), told from the
 * markup alone, where that is exact; far cheaper than building it.
 */
export function countTextLength(answer: ChapterAnswer): number | null {
  const n = sanitizedTextLength(answer.html, answer.base);
  return n === null ? null : n + END_MARK.length;
}

/**
 * A long chapter's text length, kept from the last time it was built whole on this machine, so
 * that it opens at a saved fraction from the part before the place alone. Kept with a fingerprint
 * of the markup: a chapter that changed since is built whole again.
 */
const LENGTH_KEY = 'ov.textlen.';
let lastPrint: { html: string; print: string } | null = null;

export function fingerprint(html: string): string {
  if (lastPrint?.html === html) return lastPrint.print;
  let h = 0x811c9dc5;
  for (let i = 0; i < html.length; i++) h = Math.imul(h ^ html.charCodeAt(i), 0x01000193);
  lastPrint = { html, print: `${html.length}.${(h >>> 0).toString(36)}` };
  return lastPrint.print;
}

export function knownTextLength(bookId: string, chapter: number, html: string): number | null {
  const kept = loadLocal<{ of?: unknown; length?: unknown } | null>(`${LENGTH_KEY}${bookId}.${chapter}`, null);
  if (!kept || typeof kept.length !== 'number' || !Number.isInteger(kept.length) || kept.length <= 0) return null;
  return kept.of === fingerprint(html) ? kept.length : null;
}

export function keepTextLength(bookId: string, chapter: number, html: string, length: number) {
  saveLocal(`${LENGTH_KEY}${bookId}.${chapter}`, { of: fingerprint(html), length });
}

function hookPictures(root: HTMLElement, changed: () => void) {
  for (const img of root.querySelectorAll('img')) {
    if (img.complete && img.naturalWidth > 0) continue;
    img.addEventListener('load', changed, { once: true });
    img.addEventListener('error', () => {
      img.classList.add('is-broken');
      changed();
    }, { once: true });
  }
  for (const im of root.querySelectorAll('image')) im.addEventListener('load', changed, { once: true });
}

/** The element of an id (ids of book markup may hold characters a selector cannot). */
export function findId(root: Element, id: string): Element | null {
  for (const el of root.querySelectorAll('[id]')) if (el.id === id) return el;
  return null;
}
