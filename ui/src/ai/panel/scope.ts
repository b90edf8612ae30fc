// How far the assistant may read: the reader's position as the back end's `upto`, and for PDF
// books the page texts (the back end has no text of its own for them). Ten PDF pages make one
// pseudo-chapter, as the back end counts them.
import { loadPdf } from '../../reader/pdf/load';
import type { Upto } from '../types';

export const PAGES_PER_CHAPTER = 10;

export interface ReadingScope {
  upto: Upto;
  pages?: string[];
}

export interface ScopeBook {
  id: string;
  kind: string;
}

/** The page index of a PDF position ("p:<page>…"), or 0. */
export function pdfPage(position: string | null | undefined): number {
  const m = /^p:(\d+)(?::|$)/.exec(position ?? '');
  return m ? Math.max(0, Number(m[1])) : 0;
}

/** Chapter and ratio of a "c:" position; anything else reads as the book's start. */
export function textUpto(position: string | null | undefined): Upto {
  const m = /^c:([^:]*):(.*)$/s.exec(position ?? '');
  if (!m) return { chapter: 0, ratio: 0 };
  const c = Number(m[1]);
  const r = Number(m[2]);
  return {
    chapter: m[1].trim() !== '' && Number.isFinite(c) ? Math.max(0, Math.floor(c)) : 0,
    ratio: m[2].trim() !== '' && Number.isFinite(r) ? Math.min(1, Math.max(0, r)) : 0,
  };
}

export type PageTextLoader = (bookId: string) => Promise<string[]>;

/** What a request may read at the position; the whole book only for a question that allows it. */
export async function readingScope(
  book: ScopeBook, position: string | null | undefined, wholeBook: boolean, loadTexts: PageTextLoader = pdfPageTexts,
): Promise<ReadingScope> {
  if (book.kind !== 'pdf') return { upto: textUpto(position) };
  const texts = await loadTexts(book.id);
  const c = pdfPage(position);
  const chapter = Math.floor(c / PAGES_PER_CHAPTER);
  if (wholeBook) return { upto: { chapter, ratio: ((c % PAGES_PER_CHAPTER) + 1) / PAGES_PER_CHAPTER }, pages: texts };
  return { upto: { chapter, ratio: 1 }, pages: texts.slice(0, c + 1) };
}

/** Where a source passage lies, as a position of the book's reader. */
export function passagePosition(kind: string, chapter: number, ratio: number): string {
  if (kind === 'pdf') {
    const page = chapter * PAGES_PER_CHAPTER + Math.min(PAGES_PER_CHAPTER - 1, Math.floor(ratio * PAGES_PER_CHAPTER));
    return `p:${Math.max(0, page)}:0`;
  }
  return `c:${chapter}:${Math.min(1, Math.max(0, ratio)).toFixed(5)}`;
}

export interface PdfTextItem {
  str?: string;
  hasEOL?: boolean;
}

/** One page's text: items joined by a space, or a line break where an item ends its line. */
export function pageText(items: readonly PdfTextItem[]): string {
  let out = '';
  for (const item of items) {
    if (typeof item.str !== 'string') continue;
    out += item.str + (item.hasEOL ? '\n' : ' ');
  }
  return out.replace(/[ \t]+\n/g, '\n').trim();
}

const pdfTexts = new Map<string, Promise<string[]>>();

/** Every page's text of a PDF book, read once per book; a failed read is tried again next time. */
export function pdfPageTexts(bookId: string): Promise<string[]> {
  let texts = pdfTexts.get(bookId);
  if (!texts) {
    texts = readPdfTexts(bookId);
    pdfTexts.set(bookId, texts);
    texts.catch(() => pdfTexts.delete(bookId));
  }
  return texts;
}

async function readPdfTexts(bookId: string): Promise<string[]> {
  const load = loadPdf(bookId);
  try {
    const doc = await load.promise;
    const out: string[] = [];
    for (let n = 1; n <= doc.numPages; n++) {
      const page = await doc.getPage(n);
      try {
        const content = await page.getTextContent();
        out.push(pageText(content.items as PdfTextItem[]));
      } finally {
        page.cleanup();
      }
    }
    return out;
  } finally {
    load.destroy();
  }
}
