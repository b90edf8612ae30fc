// Read-aloud's side of the readers: the sentences of a text from a place on, and the highlights of
// the sentence being spoken and of its part already spoken. The text reader offers its text,
// positions and page turns through SpokenText; the other readers use the same sentences and
// highlights.
import { setTextHighlight } from './highlights';
import type { TextIndex } from './textindex';

export interface Sentence {
  chapter: number;
  start: number;
  end: number;
  text: string;
}

/** What read-aloud takes from a reader (a PDF page's sentences come once its text is read). */
export interface ReadAloudSource {
  begin(): Sentence[] | Promise<Sentence[]>;
  peek(): Sentence[] | Promise<Sentence[]>;
  advance(): Promise<Sentence[]>;
  show(s: Sentence): void;
  progress(s: Sentence, fraction: number): void;
  clear(): void;
}

/** Sentences of a text by the browser's sentence segmenter (whole text when there is none). */
export function splitSentences(text: string, locale: string): { start: number; end: number }[] {
  const Seg = (Intl as { Segmenter?: new (l: string, o: object) => { segment(t: string): Iterable<{ index: number; segment: string }> } }).Segmenter;
  const out: { start: number; end: number }[] = [];
  if (!Seg) return text.trim() ? [{ start: 0, end: text.length }] : [];
  for (const s of new Seg(locale, { granularity: 'sentence' }).segment(text)) {
    if (s.segment.trim()) out.push({ start: s.index, end: s.index + s.segment.length });
  }
  return out;
}

/** Marks the sentence being spoken (none: null). */
export const highlightSpoken = (range: Range | null) => setTextHighlight('tts', range ? [range] : []);

/** Marks the part of the spoken sentence already read (none: null). */
export const highlightSpokenPart = (range: Range | null) => setTextHighlight('tts-done', range ? [range] : []);

export function clearSpoken() {
  setTextHighlight('tts', []);
  setTextHighlight('tts-done', []);
}

/** The sentences of a chapter's text from an offset on; ruby readings are skipped unless read. */
export function sentencesOf(idx: TextIndex, chapter: number, from: number, locale: string, readRuby: boolean): Sentence[] {
  const root = idx.nodes[0]?.parentElement?.closest('.ov-chapter');
  let text = idx.text();
  if (!readRuby && root) {
    // Blanked out rather than cut, so that offsets stay those of the text.
    const marks = new Set(root.querySelectorAll('rt, rp'));
    text = idx.nodes.map((n) => (n.parentElement && [...marks].some((m) => m.contains(n)) ? ' '.repeat(n.data.length) : n.data)).join('');
  }
  return splitSentences(text, locale)
    .filter((s) => s.end > from)
    .map((s) => ({ chapter, start: Math.max(s.start, from), end: s.end, text: text.slice(Math.max(s.start, from), s.end).replace(/\u200b/g, '').trim() }))
    .filter((s) => s.text !== '');
}

/** The end offset of a sentence's spoken part: the share of its non-space characters. */
export function spokenEnd(text: string, start: number, fraction: number): number {
  let want = Math.round(Math.min(1, Math.max(0, fraction)) * text.replace(/\s/g, '').length);
  let end = start;
  for (let i = 0; i < text.length && want > 0; i++, end++) if (!/\s/.test(text[i])) want--;
  return end;
}

/** What the text reader offers read-aloud: its text and reading place, and its page turns. */
export interface SpokenText {
  chapter(): number;
  count(): number;
  /** The offset of the reading place in the current chapter. */
  anchor(): number;
  locale(): string;
  /** Whether ruby readings are read aloud. */
  readRuby(): boolean;
  /** The text index of a chapter in the document (paged, the open one whatever the number). */
  indexOf(chapter: number): TextIndex | null;
  /** Puts in the rest of a long chapter that is still arriving, so that all of it can be read. */
  completeText(): void;
  /** Goes on to the start of the next chapter. */
  openNext(): Promise<void>;
  /** Brings the sentence being spoken into view. */
  follow(range: Range): void;
}

/** Read-aloud over the text reader: where it starts, and the sentences it reads and marks. */
export class TextReadAloud {
  private start: { chapter: number; offset: number } | null = null;

  constructor(private text: SpokenText) {}

  /** The next reading starts at this offset, if it starts in this chapter. */
  readFrom(chapter: number, offset: number) {
    this.start = { chapter, offset };
  }

  private sentences(idx: TextIndex, chapter: number, from: number): Sentence[] {
    this.text.completeText();
    return sentencesOf(idx, chapter, from, this.text.locale(), this.text.readRuby());
  }

  private begin(consume: boolean): Sentence[] {
    const start = this.start;
    if (consume) this.start = null;
    const chapter = this.text.chapter();
    const idx = this.text.indexOf(chapter);
    if (!idx) return [];
    const from = start && start.chapter === chapter ? start.offset : this.text.anchor();
    return this.sentences(idx, chapter, from);
  }

  source(): ReadAloudSource {
    return {
      begin: () => this.begin(true),
      peek: () => this.begin(false),
      advance: async () => {
        const next = this.text.chapter() + 1;
        if (next >= this.text.count()) return [];
        await this.text.openNext();
        const idx = this.text.indexOf(next);
        return idx ? this.sentences(idx, next, 0) : [];
      },
      show: (s) => {
        const range = this.text.indexOf(s.chapter)?.range(s.start, s.end);
        if (!range) return;
        highlightSpoken(range);
        this.text.follow(range);
      },
      progress: (s, fraction) => {
        const idx = this.text.indexOf(s.chapter);
        if (!idx) return;
        const end = spokenEnd(idx.text().slice(s.start, s.end), s.start, fraction);
        highlightSpokenPart(end > s.start ? idx.range(s.start, end) : null);
      },
      clear: clearSpoken,
    };
  }
}
