// Read-aloud over the reflowable reader: where reading starts (a requested start, else the reading
// place), the sentences of the chapter being read, the next chapter when it ends, and the marks of
// the sentence being spoken. The engine offers its text, positions and page turns through
// SpokenText.
import { clearMarks, markSentence, markSpoken } from '../readaloud/marks';
import { chapterSentences } from '../readaloud/sentences';
import type { ReadAloudProvider, Sentence } from '../../speech/types';
import type { TextIndex } from './textindex';

export { clearMarks as clearSpoken } from '../readaloud/marks';

/** A chapter in the document: its text index and its root element. */
export interface LoadedText {
  idx: TextIndex;
  root: Element;
}

/** What the text reader offers read-aloud. */
export interface SpokenText {
  /** The chapter of the reading place. */
  chapter(): number;
  count(): number;
  /** The offset of the reading place in that chapter. */
  anchor(): number;
  locale(): string;
  /** Whether ruby annotations are read instead of their base text. */
  readRuby(): boolean;
  /** A chapter when it is in the document now. */
  loaded(chapter: number): LoadedText | null;
  /** Puts in the rest of a long chapter that is still arriving, so that all of it can be read. */
  completeText(): void;
  /** Brings a chapter in from its start (paged: opens it; scrolled: appends it); whether it is in now. */
  bringIn(chapter: number): Promise<boolean>;
  /** Brings the sentence being spoken into view. */
  follow(range: Range): void;
}

export class TextReadAloud {
  private start: { chapter: number; offset: number } | null = null;
  /** The chapter the last sentences came from. */
  private reading = 0;
  readonly provider: ReadAloudProvider;

  constructor(private text: SpokenText) {
    this.provider = {
      begin: async () => this.begin(true),
      peek: async () => this.begin(false),
      advance: () => this.advance(),
      show: (s) => this.show(s),
      progress: (s, fraction) => markSpoken(s.range, fraction),
      clear: clearMarks,
    };
  }

  /** The next `begin` starts at this offset of the chapter (a selection's "Read aloud from here"). */
  readFrom(chapter: number, offset: number) {
    this.start = { chapter, offset: Math.max(0, offset) };
  }

  private sentences(chapter: number, from: number): Sentence[] {
    const got = this.text.loaded(chapter);
    if (!got) return [];
    return chapterSentences(got.idx, got.root, { locale: this.text.locale(), rubyTts: this.text.readRuby(), from });
  }

  /** Without `consume` nothing changes on the page: the preheat of the voice reads what is in already. */
  private begin(consume: boolean): Sentence[] {
    const wanted = this.start;
    if (!consume) return wanted ? [] : this.sentences(this.text.chapter(), this.text.anchor());
    this.start = null;
    this.text.completeText();
    if (wanted && this.text.loaded(wanted.chapter)) {
      this.reading = wanted.chapter;
      return this.sentences(wanted.chapter, wanted.offset);
    }
    this.reading = this.text.chapter();
    return this.sentences(this.reading, this.text.anchor());
  }

  private async advance(): Promise<Sentence[] | null> {
    const next = this.reading + 1;
    if (next >= this.text.count()) return null;
    if (!(await this.text.bringIn(next))) return null;
    this.reading = next;
    this.text.completeText();
    return this.sentences(next, 0);
  }

  private show(s: Sentence) {
    const range = s.range;
    if (range && markSentence(range)) this.text.follow(range);
  }
}
