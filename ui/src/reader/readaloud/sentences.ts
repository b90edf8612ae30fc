// The sentences read-aloud speaks, cut from a rendered chapter or page the same way for every
// reader: the chapter's text nodes grouped by their block element, each block cut with the web
// view's sentence segmenter for the book's language (a punctuation rule without one), ruby
// readings left out or read in place of their base text, and a document range for each sentence.
import type { Sentence } from '../../speech/types';
import type { TextIndex } from '../text/textindex';

export interface Span {
  start: number;
  end: number;
}

export type Splitter = (text: string) => Span[];

/** The elements whose text forms one block; a sentence never runs across two of them. */
export const BLOCK_SELECTOR =
  'p, div, h1, h2, h3, h4, h5, h6, li, blockquote, pre, td, th, dt, dd, figcaption, section, article, header, footer, aside, body, tr, caption';

type SegmenterCtor = new (locale: string, options: { granularity: 'sentence' }) => {
  segment(text: string): Iterable<{ index: number; segment: string }>;
};

const nativeSegmenter = (): SegmenterCtor | null =>
  (Intl as unknown as { Segmenter?: SegmenterCtor }).Segmenter ?? null;

/**
 * Abbreviations whose dot does not end a sentence, in the languages books come in (without their
 * last dot, lower-cased). Words that often end a sentence too ("etc.", "p.m.", "No.") are left out.
 */
const ABBREVIATIONS = new Set([
  // English
  'mr', 'mrs', 'ms', 'mx', 'dr', 'st', 'jr', 'sr', 'prof', 'rev', 'fr', 'gen', 'capt', 'col', 'lt', 'sgt', 'gov', 'sen',
  'rep', 'mt', 'ft', 'vs', 'e.g', 'i.e', 'cf', 'approx', 'fig', 'vol', 'ch', 'pp',
  // German
  'z.b', 'd.h', 'u.a', 'bzw', 'hr', 'frl', 'nr', 'ca', 'vgl', 'str', 'evtl', 'ggf', 'inkl', 'sog',
  // French
  'mme', 'mlle', 'mgr', 'p.ex', 'av', 'bd', 'ste',
  // Spanish
  'sra', 'srta', 'dra', 'ud', 'uds', 'p.ej', 'pág', 'núm', 'avda', 'excmo',
  // Vietnamese
  'tp', 'ths', 'th.s', 'pgs', 'gs', 'ts', 'bs',
]);

/** Whether the sentence cut at `end` stops at an abbreviation's dot (or a capital's, as in "J. R. R."). */
function endsWithAbbreviation(text: string, end: number): boolean {
  let j = end;
  while (j > 0 && /\s/.test(text[j - 1])) {
    if (text[j - 1] === '\n') return false;
    j--;
  }
  if (text[j - 1] !== '.') return false;
  let k = j - 1;
  while (k > 0 && /[\p{L}.]/u.test(text[k - 1])) k--;
  const word = text.slice(k, j - 1);
  if (word === '' || word.startsWith('.')) return false;
  if (/^\p{Lu}$/u.test(word)) return word !== 'I';
  return ABBREVIATIONS.has(word.toLowerCase());
}

/** The spans with each cut after an abbreviation joined to the span that follows it. */
function joinAbbreviations(text: string, spans: Span[]): Span[] {
  const out: Span[] = [];
  for (const span of spans) {
    const last = out[out.length - 1];
    if (last && last.end === span.start && endsWithAbbreviation(text, last.end)) last.end = span.end;
    else out.push({ ...span });
  }
  return out;
}

const ENDS = '.!?。！？';
const CLOSERS = '"\'”’」』)';

/**
 * Sentences by punctuation: runs up to and including sentence-ending marks, with the closing
 * quotes and brackets and the white space that follow on the same line, or up to a line break.
 */
export function fallbackSplit(text: string): Span[] {
  const out: Span[] = [];
  let start = 0;
  let i = 0;
  while (i < text.length) {
    const c = text[i++];
    if (c === '\n') {
      // A line break ends the sentence where it stands: what follows belongs to the next line.
    } else if (c === '.' && i < text.length && /[\p{L}\p{N}]/u.test(text[i])) {
      // A dot inside a word ("e.g", "z.B", "3.5", "example.com") ends nothing.
      continue;
    } else if (ENDS.includes(c)) {
      while (i < text.length && ENDS.includes(text[i])) i++;
      while (i < text.length && CLOSERS.includes(text[i])) i++;
      while (i < text.length && text[i] !== '\n' && /\s/.test(text[i])) i++;
    } else continue;
    out.push({ start, end: i });
    start = i;
  }
  if (start < text.length) out.push({ start, end: text.length });
  return joinAbbreviations(text, out);
}

const segmenters = new Map<string, { segment(text: string): Iterable<{ index: number; segment: string }> }>();

/** A sentence splitter for a language: the web view's segmenter, or the punctuation rule without one. */
export function sentenceSplitter(locale: string, Segmenter: SegmenterCtor | null = nativeSegmenter()): Splitter {
  if (!Segmenter) return fallbackSplit;
  let seg = Segmenter === nativeSegmenter() ? segmenters.get(locale) : undefined;
  if (!seg) {
    try {
      seg = new Segmenter(locale, { granularity: 'sentence' });
    } catch {
      // A language tag the engine refuses reads as Korean, the books' usual language.
      seg = new Segmenter('ko', { granularity: 'sentence' });
    }
    if (Segmenter === nativeSegmenter()) segmenters.set(locale, seg);
  }
  const s = seg;
  return (text) => {
    const out: Span[] = [];
    for (const part of s.segment(text)) out.push({ start: part.index, end: part.index + part.segment.length });
    return joinAbbreviations(text, out);
  };
}

/** Sentences of a text in a language, as spans (the annotation layer's sentence finder uses it too). */
export const splitSentences = (text: string, locale: string): Span[] =>
  sentenceSplitter(locale)(text).filter((s) => text.slice(s.start, s.end).trim() !== '');

const SPEAKABLE = /[\p{L}\p{N}]/u;
const BLANK = /[\s\u200b]/u;

/** Whether a text has something to say: a letter or a digit. */
export const speakable = (text: string) => SPEAKABLE.test(text);

/** The span moved inside its leading and trailing white space (empty spans stay empty). */
function trimSpan(text: string, start: number, end: number): Span {
  let a = start;
  let b = end;
  while (a < b && BLANK.test(text[a])) a++;
  while (b > a && BLANK.test(text[b - 1])) b--;
  return { start: a, end: b };
}

const clean = (text: string) => text.replace(/\u200b/g, '').trim();

/**
 * A sentence whose document range is made when asked for: ranges kept for a whole chapter would
 * slow every later change of the page, and a range whose nodes leave the page (a long chapter's
 * slices are taken out and put back) would collapse instead of following them.
 */
class ChapterSentence implements Sentence {
  constructor(
    readonly text: string,
    readonly start: number,
    readonly end: number,
    private readonly idx: TextIndex,
  ) {}

  get range(): Range | null {
    return this.idx.range(this.start, this.end);
  }
}

/** Sentences of a plain text (a PDF page): trimmed, with a letter or digit, without a range. */
export function plainSentences(text: string, split: Splitter): Sentence[] {
  const out: Sentence[] = [];
  for (const s of split(text)) {
    const t = trimSpan(text, s.start, s.end);
    const sentence = text.slice(t.start, t.end);
    if (speakable(sentence)) out.push({ text: clean(sentence), start: t.start, end: t.end, range: null });
  }
  return out;
}

type RubyPart = 'plain' | 'paren' | 'annotation' | 'base';

/** Classifies the text nodes of a chapter with ruby markup by their part in it. */
function rubyParts(nodes: readonly Text[]): RubyPart[] {
  const annotated = new Map<Element, boolean>();
  const hasAnnotation = (ruby: Element) => {
    let v = annotated.get(ruby);
    if (v === undefined) {
      v = [...ruby.querySelectorAll('rt')].some((rt) => (rt.textContent ?? '').trim() !== '');
      annotated.set(ruby, v);
    }
    return v;
  };
  return nodes.map((n) => {
    const el = n.parentElement;
    if (!el) return 'plain';
    if (el.closest('rp')) return 'paren';
    if (el.closest('rt, rtc')) return 'annotation';
    const ruby = el.closest('ruby');
    return ruby && hasAnnotation(ruby) ? 'base' : 'plain';
  });
}

export interface ExtractOptions {
  /** Language of the segmenter ("ko", "en" …). */
  locale: string;
  /** Read ruby annotations instead of their base text. */
  rubyTts: boolean;
  /** Only sentences that end after this offset. */
  from?: number;
  /** Replaces the segmenter (tests); it has to end a sentence at every line break. */
  split?: Splitter;
}

/**
 * The sentences of a rendered chapter (or fixed-layout page) whose text index is `idx` and whose
 * root element is `root`, in document order, with offsets in the index's text.
 */
export function chapterSentences(idx: TextIndex, root: Element, o: ExtractOptions): Sentence[] {
  const split = o.split ?? sentenceSplitter(o.locale);
  const from = o.from ?? 0;
  const nodes = idx.nodes;
  const ruby = root.querySelector('ruby') !== null ? rubyParts(nodes) : null;
  const skip: RubyPart = o.rubyTts ? 'base' : 'annotation';
  const out: Sentence[] = [];
  const blockOf = new Map<Element | null, Element>();
  const block = (n: Text): Element => {
    const parent = n.parentElement;
    let b = blockOf.get(parent);
    if (!b) {
      const near = parent?.closest(BLOCK_SELECTOR) ?? null;
      b = near && root.contains(near) ? near : root;
      blockOf.set(parent, b);
    }
    return b;
  };

  /** The text of [start, end) rebuilt from its nodes without the ruby parts not read. */
  const rubyText = (first: number, start: number, end: number): string => {
    let text = '';
    for (let k = first; k < nodes.length && idx.starts[k] < end; k++) {
      const a = idx.starts[k];
      const b = a + nodes[k].data.length;
      if (b <= start) continue;
      const part = ruby![k];
      if (part === 'paren' || part === skip) continue;
      text += nodes[k].data.slice(Math.max(0, start - a), Math.min(b, end) - a);
    }
    return clean(text);
  };

  // The blocks after `from`, each as its run of nodes and its text as seen on the page.
  const blocks: { first: number; last: number; base: number; text: string; at: number }[] = [];
  const seen: string[] = [];
  let at = 0;
  let i = 0;
  while (i < nodes.length) {
    const b = block(nodes[i]);
    let j = i + 1;
    while (j < nodes.length && block(nodes[j]) === b) j++;
    const blockEnd = j < nodes.length ? idx.starts[j] : idx.length;
    if (blockEnd > from) {
      let text = '';
      for (let k = i; k < j; k++) text += nodes[k].data;
      // Outside preformatted text a line break of the markup is only a space on the page.
      const view = b.closest('pre') ? text : text.replace(/[\n\r\t\f\v]/g, ' ');
      blocks.push({ first: i, last: j, base: idx.starts[i], text, at });
      seen.push(view);
      at += view.length + 1;
    }
    i = j;
  }

  const cursor = blocks.map((bl) => bl.first);
  const take = (k: number, s: number, e: number) => {
    const bl = blocks[k];
    const t = trimSpan(bl.text, s, e);
    const start = bl.base + t.start;
    const end = bl.base + t.end;
    if (end <= from || !speakable(bl.text.slice(t.start, t.end))) return;
    let first = cursor[k];
    while (first + 1 < bl.last && idx.starts[first + 1] <= start) first++;
    cursor[k] = first;
    const said = ruby ? rubyText(first, start, end) : clean(bl.text.slice(t.start, t.end));
    if (speakable(said)) out.push(new ChapterSentence(said, start, end, idx));
  };

  // One pass of the segmenter over the blocks joined by line breaks (which always end a
  // sentence) costs far less than one per block; a span is still cut at every block's end.
  let k = 0;
  for (const span of split(seen.join('\n'))) {
    let s = span.start;
    while (k < blocks.length && s < span.end) {
      const bl = blocks[k];
      const end = bl.at + bl.text.length;
      if (s >= end) {
        // Only the line break after the block is left of the span.
        if (span.end <= end + 1) break;
        k++;
        continue;
      }
      if (s < bl.at) s = bl.at;
      take(k, s - bl.at, Math.min(span.end, end) - bl.at);
      s = Math.min(span.end, end);
    }
  }
  return out;
}

/**
 * How many UTF-16 units from the start of `text` hold the spoken part at `fraction`: up to the
 * point where round(fraction × n) of its n non-white-space characters lie behind.
 */
export function spokenLength(text: string, fraction: number): number {
  const f = Math.min(1, Math.max(0, Number.isFinite(fraction) ? fraction : 0));
  let n = 0;
  for (const c of text) if (!/\s/u.test(c)) n++;
  let want = f >= 1 ? n : Math.round(f * n);
  if (want >= n) return text.length;
  let at = 0;
  for (const c of text) {
    if (want === 0) break;
    if (!/\s/u.test(c)) want--;
    at += c.length;
  }
  return at;
}

/** The spoken part of a sentence's range at `fraction`; null when nothing is spoken or the range left the page. */
export function spokenRange(range: Range | null, fraction: number): Range | null {
  if (!range || !range.startContainer.isConnected || !(fraction > 0)) return null;
  if (fraction >= 1) return range.cloneRange();
  const doc = range.startContainer.ownerDocument ?? document;
  const pieces: { node: Text; from: number; to: number }[] = [];
  const rootNode = range.commonAncestorContainer;
  if (rootNode.nodeType === Node.TEXT_NODE) pieces.push({ node: rootNode as Text, from: range.startOffset, to: range.endOffset });
  else {
    const walker = doc.createTreeWalker(rootNode, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!range.intersectsNode(n)) continue;
      const t = n as Text;
      const from = n === range.startContainer ? range.startOffset : 0;
      const to = n === range.endContainer ? range.endOffset : t.data.length;
      if (to > from) pieces.push({ node: t, from, to });
    }
  }
  const text = pieces.map((p) => p.node.data.slice(p.from, p.to)).join('');
  let left = spokenLength(text, fraction);
  if (left <= 0) return null;
  const out = range.cloneRange();
  for (const p of pieces) {
    const len = p.to - p.from;
    if (left <= len) {
      out.setEnd(p.node, p.from + left);
      return out;
    }
    left -= len;
  }
  return out;
}

/**
 * How far to scroll so that a sentence near an edge lands a third into the viewport: `start` and
 * `end` are its edges measured from the viewport's start along the scroll, `extent` the
 * viewport's length; null while it stays clear of both edges.
 */
export function followDelta(start: number, end: number, extent: number): number | null {
  if (start >= 40 && end <= extent - 80) return null;
  return start - extent / 3;
}
