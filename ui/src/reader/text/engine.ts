// The reflowable engine: lays out a book's chapters in the reading area, pages them (paged.ts)
// or shows them as one scroll (scrolled.ts), and keeps the reading position as a chapter and a
// fraction of its text. Chapters come from chapters.ts, long ones in slices (slices.ts); the
// book's styles from styles.ts; events from input.ts; read-aloud goes through readaloud.ts.
import { prefersReducedMotion } from '../../theme';
import { formatPosition, orderOf, pagedGeometry, parsePosition, progressOf, seekTarget, snippetOf, type Target } from '../positions';
import { bookCssOn, isVertical, type ReaderSettings } from '../settings';
import { cleanBreakBefore, hideBefore, keepBreak, knownBreak, type CleanBreak, type Hidden } from './breaks';
import { buildChapter, buildWindow, ChapterSource, countTextLength, findId, keepTextLength, knownTextLength, type BuiltChapter, type ChapterAnswer } from './chapters';
import { setTextHighlight } from './highlights';
import { TextInput, type InputHost } from './input';
import { Pager, type PageEffect } from './paged';
import { clearSpoken, TextReadAloud, type SpokenText } from './readaloud';
import { followDelta } from '../readaloud/sentences';
import type { ReadAloudProvider } from '../../speech/types';
import { Scroller } from './scrolled';
import { isPictureOnly } from './sanitize';
import { blockParent, budgetPast, chapterPreview, ChapterSlicer, FIRST_PREVIEW_BUDGET, PLACE_MARGIN, placeOf, PREVIEW_FROM, PREVIEW_GROWTH, previewPast } from './slices';
import { applyTypography, BookStyles } from './styles';
import { findInText, type TextIndex } from './textindex';
import { timed } from './timing';

export type { ChapterAnswer } from './chapters';

/** Pages before the end of a long chapter's blocks in the document at which the next slice goes in. */
const FILL_AHEAD_PAGES = 3;

/** Whether a chapter's text has a visible character (white space and the end marker are none). */
const showsText = (idx: TextIndex) => idx.length > 0 && /[^\s\u200b]/.test(idx.text());
export { splitSentences } from '../readaloud/sentences';

export interface BookLayout {
  fixed?: boolean;
  vertical?: boolean;
  language?: string | null;
  rtl?: boolean;
}

export interface ReaderLocation {
  position: string;
  progress: number;
  order: number;
  label: string;
  pageText: string;
}

export interface EngineOptions {
  viewport: HTMLElement;
  frame: HTMLElement;
  content: HTMLElement;
  bookId: string;
  chapterCount: number;
  /** How much each chapter holds, so that progress follows the text rather than the chapter count. */
  chapterSizes?: readonly number[];
  settings: ReaderSettings;
  effect: PageEffect;
  titles: string[];
  layout: BookLayout | null;
  uiScale?: number;
  onReport: () => void;
  onToggleBars: () => void;
  /** A turn past the end of the last chapter. */
  onEnd?: () => void;
  onExternalLink?: (url: string) => void;
  texts: { chapterError: string; pageText: (page: number, pages: number) => string; chapterText: (n: number, total: number) => string };
  getChapter?: (index: number) => Promise<ChapterAnswer>;
}

export class ReflowEngine {
  chapter = 0;
  idx: TextIndex | null = null;
  /** The reading place: an offset into the current chapter's text. */
  anchor = 0;
  /** The last page of the chapter stays shown as the layout changes. */
  stickLast = false;
  searchRange: Range | null = null;
  destroyed = false;
  /** The open chapter shows characters; one of pictures alone is placed by its pages instead. */
  private hasText = false;
  private token = 0;
  /** The whole chapter while only its beginning is shown. */
  private previewOf: ChapterAnswer | null = null;
  /** Markup budget of the beginning shown. */
  private previewBudget = 0;
  /**
   * What is shown of the whole chapter is a window of it from a clean break on (its text before
   * the break one hidden run): it can never be shown whole, and the whole chapter takes its place.
   */
  private previewWindow = false;
  /** Text length of the whole chapter while its beginning is shown (undefined: not looked up yet). */
  private wholeLength: number | null | undefined;
  private previewTimer: ReturnType<typeof setTimeout> | undefined;
  /** The blocks hidden before the clean break the shown pages are laid out from, and that break. */
  private ahead: (Hidden & { at: CleanBreak; layout: string }) | null = null;
  /** The markup of the whole chapter open. */
  private shownHtml = '';
  /** The clean break last kept, so that turns within a page's reach write it once. */
  private keptBreak = '';
  private blockParents = new WeakMap<Element, Element>();
  private o: EngineOptions;
  private settings: ReaderSettings;
  private vertical: boolean;
  private bookCss: boolean;
  private relayoutQueued = 0;
  private aheadQueued = 0;
  private checkTimers: ReturnType<typeof setTimeout>[] = [];
  /** A report waits for the frame of a turned page (reportAfterFrame). */
  private reportQueued = false;
  private renderCbs = new Set<(grown: boolean) => void>();
  private chapters: ChapterSource;
  private styles: BookStyles;
  private slicer: ChapterSlicer;
  private pager: Pager;
  private scroll: Scroller;
  private input: TextInput;
  private tts: TextReadAloud;

  constructor(o: EngineOptions) {
    this.o = o;
    this.settings = o.settings;
    this.vertical = isVertical(o.settings, o.layout);
    this.bookCss = bookCssOn(o.bookId);
    this.chapters = new ChapterSource(o.bookId, this.count, () => this.chapter, o.getChapter);
    this.styles = new BookStyles(o.bookId, () => this.queueRelayout());
    this.slicer = new ChapterSlicer({ grown: () => this.rendered(true), stepped: () => this.sliceStepped() });
    this.pager = new Pager(o, () => this.vertical);
    this.scroll = new Scroller(o, {
      count: () => this.count,
      chapter: () => this.chapter,
      slicing: () => this.slicer.slicing,
      buildBeside: (ch) => this.buildBeside(ch),
      added: () => this.rendered(false),
      reached: (ch, idx, anchor) => this.reached(ch, idx, anchor),
    });
    this.tts = new TextReadAloud(this.spokenText());
    this.applyTypography();
    // The end marker's character has a font file of its own: asked for now, it is at hand for
    // the first page, which then is not laid out a second time as the file arrives.
    const family = this.o.viewport.style.getPropertyValue('--ov-font');
    if (family) document.fonts?.load(`16px ${family}`, '\u200b').catch(() => {});
    this.input = new TextInput(o, this.inputHost(), o.bookId);
  }

  get count() {
    return Math.max(1, this.o.chapterCount);
  }
  get paged() {
    return this.settings.layout !== 'scroll';
  }
  get locale() {
    return (this.o.layout?.language ?? '').slice(0, 2) || 'ko';
  }
  get page() {
    return this.pager.page;
  }
  get pages() {
    return this.pager.pages;
  }
  /** Whether the current chapter is still arriving in slices. */
  get slicing() {
    return this.slicer.slicing || this.previewOf !== null;
  }
  get viewport() {
    return this.o.viewport;
  }

  // ----- setup -----

  private inputHost(): InputHost {
    return {
      paged: () => this.paged,
      vertical: () => this.vertical,
      next: () => this.next(),
      prev: () => this.prev(),
      first: () => void this.first(),
      last: () => void this.last(),
      scrollLines: (n) => this.scrollLines(n),
      followLink: (link) => void this.followLink(link),
      externalLink: (url) => this.o.onExternalLink?.(url),
      toggleBars: () => this.o.onToggleBars(),
      scrolled: () => this.scroll.onScroll(),
      relayout: () => this.queueRelayout(),
      reload: () => {
        this.chapters.clear();
        void this.open(this.chapter, { kind: 'ratio', value: this.ratio() });
      },
      bookCss: (on) => {
        this.bookCss = on;
        if (!on) this.styles.remove();
        void this.open(this.chapter, { kind: 'ratio', value: this.ratio() });
      },
    };
  }

  applyTypography() {
    const view = { uiScale: this.o.uiScale ?? 1, paged: this.paged, vertical: this.vertical, bookCss: this.bookCss, language: this.o.layout?.language ?? '' };
    applyTypography(this.o.viewport, this.o.content, this.settings, view);
  }

  setOptions(settings: ReaderSettings, effect?: PageEffect) {
    const modeChanged = settings.layout !== this.settings.layout;
    const vertical = isVertical(settings, this.o.layout);
    const fraction = this.ratio();
    const dirChanged = vertical !== this.vertical;
    this.settings = settings;
    this.vertical = vertical;
    if (effect) this.o.effect = effect;
    this.applyTypography();
    if (modeChanged || dirChanged) void this.open(this.chapter, { kind: 'ratio', value: fraction });
    else {
      if (this.paged && this.idx) this.slicer.resliceAt(this.idx, this.anchor);
      this.queueRelayout();
    }
  }

  setCurl(on: boolean) {
    this.o.effect = on ? 'curl' : this.settings.transition as PageEffect;
  }

  destroy() {
    this.destroyed = true;
    this.token++;
    this.dropPreview();
    this.slicer.drop();
    this.input.destroy();
    this.checkTimers.forEach(clearTimeout);
    cancelAnimationFrame(this.relayoutQueued);
    this.styles.remove();
    setTextHighlight('search', []);
    clearSpoken();
  }

  // ----- chapters -----

  private buildOptions() {
    return { bookId: this.o.bookId, bookCss: this.bookCss, vertical: this.vertical, onPicture: () => this.queueRelayout() };
  }

  private build(answer: ChapterAnswer, chapter: number): BuiltChapter {
    return this.withStyles(buildChapter(answer, chapter, this.buildOptions()), answer, chapter);
  }

  /** A chapter just built, its book's styles added where they are on. */
  private withStyles(built: BuiltChapter, answer: ChapterAnswer, chapter: number): BuiltChapter {
    if (this.bookCss) this.styles.add(built.head, answer.base, chapter, () => !this.destroyed && this.bookCss);
    return built;
  }

  /** A chapter for the scroll, unless the book was opened anew, left scroll mode or closed meanwhile. */
  private async buildBeside(chapter: number): Promise<BuiltChapter | null> {
    const mine = this.token;
    let answer: ChapterAnswer;
    try {
      answer = await this.chapters.get(chapter);
    } catch {
      return null;
    }
    if (mine !== this.token || this.paged || this.destroyed) return null;
    return this.build(answer, chapter);
  }

  async open(chapter: number, target: Target): Promise<void> {
    const ch = Math.max(0, Math.min(this.count - 1, Math.floor(chapter) || 0));
    const mine = ++this.token;
    this.dropPreview();
    // The spinner of a chapter still on its way (it shows only after a moment): a chapter at
    // hand is in before the timer runs, and its first layout has no spinner to lay out.
    const waiting = setTimeout(() => {
      if (mine === this.token && !this.destroyed) this.o.viewport.classList.add('is-opening');
    }, 0);
    let answer: ChapterAnswer;
    try {
      answer = await this.chapters.get(ch);
    } catch {
      clearTimeout(waiting);
      if (mine === this.token) this.showError(ch);
      return;
    }
    clearTimeout(waiting);
    if (mine !== this.token || this.destroyed) return;
    this.chapter = ch;
    timed('open', () => this.show(answer, target, mine));
  }

  /** The chapter just arrived, on its page. */
  private show(answer: ChapterAnswer, target: Target, mine: number) {
    this.clearSearch();
    this.ahead = null;
    this.shownHtml = answer.html;
    // A long chapter opened at its start, or at a saved place when its text length is known,
    // shows its beginning first; the whole chapter takes its place once the reader pauses, or
    // reaches the end of the beginning.
    const early = this.paged ? this.openingPreview(answer, target) : null;
    if (early !== null && this.openPaged(answer, early.target, true, early.built, true)) {
      this.previewOf = answer;
      this.previewBudget = early.budget;
      this.previewWindow = early.built.blocks !== undefined;
    } else if (this.paged) {
      this.dropPreview();
      this.openPaged(answer, target, true, undefined, true);
      this.keepLength(answer);
    } else this.openScroll(answer, target);
    if (this.previewOf !== null || this.ahead !== null) {
      this.slicer.hold();
      requestAnimationFrame(() => this.completePreviewLater(mine));
    }
    this.o.viewport.classList.remove('is-opening');
    // The neighbours are asked for once this page is drawn: their answers, read on this thread,
    // would otherwise come between the page and its frame.
    requestAnimationFrame(() => setTimeout(() => {
      if (mine !== this.token || this.destroyed) return;
      this.chapters.prefetch(this.chapter);
      this.keepCleanBreak();
    }, 0));
    this.rendered(false);
    this.o.onReport();
  }

  /**
   * The beginning of a long chapter to show first, built, with the target in it: the start, or a
   * saved fraction resolved against the whole chapter's text length. Null where the whole chapter
   * is built (short, its length not known exactly, or the place not well inside the beginning).
   */
  private openingPreview(answer: ChapterAnswer, target: Target): { built: BuiltChapter; target: Target; budget: number } | null {
    if (target.kind !== 'ratio') return null;
    if (target.value === 0) {
      const html = chapterPreview(answer.html, FIRST_PREVIEW_BUDGET);
      return html === null ? null : { built: this.build({ ...answer, html }, this.chapter), target, budget: FIRST_PREVIEW_BUDGET };
    }
    if (answer.html.length < PREVIEW_FROM) return null;
    const kept = knownTextLength(this.o.bookId, this.chapter, answer.html);
    const window = kept === null ? null : this.windowPreview(answer, placeOf(target.value, kept));
    if (window !== null) {
      this.wholeLength = kept;
      return window;
    }
    // Kept from its last whole build here, else counted from its markup where a beginning can
    // be shown at this place at all.
    const length = kept
      ?? (budgetPast(answer.html, target.value, Infinity) === null ? null : countTextLength(answer));
    const cut = length === null ? null : previewPast(answer.html, target.value, length);
    if (length === null || cut === null) return null;
    const built = this.build({ ...answer, html: cut.html }, this.chapter);
    const offset = placeOf(target.value, length);
    // The beginning's own end marker is not text of the whole chapter.
    if (!showsText(built.idx) || offset + PLACE_MARGIN > built.idx.length - 1) return null;
    this.wholeLength = length;
    return { built, target: { kind: 'offset', value: offset }, budget: cut.budget };
  }

  /**
   * The part of a long chapter from the clean break kept for this layout to a little past the
   * place (text offset `place`), built on its own, where the break was kept with what finds its
   * block in the markup.
   */
  private windowPreview(answer: ChapterAnswer, place: number): { built: BuiltChapter; target: Target; budget: number } | null {
    const at = knownBreak(this.o.bookId, this.chapter, answer.html, this.layoutKey(this.pager.viewportSize()));
    if (at === null || at.depth === undefined || at.sample === undefined || place < at.offset) return null;
    const w = { offset: at.offset, depth: at.depth, end: place + 2 * PLACE_MARGIN };
    const built = buildWindow(answer, this.chapter, this.buildOptions(), w, at.sample);
    return built === null ? null : { built: this.withStyles(built, answer, this.chapter), target: { kind: 'offset', value: place }, budget: 0 };
  }

  /** Keeps the text length of a long chapter just built whole, for its next opening at a place. */
  private keepLength(answer: ChapterAnswer) {
    if (answer.html.length >= PREVIEW_FROM && this.idx && this.hasText) keepTextLength(this.o.bookId, this.chapter, answer.html, this.idx.length);
  }

  /** Text length of the whole chapter the shown beginning is of, where known. */
  private previewLength(): number | null {
    const whole = this.previewOf;
    if (whole === null) return null;
    if (this.wholeLength === undefined) this.wholeLength = knownTextLength(this.o.bookId, this.chapter, whole.html);
    return this.wholeLength;
  }

  private dropPreview() {
    this.previewOf = null;
    this.previewWindow = false;
    this.wholeLength = undefined;
    clearTimeout(this.previewTimer);
  }

  /** After the frame that shows the beginning (or the pages from a clean break), and while no page is being turned. */
  private completePreviewLater(mine: number) {
    clearTimeout(this.previewTimer);
    this.previewTimer = setTimeout(() => {
      if (mine !== this.token || (this.previewOf === null && this.ahead === null)) return;
      const wait = this.slicer.quietLeft();
      if (wait > 0) this.completePreviewLater(mine);
      else if (!this.completePreview(true)) this.revealAhead();
      // A window gave way to the whole chapter laid out from the same break: the blocks before
      // it are laid out at the next pause.
      else if (this.ahead !== null) this.completePreviewLater(mine);
    }, this.slicer.quietLeft());
  }

  /**
   * The whole chapter in place of its beginning or window, on the same page; whether it was
   * needed. `fromBreak`: a window's chapter is laid out from the same clean break.
   */
  private completePreview(fromBreak = false): boolean {
    const whole = this.previewOf;
    if (whole === null || this.destroyed) return false;
    const window = this.previewWindow;
    this.dropPreview();
    if (!this.paged) return false;
    this.openPaged(whole, { kind: 'offset', value: this.anchor }, false, undefined, fromBreak && window);
    this.keepLength(whole);
    this.keepCleanBreak();
    this.rendered(false);
    this.o.onReport();
    return true;
  }

  /**
   * A longer beginning in place of the one shown, on the same page, as the reader nears its end
   * (the whole chapter once a longer one would hold most of it); whether it was needed.
   */
  private growPreview(): boolean {
    const whole = this.previewOf;
    if (whole === null || this.destroyed || !this.paged) return false;
    if (this.previewWindow) return this.completePreview(true);
    const budget = this.previewBudget * PREVIEW_GROWTH;
    const html = budget * 2 < whole.html.length ? chapterPreview(whole.html, budget) : null;
    if (html === null) return this.completePreview();
    this.previewBudget = budget;
    this.openPaged({ ...whole, html }, { kind: 'offset', value: this.anchor }, false);
    this.rendered(false);
    this.o.onReport();
    return true;
  }

  /** Everything of the chapter in the document (search, the chapter's end, read-aloud). */
  private completeChapter(): boolean {
    const built = this.completePreview() || this.revealAhead();
    return this.slicer.complete() || built;
  }

  /** Lays the blocks hidden before the shown pages out with the rest, on the same page; whether there were any. */
  private revealAhead(): boolean {
    if (this.previewWindow) return this.completePreview();
    if (this.ahead === null) return false;
    this.relayout(true);
    this.o.onReport();
    return true;
  }

  /** Shows the hidden blocks again (their layout is the caller's); whether there were any. */
  private dropAhead(): boolean {
    const a = this.ahead;
    if (a === null) return false;
    this.ahead = null;
    a.restore();
    return true;
  }

  /** What the page breaks of a chapter depend on besides its markup. */
  private layoutKey(size: { width: number; height: number }): string {
    return JSON.stringify([size.width, size.height, this.settings, this.bookCss, this.vertical, this.o.uiScale ?? 1]);
  }

  /**
   * Hides the blocks before the clean break kept for this chapter and layout, where the place
   * is at it or past it, so that only the pages from it on are laid out.
   */
  private hideAhead(html: string, built: BuiltChapter, target: Target, size: { width: number; height: number }) {
    if (html.length < PREVIEW_FROM || !this.hasText || !this.pager.countsByMarker) return null;
    const place = target.kind === 'offset' ? target.value : target.kind === 'ratio' ? placeOf(target.value, built.idx.length) : -1;
    const layout = this.layoutKey(size);
    const at = knownBreak(this.o.bookId, this.chapter, html, layout);
    if (at === null || place < at.offset) return null;
    const height = pagedGeometry(size.width, size.height, this.settings, false).frameHeight;
    const hidden = hideBefore(built.el, this.blocksOf(built.el), built.idx, at.offset, at.column, height);
    return hidden === null ? null : { ...hidden, at, layout };
  }

  /** The element whose children are the blocks of a chapter in the document. */
  private blocksOf(el: Element): Element {
    let parent = this.slicer.parentOf(el) ?? this.blockParents.get(el);
    if (!parent) this.blockParents.set(el, (parent = blockParent(el)));
    return parent;
  }

  /** The page of a place target in the laid-out chapter (0 for others). */
  private targetPage(target: Target): number {
    const idx = this.idx;
    if (!idx || (target.kind !== 'offset' && target.kind !== 'ratio')) return 0;
    return this.pager.pageOfOffset(idx, target.kind === 'offset' ? target.value : placeOf(target.value, idx.length));
  }

  /** Whether the block the shown pages start with lies where it did in the whole chapter's columns. */
  private aheadLanded(): boolean {
    const a = this.ahead;
    const r = a?.block.getClientRects()[0];
    if (!a || !r) return false;
    return this.pager.columnOfRect(r) === a.at.column && Math.abs(r.top - this.o.content.getBoundingClientRect().top - a.at.top) < 0.5;
  }

  /**
   * Keeps the latest clean break at or before the shown page of a long chapter laid out as the
   * whole chapter is: from its start, or from a clean break that landed where it lay (its pages
   * are then counted from that break's).
   */
  private keepCleanBreak() {
    const idx = this.idx;
    if (!this.paged || !idx || !this.hasText || !this.pager.countsByMarker || this.shownHtml.length < PREVIEW_FROM) return;
    const el = this.o.content.firstElementChild;
    if (!el) return;
    const parent = this.blocksOf(el);
    const pager = this.pager;
    const root = el.firstElementChild?.classList.contains('ov-bodywrap') ? el.firstElementChild : el;
    const found = cleanBreakBefore(parent, idx, this.anchor, { columnOf: (r) => pager.columnOfRect(r), perPage: pager.columns, top: this.o.content.getBoundingClientRect().top, root }, pager.page);
    if (found === null) return;
    const at = this.ahead === null ? found : { ...found, page: found.page + this.ahead.at.page };
    const layout = this.layoutKey(this.pager.viewportSize());
    const kept = `${this.chapter} ${layout} ${JSON.stringify(at)}`;
    if (kept === this.keptBreak) return;
    this.keptBreak = kept;
    keepBreak(this.o.bookId, this.chapter, this.shownHtml, layout, at);
  }

  private showError(chapter: number) {
    this.o.viewport.classList.remove('is-opening');
    this.ahead = null;
    this.chapter = chapter;
    const p = document.createElement('p');
    p.className = 'ov-error';
    p.textContent = this.o.texts.chapterError;
    this.o.content.replaceChildren(p);
    this.idx = null;
    this.scroll.clear();
    this.o.onReport();
  }

  // ----- paged mode -----

  /**
   * `fromBreak`: the pages may be laid out from a kept clean break before the place. Answers
   * false where a window of the chapter (`prebuilt.blocks`) did not land as the whole chapter
   * would; the caller shows the whole chapter instead.
   */
  private openPaged(answer: ChapterAnswer, target: Target, animate = true, prebuilt?: BuiltChapter, fromBreak = false): boolean {
    const { content } = this.o;
    // Read with the old content in place: read after the new one went in, the size would lay the
    // chapter out once in the old columns before the new ones.
    const size = this.pager.viewportSize();
    const built = prebuilt ?? this.build(answer, this.chapter);
    if (built.blocks) this.blockParents.set(built.el, built.blocks);
    timed('slice', () => this.slicer.slice(built.el, built.idx, target, built.blocks));
    content.replaceChildren(built.el);
    this.scroll.clear();
    this.idx = built.idx;
    this.hasText = showsText(built.idx);
    this.pager.pictureOnly = isPictureOnly(built.el);
    this.ahead = fromBreak ? this.hideAhead(answer.html, built, target, size) : null;
    // A window of the chapter is shown only from its break.
    const window = built.blocks !== undefined;
    if (window && this.ahead === null) return false;
    timed('layout', () => this.pager.layout(this.settings, this.idx, size));
    // Not where it lay in the whole chapter's columns, or the place on the page whose earlier
    // column is left empty: everything is laid out.
    if (this.ahead !== null && (!this.aheadLanded() || (this.ahead.at.column > 0 && this.targetPage(target) === 0))) {
      if (window) {
        this.ahead = null;
        return false;
      }
      this.dropAhead();
      timed('layout', () => this.pager.layout(this.settings, this.idx, size));
    }
    this.schedulePageCheck();
    this.stickLast = false;
    const { page, anchorKnown } = this.pageOfTarget(built.el, target);
    this.pager.page = this.pager.clamp(page);
    this.pager.show('none');
    if (!anchorKnown || this.pager.pageOfOffset(this.idx, this.anchor) !== this.page) this.computeAnchor();
    if (animate && this.o.effect !== 'none' && !prefersReducedMotion()) {
      content.animate?.([{ opacity: 0.4 }, { opacity: 1 }], { duration: 160, easing: 'ease-out' });
    }
    return true;
  }

  /** The page a target is on in the laid-out chapter; sets the reading place where it is known. */
  private pageOfTarget(el: HTMLElement, target: Target): { page: number; anchorKnown: boolean } {
    const len = this.hasText ? this.idx?.length ?? 0 : 0;
    const pager = this.pager;
    if (target.kind === 'ratio') {
      if (len === 0) return { page: Math.round(target.value * (pager.pages - 1)), anchorKnown: false };
      this.anchor = placeOf(target.value, len);
      return { page: pager.pageOfOffset(this.idx, this.anchor), anchorKnown: true };
    }
    if (target.kind === 'offset') {
      this.anchor = Math.max(0, Math.min(len, target.value));
      return { page: pager.pageOfOffset(this.idx, this.anchor), anchorKnown: true };
    }
    if (target.kind === 'last') {
      this.stickLast = true;
      return { page: pager.pages - 1, anchorKnown: false };
    }
    if (target.kind === 'anchor') {
      const found = target.id ? findId(el, target.id) : null;
      return { page: found ? pager.pageOfRect(found.getBoundingClientRect()) : 0, anchorKnown: false };
    }
    return { page: this.markSearch(target.query, target.occurrence) ?? 0, anchorKnown: false };
  }

  private layout() {
    if (this.paged) this.pager.layout(this.settings, this.idx);
    else this.scroll.layout(this.settings);
  }

  private computeAnchor() {
    this.anchor = this.pager.firstOnPage(this.idx, this.ahead?.fromNode ?? 0);
  }

  /** After an idle-time slice: the scroll fills on once the chapter is whole; pages are counted anew. */
  private sliceStepped() {
    if (!this.paged) {
      if (!this.slicer.slicing) void this.scroll.fill();
    } else if (!this.pager.countsByMarker || this.relayoutQueued) this.queueRelayout();
    else {
      // Blocks arrive after the shown page, so only the page count changes.
      const pages = this.pager.measurePages();
      if (pages !== this.pages) {
        this.pager.pages = Math.max(pages, this.page + 1);
        this.o.onReport();
      }
    }
  }

  private schedulePageCheck() {
    this.checkTimers.forEach(clearTimeout);
    this.checkTimers = [50, 400, 1500].map((ms) => setTimeout(() => {
      if (!this.paged || !this.pager.countsByMarker || this.relayoutQueued || this.destroyed) return;
      if (this.pager.measurePages() !== this.pages) this.queueRelayout();
    }, ms));
  }

  queueRelayout() {
    if (this.relayoutQueued || this.destroyed) return;
    this.relayoutQueued = requestAnimationFrame(() => {
      this.relayoutQueued = 0;
      this.relayout();
    });
  }

  /** `reveal`: the blocks hidden before a clean break are laid out too. */
  relayout(reveal = false) {
    if (!this.o.content.firstChild || this.destroyed) return;
    this.applyTypography();
    if (!this.paged) {
      if (this.scroll.layout(this.settings)) this.scroll.keep(this.chapter, this.anchor);
      return;
    }
    const pager = this.pager;
    const oldPages = pager.pages;
    const oldStep = pager.step;
    const oldPage = pager.page;
    // The pages stay laid out from the clean break while its layout is the one it was kept for;
    // a window of the chapter gives way to the whole chapter otherwise.
    const moved = reveal || this.ahead?.layout !== this.layoutKey(pager.viewportSize());
    if (this.previewWindow && moved) {
      this.completePreview();
      return;
    }
    let revealed = moved ? this.dropAhead() : false;
    this.layout();
    if (this.ahead !== null && !this.aheadLanded()) {
      if (this.previewWindow) {
        this.completePreview();
        return;
      }
      revealed = this.dropAhead();
      this.layout();
    }
    let page: number;
    if (this.stickLast) page = pager.pages - 1;
    else if (this.searchRange && this.o.content.contains(this.searchRange.startContainer)) page = pager.pageOfRect(this.searchRange.getBoundingClientRect());
    else if (this.idx && this.hasText) {
      page = pager.pageOfOffset(this.idx, this.anchor);
      if (!revealed && pager.pages === oldPages && pager.step === oldStep && Math.abs(page - oldPage) > 1) page = Math.min(oldPage, pager.pages - 1);
    } else page = Math.min(oldPage, pager.pages - 1);
    pager.page = pager.clamp(page);
    pager.show('none');
    if (pager.page !== oldPage || pager.pages !== oldPages) this.o.onReport();
    // Laid out anew (the book's styles or a font came in): the clean break kept follows.
    this.keepCleanBreak();
  }

  // ----- moving -----

  next() {
    if (!this.paged) {
      if (this.scroll.atEnd(this.vertical)) this.o.onEnd?.();
      else this.scroll.screen(1);
      return;
    }
    const pager = this.pager;
    this.slicer.hold();
    // The reader caught up with a long chapter that is still arriving: add the next slice now.
    if (pager.page >= pager.pages - 1 && this.previewOf !== null && !this.slicer.slicing) this.growPreview();
    if (pager.page >= pager.pages - 1 && this.slicer.addSlice() && !pager.countsByMarker) this.relayout();
    if (pager.page >= pager.pages - 1 && pager.countsByMarker) pager.pages = Math.max(pager.pages, pager.measurePages());
    if (pager.page < pager.pages - 1) {
      this.setPage(pager.page + 1, true);
      this.fillAhead();
    } else if (this.chapter < this.count - 1) void this.open(this.chapter + 1, { kind: 'ratio', value: 0 });
    else if (!this.slicer.slicing) this.o.onEnd?.();
  }

  /**
   * A reader near the end of what a long chapter has in the document gets the next slice after
   * the frame that shows the turned page, so that the next turn does not lay it out.
   */
  private fillAhead() {
    if (this.aheadQueued || !this.nearEnd()) return;
    const mine = this.token;
    this.aheadQueued = requestAnimationFrame(() => {
      setTimeout(() => {
        this.aheadQueued = 0;
        if (mine !== this.token || this.destroyed || !this.paged || !this.nearEnd()) return;
        if (this.slicer.addSlice()) this.sliceStepped();
        else this.growPreview();
      }, 0);
    });
  }

  /** The shown page is a few pages from the end of what a long chapter has in the document. */
  private nearEnd() {
    return (this.slicer.slicing || this.previewOf !== null) && this.pager.pages - 1 - this.pager.page <= FILL_AHEAD_PAGES;
  }

  prev() {
    if (!this.paged) return this.scroll.screen(-1);
    this.slicer.hold();
    // Before the first page laid out from a clean break: the pages before it are laid out first.
    if (this.page === 0) this.revealAhead();
    if (this.page > 0) this.setPage(this.page - 1, true);
    else if (this.chapter > 0) void this.open(this.chapter - 1, { kind: 'last' });
  }

  setPage(page: number, animate = false) {
    const dir = page >= this.page ? 1 : -1;
    this.pager.page = this.pager.clamp(page);
    this.stickLast = false;
    this.clearSearch();
    this.input.turned();
    this.pager.show(animate ? this.o.effect : 'none', dir);
    this.computeAnchor();
    this.reportAfterFrame();
  }

  /**
   * Reports the place once the frame showing the turned page is drawn: what the report changes
   * (the page count, the progress bar, the saved place) would otherwise be laid out and painted
   * before the page itself reaches the screen. Turns in quick succession report once.
   */
  private reportAfterFrame() {
    if (this.reportQueued) return;
    this.reportQueued = true;
    const run = () => {
      if (!this.reportQueued) return;
      this.reportQueued = false;
      if (this.destroyed) return;
      this.o.onReport();
      this.keepCleanBreak();
    };
    requestAnimationFrame(() => setTimeout(run));
    // A page not drawn (hidden) gets no frames.
    setTimeout(run, 100);
  }

  scrollLines(n: number) {
    this.scroll.lines(n);
  }

  goToPosition(position: string) {
    const p = parsePosition(position);
    if (!p) return this.open(0, { kind: 'ratio', value: 0 });
    return this.open(p.chapter, p.target);
  }

  seek(f: number) {
    const t = seekTarget(f, this.count, this.o.chapterSizes);
    return this.open(t.chapter, { kind: 'ratio', value: t.fraction });
  }

  first() {
    return this.open(0, { kind: 'ratio', value: 0 });
  }
  last() {
    return this.open(this.count - 1, { kind: 'last' });
  }

  async followLink(link: string) {
    const hash = link.indexOf('#');
    const path = hash >= 0 ? link.slice(0, hash) : link;
    const frag = hash >= 0 ? link.slice(hash + 1) : '';
    const chapter = await this.chapters.chapterOf(path);
    if (chapter === undefined) return;
    await this.open(chapter, frag ? { kind: 'anchor', id: frag } : { kind: 'ratio', value: 0 });
  }

  // ----- position -----

  ratio(): number {
    if (!this.paged) return this.scroll.ratio(this.chapter, this.anchor);
    const idx = this.idx;
    // While a long chapter shows its beginning, the place is a fraction of the whole chapter.
    const length = (this.anchor > 0 ? this.previewLength() : null) ?? idx?.length ?? 0;
    if (idx && this.hasText) return Math.min(1, Math.max(0, this.anchor / length));
    return this.pages > 1 ? this.page / (this.pages - 1) : 0;
  }

  location(): ReaderLocation {
    const f = this.ratio();
    // The place is the page's first character; progress counts the page as read, so the last
    // page of a book is 100 % and finishes it.
    const read = this.paged && this.pages > 0 && this.page >= this.pages - 1 ? 1 : f;
    return {
      position: formatPosition(this.chapter, f),
      progress: progressOf(this.chapter, read, this.count, this.o.chapterSizes),
      order: orderOf(this.chapter, f),
      label: this.o.titles[this.chapter] ?? '',
      pageText: this.paged
        ? this.o.texts.pageText(this.page + 1 + (this.ahead?.at.page ?? 0), this.pages + (this.ahead?.at.page ?? 0))
        : this.o.texts.chapterText(this.chapter + 1, this.count),
    };
  }

  /** The text index of a chapter in the document (paged, the open one whatever the number). */
  private indexOf(chapter: number): TextIndex | null {
    if (this.paged) return this.idx;
    return this.scroll.find(chapter)?.idx ?? null;
  }

  currentIndex(): TextIndex | null {
    return this.indexOf(this.chapter);
  }

  snippetAtAnchor(): string {
    const idx = this.currentIndex();
    if (!idx) return '';
    return snippetOf(idx.text().slice(this.anchor, this.anchor + 80).replace(/\u200b/g, ''));
  }

  bookmarkLabel(): string {
    const title = this.o.titles[this.chapter] ?? '';
    const snip = this.snippetAtAnchor();
    return snip ? `${title} · ${snip}` : title;
  }

  // ----- scroll mode -----

  private openScroll(answer: ChapterAnswer, target: Target) {
    const built = this.build(answer, this.chapter);
    this.slicer.slice(built.el, built.idx, target);
    const sec = this.scroll.start(built, this.chapter);
    this.idx = sec.idx;
    this.layout();
    if (target.kind === 'search') {
      this.markSearch(target.query, target.occurrence);
      if (this.searchRange) this.scroll.showHit(this.searchRange);
    } else this.anchor = this.scroll.place(sec, target) ?? this.anchor;
    void this.scroll.fill();
  }

  /** The scroll reached another place: it becomes the reading place. */
  private reached(chapter: number, idx: TextIndex, anchor: number) {
    const changed = chapter !== this.chapter;
    this.chapter = chapter;
    this.idx = idx;
    this.anchor = anchor;
    this.o.onReport();
    if (changed) this.chapters.prefetch(chapter);
  }

  // ----- search -----

  private markSearch(query: string, occurrence: number): number | null {
    if (this.completeChapter() && this.paged) this.layout();
    const idx = this.currentIndex();
    if (!idx) return null;
    const hit = findInText(idx.text(), query, occurrence, this.locale);
    if (!hit) return null;
    this.searchRange = idx.range(hit.start, hit.end);
    if (!this.searchRange) return null;
    setTextHighlight('search', [this.searchRange]);
    if (!this.paged) return null;
    return this.pager.pageOfRect(this.searchRange.getBoundingClientRect());
  }

  openHit(chapter: number, query: string, occurrence: number) {
    return this.open(chapter, { kind: 'search', query, occurrence });
  }

  clearSearch() {
    this.searchRange = null;
    setTextHighlight('search', []);
  }

  onKey(e: KeyboardEvent): boolean {
    return this.input.onKey(e);
  }

  // ----- annotations -----

  /** Runs the callback after each render of the content (grown: a long chapter's next blocks came in). */
  onRender(cb: (grown: boolean) => void): () => void {
    this.renderCbs.add(cb);
    return () => void this.renderCbs.delete(cb);
  }

  private rendered(grown: boolean) {
    for (const cb of [...this.renderCbs]) cb(grown);
  }

  /** The chapters in the document: the open one when paged, every appended section in scroll layout. */
  loadedChapters(): { chapter: number; el: HTMLElement; idx: TextIndex; partial?: boolean }[] {
    if (this.paged) return this.idx ? [{ chapter: this.chapter, el: this.o.content, idx: this.idx, partial: this.previewOf !== null }] : [];
    return this.scroll.sections.map((s) => ({ chapter: s.chapter, el: s.el, idx: s.idx }));
  }

  /** Opens a chapter at a character offset. */
  openAt(chapter: number, offset: number) {
    return this.open(chapter, { kind: 'offset', value: offset });
  }

  /** Brings a range into view: its page when paged, a third down the viewport when scrolling. */
  showRange(range: Range) {
    if (!this.paged) this.scroll.showRange(range, this.vertical);
    else {
      if (this.completeChapter()) this.layout();
      const p = this.pager.pageOfRect(range.getBoundingClientRect());
      if (p !== this.page) {
        this.pager.page = this.pager.clamp(p);
        this.stickLast = false;
        this.pager.show('none');
        this.computeAnchor();
      }
    }
    this.o.onReport();
  }

  // ----- read-aloud -----

  /** The text, reading place and page turns read-aloud works with. */
  private spokenText(): SpokenText {
    return {
      chapter: () => this.chapter,
      count: () => this.count,
      anchor: () => this.anchor,
      locale: () => this.locale,
      readRuby: () => this.settings.rubyTts,
      loaded: (chapter) => {
        if (this.paged) {
          const root = this.o.content.firstElementChild;
          return chapter === this.chapter && this.idx && root ? { idx: this.idx, root } : null;
        }
        const sec = this.scroll.find(chapter);
        return sec ? { idx: sec.idx, root: sec.el.querySelector('.ov-chapter') ?? sec.el } : null;
      },
      completeText: () => {
        // Laid out at once: the sentence shown next is found on its page by its place.
        if (this.completeChapter() && this.paged) this.relayout();
      },
      bringIn: async (chapter) => {
        if (this.paged) {
          await this.open(chapter, { kind: 'ratio', value: 0 });
          return this.chapter === chapter && this.idx !== null && !this.destroyed;
        }
        // The scroll holds a run of chapters; the ones below are put in until this one is there.
        for (let i = 0; i < this.count && !this.scroll.find(chapter); i++) {
          const last = this.scroll.sections[this.scroll.sections.length - 1];
          if (!last || last.chapter >= chapter || !(await this.scroll.append())) break;
        }
        return !!this.scroll.find(chapter) && !this.destroyed;
      },
      follow: (range) => this.followSpoken(range),
    };
  }

  /** Paged: the page where the sentence starts; scrolled: a sentence near an edge goes a third in. */
  private followSpoken(range: Range) {
    if (!this.paged) {
      const v = this.o.viewport;
      const r = range.getBoundingClientRect();
      const vr = v.getBoundingClientRect();
      const smooth: ScrollBehavior = prefersReducedMotion() ? 'auto' : 'smooth';
      if (this.vertical) {
        const d = followDelta(vr.right - r.right, vr.right - r.left, v.clientWidth);
        if (d !== null) v.scrollBy({ left: -d, behavior: smooth });
      } else {
        const d = followDelta(r.top - vr.top, r.bottom - vr.top, v.clientHeight);
        if (d !== null) v.scrollBy({ top: d, behavior: smooth });
      }
      return;
    }
    const first = range.getClientRects()[0] ?? range.getBoundingClientRect();
    const p = this.pager.clamp(this.pager.pageOfRect(first));
    if (p !== this.page) {
      const dir = p > this.page ? 1 : -1;
      this.pager.page = p;
      this.stickLast = false;
      this.pager.show(this.settings.transition === 'slide' ? 'slide' : 'none', dir);
      this.computeAnchor();
    }
    this.o.onReport();
  }

  /** The next read-aloud start: an offset of a chapter (a selection's "Read aloud from here"). */
  readFrom(chapter: number, offset: number) {
    this.tts.readFrom(chapter, offset);
  }

  ttsProvider(): ReadAloudProvider {
    return this.tts.provider;
  }
}
