// The PDF pages' text: read once per page (a bounded cache), searched page by page, and cut into
// sentences for reading aloud.
import { plainSentences, sentenceSplitter } from '../readaloud/sentences';
import type { Sentence } from '../../speech/types';
import { snippetOf } from '../positions';
import { findAll, speakableText } from './layout';
import type { PdfDocument } from './load';

export interface PdfSearchHit {
  key: string;
  chapter: number;
  occurrence: number;
  label: string;
  snippet: string;
  query: string;
}

const MAX_TEXT_CACHE = 200;
const HITS_PER_PAGE = 50;
const MAX_HITS = 1000;

export class PageTexts {
  private texts = new Map<number, string>();

  constructor(
    private readonly doc: () => PdfDocument | null,
    private readonly locale: string,
    private readonly pageLabel: (n: number) => string,
  ) {}

  /** The page's text when it has been read already. */
  cached(i: number): string | undefined {
    return this.texts.get(i);
  }

  /** Keeps the text of a drawn page's text layer, unless the page was read before. */
  offer(i: number, items: readonly unknown[]) {
    if (!this.texts.has(i)) this.store(i, joinItems(items));
  }

  private store(i: number, text: string) {
    if (this.texts.size >= MAX_TEXT_CACHE) this.texts.clear();
    this.texts.set(i, text);
  }

  async pageText(i: number): Promise<string> {
    const hit = this.texts.get(i);
    if (hit !== undefined) return hit;
    let text = '';
    try {
      const page = await this.doc()!.getPage(i + 1);
      text = joinItems((await page.getTextContent()).items);
    } catch {
      // Unreadable text counts as none.
    }
    this.store(i, text);
    return text;
  }

  async search(query: string, count: number, partial: (hits: PdfSearchHit[]) => void, signal: AbortSignal): Promise<PdfSearchHit[]> {
    const q = query.toLocaleLowerCase(this.locale);
    const hits: PdfSearchHit[] = [];
    if (!q) return hits;
    for (let i = 0; i < count && !signal.aborted; i++) {
      const text = await this.pageText(i);
      if (signal.aborted) break;
      const lower = text.toLocaleLowerCase(this.locale);
      const found = findAll(lower, q, HITS_PER_PAGE);
      found.forEach((at, n) => {
        const from = Math.max(0, at - 30);
        const snippet = `${from > 0 ? '…' : ''}${snippetOf(text.slice(from, at + q.length + 60).replace(/\s+/g, ' '))}`;
        hits.push({ key: `${i}:${n}`, chapter: i, occurrence: n, label: this.pageLabel(i + 1), snippet, query });
      });
      if ((i + 1) % 8 === 0) partial([...hits]);
      if (hits.length >= MAX_HITS) break;
    }
    return hits;
  }

  async sentences(i: number): Promise<Sentence[]> {
    return pdfSentences(await this.pageText(i));
  }
}

/** A page's sentences for read-aloud: its lines joined into running text, cut as Korean. */
export const pdfSentences = (pageText: string): Sentence[] => plainSentences(speakableText(pageText), sentenceSplitter('ko'));

/** A page's text from its text items: each item, with a line break after one that ends a line. */
export function joinItems(items: readonly unknown[]): string {
  let out = '';
  for (const it of items as { str?: string; hasEOL?: boolean }[]) {
    if (typeof it.str !== 'string') continue;
    out += it.str;
    if (it.hasEOL) out += '\n';
  }
  return out;
}
