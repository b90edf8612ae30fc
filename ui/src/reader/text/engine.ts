// The reflowable engine: lays out a book's chapters in the reading area, pages them with CSS
// columns (or by measured breaks in vertical writing) or shows them as one scroll, and keeps the
// reading position as a chapter and a fraction of its text.
import { coreApi } from '../../api/commands';
import { prefersReducedMotion } from '../../theme';
import { scopeStylesheet, sheetCache } from './css';
import { setTextHighlight } from './highlights';
import { resUrl, styleUrlResolver } from '../paths';
import {
  chapterToEvict, formatPosition, orderOf, pagedGeometry, pageOfBreak, pageOfLeft, pagesFromMarker, parsePosition,
  progressOf, seekTarget, snippetOf, verticalBreaks, WheelPager, type Extent, type Target,
} from '../positions';
import { blockParent, blockWeight, firstSliceEnd, isLong, nextStepEnd, SLICE_BUDGET, stepBudget } from './slices';
import { isPictureOnly, prefixClasses, prepareChapter, wrapTateChuYoko, type ChapterHead } from './sanitize';
import { bookCssOn, BOOKCSS_EVENT, isVertical, TXT_RELOAD_EVENT, type ReaderSettings } from '../settings';
import { findInText, TextIndex } from './textindex';
import { pageKey } from '../keys';

export interface ChapterAnswer {
  html: string;
  base: string | null;
}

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
  settings: ReaderSettings;
  effect: 'slide' | 'fade' | 'none' | 'curl';
  titles: string[];
  layout: BookLayout | null;
  uiScale?: number;
  onReport: () => void;
  onToggleBars: () => void;
  onExternalLink?: (url: string) => void;
  texts: { chapterError: string; pageText: (page: number, pages: number) => string; chapterText: (n: number, total: number) => string };
  getChapter?: (index: number) => Promise<ChapterAnswer>;
}

export interface Sentence {
  chapter: number;
  start: number;
  end: number;
  text: string;
}

interface Section {
  chapter: number;
  el: HTMLElement;
  idx: TextIndex;
}

/** The blocks of a long chapter that are not in the document yet. */
interface Pending {
  holder: HTMLElement;
  parent: Element;
  before: Node | null;
  blocks: Node[];
  weights: number[];
  next: number;
  timer: ReturnType<typeof setTimeout> | 0;
  /** Weight of the blocks in the document. */
  inserted: number;
}

const MAX_CACHED = 12;
const MAX_SECTIONS = 5;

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

export class ReflowEngine {
  chapter = 0;
  page = 0;
  pages = 1;
  step = 1;
  idx: TextIndex | null = null;
  anchor = 0;
  stickLast = false;
  sections: Section[] = [];
  searchRange: Range | null = null;
  padY = 0;
  vBreaks: number[] = [0];
  private cache = new Map<number, Promise<ChapterAnswer>>();
  bases = new Map<string, number>();
  private token = 0;
  private o: EngineOptions;
  private settings: ReaderSettings;
  private vertical: boolean;
  private bookCss: boolean;
  private pictureOnly = false;
  private relayoutQueued = 0;
  private checkTimers: ReturnType<typeof setTimeout>[] = [];
  private wheel = new WheelPager();
  private observer: ResizeObserver | null = null;
  private cleanups: (() => void)[] = [];
  private pageWidth = 0;
  private scrollQueued = 0;
  private edgeBusy = false;
  private ttsStart: { chapter: number; offset: number } | null = null;
  private loadedSheets = new Set<string>();
  private pending: Pending | null = null;
  private sliced: Pending | null = null;
  private renderCbs = new Set<(grown: boolean) => void>();
  destroyed = false;

  constructor(o: EngineOptions) {
    this.o = o;
    this.settings = o.settings;
    this.vertical = isVertical(o.settings, o.layout);
    this.bookCss = bookCssOn(o.bookId);
    this.applyTypography();
    this.listen();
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

  // ----- setup -----

  private listen() {
    const { viewport, content } = this.o;
    const on = <K extends keyof HTMLElementEventMap>(el: HTMLElement, type: K, fn: (e: HTMLElementEventMap[K]) => void, opts?: AddEventListenerOptions) => {
      el.addEventListener(type, fn as EventListener, opts);
      this.cleanups.push(() => el.removeEventListener(type, fn as EventListener, opts));
    };
    on(viewport, 'wheel', (e) => this.onWheel(e), { passive: false });
    on(viewport, 'click', (e) => this.onClick(e));
    on(viewport, 'scroll', () => {
      if (this.paged || this.scrollQueued) return;
      this.scrollQueued = requestAnimationFrame(() => {
        this.scrollQueued = 0;
        this.onScroll();
      });
    });
    on(content, 'keydown', (e) => {
      if ((e.key === 'Enter' || e.key === ' ') && (e.target as Element).closest?.('[data-ov-href]')) {
        e.preventDefault();
        this.onClick(e as unknown as MouseEvent);
      }
    });
    if (typeof ResizeObserver !== 'undefined') {
      this.observer = new ResizeObserver(() => this.queueRelayout());
      this.observer.observe(viewport);
    }
    const fonts = (document as Document & { fonts?: FontFaceSet }).fonts;
    if (fonts) {
      fonts.ready.then(() => this.queueRelayout(), () => {});
      const done = () => this.queueRelayout();
      fonts.addEventListener?.('loadingdone', done);
      this.cleanups.push(() => fonts.removeEventListener?.('loadingdone', done));
    }
    const reload = () => {
      this.cache.clear();
      void this.open(this.chapter, { kind: 'ratio', value: this.ratio() });
    };
    const bookcss = (e: Event) => {
      const d = (e as CustomEvent<{ bookId?: string; on?: boolean }>).detail;
      if (!d || d.bookId !== this.o.bookId) return;
      this.bookCss = d.on === true;
      if (!this.bookCss) this.removeBookStyles();
      void this.open(this.chapter, { kind: 'ratio', value: this.ratio() });
    };
    window.addEventListener(TXT_RELOAD_EVENT, reload);
    window.addEventListener(BOOKCSS_EVENT, bookcss);
    this.cleanups.push(() => window.removeEventListener(TXT_RELOAD_EVENT, reload));
    this.cleanups.push(() => window.removeEventListener(BOOKCSS_EVENT, bookcss));
  }

  applyTypography() {
    const { viewport, content } = this.o;
    const s = this.settings;
    viewport.style.setProperty('--ov-font', s.fontFamily);
    viewport.style.setProperty('--ov-size', `${s.fontSize / (this.o.uiScale ?? 1)}px`);
    viewport.style.setProperty('--ov-lh', String(s.lineHeight));
    viewport.style.setProperty('--ov-para', `${s.paragraphSpacing}em`);
    viewport.style.setProperty('--ov-align', s.align);
    viewport.classList.toggle('is-paged', this.paged);
    viewport.classList.toggle('is-scroll', !this.paged);
    viewport.classList.toggle('is-vertical', this.vertical);
    viewport.classList.toggle('no-ruby', !s.showRuby);
    content.classList.toggle('ov-bookcss', this.bookCss);
    content.lang = this.o.layout?.language ?? '';
  }

  setOptions(settings: ReaderSettings, effect?: EngineOptions['effect']) {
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
      this.resliceAtAnchor();
      this.queueRelayout();
    }
  }

  setCurl(on: boolean) {
    this.o.effect = on ? 'curl' : this.settings.transition as EngineOptions['effect'];
  }

  destroy() {
    this.destroyed = true;
    this.token++;
    this.dropSlices();
    for (const c of this.cleanups) c();
    this.observer?.disconnect();
    this.checkTimers.forEach(clearTimeout);
    cancelAnimationFrame(this.relayoutQueued);
    cancelAnimationFrame(this.scrollQueued);
    this.removeBookStyles();
    setTextHighlight('search', []);
    setTextHighlight('tts', []);
    setTextHighlight('tts-done', []);
  }

  // ----- chapters -----

  private getRaw(index: number): Promise<ChapterAnswer> {
    let p = this.cache.get(index);
    if (!p) {
      const get = this.o.getChapter ?? ((i: number) => coreApi.getChapter(this.o.bookId, i) as Promise<ChapterAnswer>);
      p = get(index).then((answer) => {
        if (answer.base) this.bases.set(answer.base, index);
        return answer;
      });
      p.catch(() => this.cache.delete(index));
      this.cache.set(index, p);
      const evict = chapterToEvict([...this.cache.keys()], this.chapter, index, MAX_CACHED);
      if (evict !== null) this.cache.delete(evict);
    }
    return p;
  }

  private prefetch(index: number) {
    for (const i of [index - 1, index + 1]) if (i >= 0 && i < this.count) this.getRaw(i).catch(() => {});
  }

  private build(answer: ChapterAnswer, chapter: number): { el: HTMLElement; idx: TextIndex; head: ChapterHead } {
    const mode = this.bookCss ? 'reflow' : null;
    const { fragment, head } = prepareChapter(answer.html, answer.base, this.o.bookId, mode);
    let holder: HTMLElement = document.createElement('div');
    holder.className = 'ov-chapter';
    holder.dataset.ovChapter = String(chapter);
    if (this.bookCss) {
      const wrap = document.createElement('div');
      wrap.className = `ov-bodywrap ${prefixClasses(`${head.rootClass} ${head.bodyClass}`)}`.trim();
      holder.appendChild(wrap);
      wrap.appendChild(fragment);
      void this.addBookStyles(head, answer.base, chapter);
    } else holder.appendChild(fragment);
    if (this.vertical) wrapTateChuYoko(holder);
    const end = document.createElement('span');
    end.className = 'ov-end';
    end.textContent = '\u200b';
    holder.appendChild(end);
    this.hookImages(holder);
    return { el: holder, idx: new TextIndex(holder), head };
  }

  // ----- long chapters -----

  /**
   * Takes the blocks of a long chapter that lie beyond the first slice out of its holder; the
   * text index was built over the whole chapter, so offsets stay those of the whole text. The
   * first slice reaches past the block that holds the target offset or element.
   */
  private sliceChapter(holder: HTMLElement, idx: TextIndex, target: Target) {
    this.dropSlices();
    this.sliced = null;
    if (target.kind === 'last' || target.kind === 'search') return;
    const parent = blockParent(holder);
    const end = holder.querySelector(':scope > .ov-end');
    const blocks: Node[] = [...parent.childNodes].filter((n) => n !== end);
    const weights = blocks.map(blockWeight);
    if (!isLong(weights)) return;
    let targetNode: Node | null = null;
    if (target.kind === 'ratio' || target.kind === 'offset') {
      const off = target.kind === 'ratio' ? Math.floor(target.value * idx.length) : target.value;
      if (off > 0) targetNode = idx.position(Math.min(idx.length - 1, off))?.node ?? null;
    } else if (target.kind === 'anchor' && target.id) targetNode = this.findId(holder, target.id);
    let must = -1;
    if (targetNode) {
      let n: Node | null = targetNode;
      while (n && n.parentNode !== parent) n = n.parentNode;
      must = n ? blocks.indexOf(n) : blocks.length - 1;
    }
    const first = firstSliceEnd(weights, must);
    if (first >= blocks.length) return;
    for (let i = first; i < blocks.length; i++) parent.removeChild(blocks[i]);
    this.pending = { holder, parent, before: parent === holder ? end : null, blocks, weights, next: first, timer: 0, inserted: weights.slice(0, first).reduce((a, b) => a + b, 0) };
    this.sliced = this.pending;
    this.scheduleSlice();
  }

  /**
   * Before a paged relayout of a long chapter (new settings, new window size) the blocks past the
   * reading place are taken out again, so the shown page is laid out at once and the rest follows.
   */
  private resliceAtAnchor() {
    const p = this.sliced;
    if (!p || !this.paged || !this.idx || !p.holder.isConnected) return;
    const node = this.idx.position(Math.min(this.idx.length - 1, this.anchor))?.node ?? null;
    let n: Node | null = node;
    while (n && n.parentNode !== p.parent) n = n.parentNode;
    if (!n) return;
    const first = firstSliceEnd(p.weights, p.blocks.indexOf(n));
    const inserted = this.pending === p ? p.next : p.blocks.length;
    if (first >= inserted) return;
    for (let i = first; i < inserted; i++) {
      p.parent.removeChild(p.blocks[i]);
      p.inserted -= p.weights[i];
    }
    p.next = first;
    this.pending = p;
    this.scheduleSlice();
  }

  private scheduleSlice() {
    const p = this.pending;
    if (!p || p.timer) return;
    // Idle time after a frame, so that page turns and scrolling come first.
    const later = (fn: () => void) => (typeof requestIdleCallback === 'function'
      ? requestIdleCallback(fn, { timeout: 250 }) as unknown as ReturnType<typeof setTimeout>
      : setTimeout(fn, 0));
    p.timer = later(() => {
      p.timer = 0;
      if (this.pending !== p) return;
      if (!p.holder.isConnected) return this.dropSlices();
      this.addBlocks(p, nextStepEnd(p.weights, p.next, stepBudget(p.inserted)));
      if (!this.paged) {
        if (!this.pending) void this.fillScroll();
      } else if (this.vertical || this.pictureOnly || this.relayoutQueued) this.queueRelayout();
      else {
        // Blocks arrive after the shown page, so only the page count changes.
        const pages = this.measurePages();
        if (pages !== this.pages) {
          this.pages = Math.max(pages, this.page + 1);
          this.o.onReport();
        }
      }
      this.scheduleSlice();
    });
  }

  private cancelSlice(p: Pending) {
    if (!p.timer) return;
    if (typeof cancelIdleCallback === 'function') cancelIdleCallback(p.timer as unknown as number);
    else clearTimeout(p.timer);
    p.timer = 0;
  }

  private addBlocks(p: Pending, upTo: number) {
    const frag = document.createDocumentFragment();
    for (let i = p.next; i < upTo; i++) {
      frag.appendChild(p.blocks[i]);
      p.inserted += p.weights[i];
    }
    p.parent.insertBefore(frag, p.before);
    p.next = upTo;
    if (p.next >= p.blocks.length) this.pending = null;
    this.rendered(true);
  }

  /** Puts the rest of a long chapter in at once (search, the chapter's end, read-aloud). */
  private completeSlices(): boolean {
    const p = this.pending;
    if (!p) return false;
    this.cancelSlice(p);
    if (p.holder.isConnected) this.addBlocks(p, p.blocks.length);
    this.pending = null;
    return true;
  }

  private dropSlices() {
    if (this.pending) this.cancelSlice(this.pending);
    this.pending = null;
  }

  /** Whether the current chapter is still arriving in slices. */
  get slicing() {
    return this.pending !== null;
  }

  private styleElement(): HTMLStyleElement {
    let el = document.head.querySelector<HTMLStyleElement>(`style[data-orvel-book-css="${this.o.bookId}"]`);
    if (!el) {
      el = document.createElement('style');
      el.dataset.orvelBookCss = this.o.bookId;
      document.head.appendChild(el);
    }
    return el;
  }

  private async addBookStyles(head: ChapterHead, base: string | null, chapter: number) {
    const scope = '.ov-text-content.ov-bookcss';
    const parts: string[] = [];
    for (const path of head.stylesheets) {
      const key = `sheet:${path}`;
      if (this.loadedSheets.has(key)) continue;
      this.loadedSheets.add(key);
      const css = await sheetCache.get(this.o.bookId, path, resUrl(this.o.bookId, path));
      parts.push(scopeStylesheet(css, scope, 'reflow', styleUrlResolver(this.o.bookId, path)));
    }
    head.inlineStyles.forEach((css, i) => {
      const key = `inline:${base ?? chapter}:${i}`;
      if (this.loadedSheets.has(key)) return;
      this.loadedSheets.add(key);
      parts.push(scopeStylesheet(css, scope, 'reflow', styleUrlResolver(this.o.bookId, base)));
    });
    if (this.destroyed || !this.bookCss || parts.length === 0) return;
    this.styleElement().textContent += `${parts.join('\n')}\n`;
    this.queueRelayout();
  }

  private removeBookStyles() {
    document.head.querySelector(`style[data-orvel-book-css="${this.o.bookId}"]`)?.remove();
    this.loadedSheets.clear();
  }

  private hookImages(root: HTMLElement) {
    for (const img of root.querySelectorAll('img')) {
      if (img.complete && img.naturalWidth > 0) continue;
      img.addEventListener('load', () => this.queueRelayout(), { once: true });
      img.addEventListener('error', () => {
        img.classList.add('is-broken');
        this.queueRelayout();
      }, { once: true });
    }
    for (const im of root.querySelectorAll('image')) im.addEventListener('load', () => this.queueRelayout(), { once: true });
  }

  async open(chapter: number, target: Target): Promise<void> {
    const ch = Math.max(0, Math.min(this.count - 1, Math.floor(chapter) || 0));
    const mine = ++this.token;
    this.o.viewport.classList.add('is-opening');
    let answer: ChapterAnswer;
    try {
      answer = await this.getRaw(ch);
    } catch {
      if (mine !== this.token) return;
      this.o.viewport.classList.remove('is-opening');
      this.chapter = ch;
      const p = document.createElement('p');
      p.className = 'ov-error';
      p.textContent = this.o.texts.chapterError;
      this.o.content.replaceChildren(p);
      this.idx = null;
      this.sections = [];
      this.o.onReport();
      return;
    }
    if (mine !== this.token || this.destroyed) return;
    this.chapter = ch;
    this.clearSearch();
    if (this.paged) this.openPaged(answer, target);
    else this.openScroll(answer, target);
    this.o.viewport.classList.remove('is-opening');
    this.prefetch(ch);
    this.rendered(false);
    this.o.onReport();
  }

  // ----- paged mode -----

  private openPaged(answer: ChapterAnswer, target: Target) {
    const { content } = this.o;
    const built = this.build(answer, this.chapter);
    this.sliceChapter(built.el, built.idx, target);
    content.replaceChildren(built.el);
    this.sections = [];
    this.idx = built.idx;
    this.pictureOnly = isPictureOnly(built.el);
    this.layout();
    this.schedulePageCheck();
    this.stickLast = false;
    const len = this.idx.length;
    let page = 0;
    let anchorKnown = false;
    if (target.kind === 'ratio') {
      if (len > 0) {
        // A saved fraction carries five decimals; leaning forward by half of that precision lands
        // on the page whose first character was saved, not on the last character before it.
        this.anchor = target.value >= 0.9999 ? len - 1 : Math.min(len - 1, Math.floor(target.value * len + len * 0.000005 + 1e-9));
        page = this.pageOfOffset(this.anchor);
        anchorKnown = true;
      } else page = Math.round(target.value * (this.pages - 1));
    } else if (target.kind === 'offset') {
      this.anchor = Math.max(0, Math.min(len, target.value));
      page = this.pageOfOffset(this.anchor);
      anchorKnown = true;
    } else if (target.kind === 'last') {
      page = this.pages - 1;
      this.stickLast = true;
    } else if (target.kind === 'anchor') {
      const el = target.id ? this.findId(built.el, target.id) : null;
      page = el ? this.pageOfRect(el.getBoundingClientRect()) : 0;
    } else if (target.kind === 'search') {
      page = this.markSearch(target.query, target.occurrence) ?? 0;
    }
    this.page = Math.max(0, Math.min(this.pages - 1, page));
    this.applyTransform(false);
    if (!anchorKnown || this.pageOfOffset(this.anchor) !== this.page) this.computeAnchor();
    if (this.o.effect !== 'none' && !prefersReducedMotion()) {
      content.animate?.([{ opacity: 0.4 }, { opacity: 1 }], { duration: 160, easing: 'ease-out' });
    }
  }

  private findId(root: Element, id: string): Element | null {
    for (const el of root.querySelectorAll('[id]')) if (el.id === id) return el;
    return null;
  }

  private layout() {
    const { viewport, frame, content } = this.o;
    const W = viewport.clientWidth;
    const H = viewport.clientHeight;
    const s = this.settings;
    if (!this.paged) return this.layoutScroll(W, H);
    const g = pagedGeometry(W, H, s, this.pictureOnly);
    this.padY = g.padY;
    const fs = frame.style;
    const cs = content.style;
    fs.left = `${g.left}px`;
    fs.top = `${g.padY}px`;
    fs.height = `${g.frameHeight}px`;
    cs.transition = 'none';
    viewport.style.setProperty('--ov-col-h', `${g.frameHeight}px`);
    if (this.vertical) {
      const pageWidth = g.columns === 2 ? g.frameWidth : g.columnWidth;
      this.pageWidth = pageWidth;
      fs.width = `${pageWidth}px`;
      fs.clipPath = '';
      viewport.style.setProperty('--ov-page-w', `${pageWidth}px`);
      cs.columnCount = '';
      cs.columnWidth = '';
      cs.columnGap = '';
      cs.width = '';
      cs.height = `${g.frameHeight}px`;
      this.step = pageWidth;
      viewport.style.setProperty('--ov-align', s.align);
      this.computeVerticalBreaks();
      return;
    }
    fs.width = `${g.frameWidth}px`;
    const half = Math.floor(g.gap / 2);
    viewport.style.setProperty('--ov-clip-x', `${half}px`);
    fs.clipPath = `inset(-200px -${half}px)`;
    cs.width = `${g.frameWidth}px`;
    cs.height = `${g.frameHeight}px`;
    cs.columnCount = String(g.columns);
    cs.columnWidth = `${g.columnWidth}px`;
    cs.columnGap = `${g.gap}px`;
    this.step = g.step;
    viewport.style.setProperty('--ov-align', g.justify ? s.align : 'start');
    if (this.pictureOnly) {
      this.fitPicturePage(g.frameHeight);
      this.pages = 1;
    } else this.pages = this.measurePages();
  }

  private measurePages(): number {
    const end = this.o.content.querySelector('.ov-end');
    if (!end) return 1;
    const left = end.getBoundingClientRect().left - this.o.content.getBoundingClientRect().left;
    return pagesFromMarker(left, this.step);
  }

  private fitPicturePage(height: number) {
    const { content } = this.o;
    const pics = [...content.querySelectorAll<HTMLElement>('img, svg')].filter((p) => !p.parentElement?.closest('svg'));
    for (const p of pics) if (p.dataset.ovFit) {
      p.style.maxHeight = '';
      delete p.dataset.ovFit;
    }
    const cs = content.style;
    cs.columnCount = '';
    cs.columnWidth = '';
    let lo = Infinity;
    let hi = -Infinity;
    for (const el of content.querySelectorAll<HTMLElement>('*')) {
      if (el.classList.contains('ov-end') || el.parentElement?.closest('svg')) continue;
      const r = el.getBoundingClientRect();
      if (r.height === 0 && r.width === 0) continue;
      const st = getComputedStyle(el);
      lo = Math.min(lo, r.top - parseFloat(st.marginTop || '0'));
      hi = Math.max(hi, r.bottom + parseFloat(st.marginBottom || '0'));
    }
    const excess = hi - lo - height;
    if (Number.isFinite(excess) && excess > 0 && pics.length > 0) {
      const share = (excess + 2) / pics.length;
      for (const p of pics) {
        const h = p.getBoundingClientRect().height;
        p.style.maxHeight = `${Math.max(48, Math.floor(h - share))}px`;
        p.dataset.ovFit = '1';
      }
    }
  }

  private computeVerticalBreaks() {
    const { content } = this.o;
    const right = content.getBoundingClientRect().right;
    const entries: Extent[] = [];
    const push = (r: DOMRect, ruby = false) => {
      if (r.width === 0 && r.height === 0) return;
      entries.push({ start: right - r.right, end: right - r.left, ruby });
    };
    const range = document.createRange();
    for (const node of this.idx?.nodes ?? []) {
      range.selectNodeContents(node);
      const ruby = !!node.parentElement?.closest('rt');
      for (const r of range.getClientRects()) push(r, ruby);
    }
    for (const el of content.querySelectorAll('img, svg, hr, table')) push(el.getBoundingClientRect());
    this.vBreaks = verticalBreaks(entries, this.pageWidth, content.scrollWidth);
    this.pages = this.vBreaks.length;
  }

  private pageOfRect(r: DOMRect | { left: number; right: number }): number {
    const c = this.o.content.getBoundingClientRect();
    if (this.vertical) return Math.min(this.pages - 1, pageOfBreak(c.right - r.right + 1, this.vBreaks));
    return pageOfLeft(r.left, c.left, this.step, this.pages);
  }

  private charRect(idx: TextIndex, offset: number): DOMRect | null {
    const a = idx.position(offset);
    if (!a || a.offset >= a.node.data.length) return null;
    const r = document.createRange();
    r.setStart(a.node, a.offset);
    r.setEnd(a.node, a.offset + 1);
    const rects = r.getClientRects();
    return rects.length > 0 ? rects[0] : null;
  }

  private pageOfOffset(offset: number): number {
    const idx = this.idx;
    if (!idx || idx.length === 0) return 0;
    for (let d = 0; d < 512; d++) {
      for (const o of d === 0 ? [offset] : [offset + d, offset - d]) {
        if (o < 0 || o >= idx.length) continue;
        const r = this.charRect(idx, o);
        if (r) return this.pageOfRect(r);
      }
    }
    return 0;
  }

  /** The first character whose box passes the test (the text length when none does). */
  private firstOffset(idx: TextIndex, test: (r: DOMRect) => boolean): number {
    const n = idx.nodes.length;
    const range = document.createRange();
    const lastBox = (i: number) => {
      range.selectNodeContents(idx.nodes[i]);
      const rects = range.getClientRects();
      return rects.length > 0 ? rects[rects.length - 1] : null;
    };
    // Collapsed white space between blocks has no box: such a node answers as the next node
    // that has one, so the search stays monotonic.
    const nodePasses = (i: number) => {
      for (let j = i; j < n && j < i + 64; j++) {
        const box = lastBox(j);
        if (box) return test(box);
      }
      return true;
    };
    let lo = 0;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (nodePasses(mid)) hi = mid;
      else lo = mid + 1;
    }
    if (lo >= n) return idx.length;
    const node = idx.nodes[lo];
    let a = 0;
    let b = node.data.length - 1;
    const passes = (k: number) => {
      for (let j = k; j < node.data.length; j++) {
        const r = this.charRect(idx, idx.starts[lo] + j);
        if (r) return test(r);
      }
      return true;
    };
    while (a < b) {
      const mid = (a + b) >> 1;
      if (passes(mid)) b = mid;
      else a = mid + 1;
    }
    return idx.starts[lo] + a;
  }

  private computeAnchor() {
    const idx = this.idx;
    if (!idx || idx.length === 0) {
      this.anchor = 0;
      return;
    }
    const p = this.page;
    this.anchor = Math.min(idx.length, this.firstOffset(idx, (r) => this.pageOfRect(r) >= p));
  }

  private applyTransform(animate: boolean, dir = 1) {
    const { content, frame } = this.o;
    const effect = animate && !prefersReducedMotion() ? this.o.effect : 'none';
    let transform: string;
    if (this.vertical) {
      const at = this.vBreaks[this.page] ?? 0;
      transform = `translateX(${at}px)`;
      const next = this.vBreaks[this.page + 1];
      const width = next !== undefined ? next - at : this.pageWidth;
      frame.style.clipPath = width < this.pageWidth ? `inset(0 0 0 ${Math.floor(this.pageWidth - width)}px)` : '';
    } else transform = `translateX(${-this.page * this.step}px)`;
    if (effect === 'curl') this.curlTurn(dir);
    content.style.transition = effect === 'slide' ? 'transform var(--dur-slow) var(--ease)' : 'none';
    content.style.transform = transform;
    if (effect === 'fade') content.animate?.([{ opacity: 0.15 }, { opacity: 1 }], { duration: 200, easing: 'ease-out' });
  }

  private curlTurn(dir: number) {
    const { frame, content } = this.o;
    const overlay = document.createElement('div');
    overlay.className = `ov-curl ${dir > 0 ? 'is-forward' : 'is-back'}`;
    const copy = content.cloneNode(true) as HTMLElement;
    copy.querySelectorAll('[id]').forEach((e) => e.removeAttribute('id'));
    copy.style.transition = 'none';
    const shade = document.createElement('div');
    shade.className = 'ov-curl-shade';
    overlay.append(copy, shade);
    frame.appendChild(overlay);
    const sign = dir > 0 ? -1 : 1;
    const opts = { duration: 560, easing: 'cubic-bezier(0.35, 0.05, 0.3, 1)' };
    const anim = overlay.animate?.([
      { transform: 'perspective(2400px) rotateY(0deg)', opacity: 1 },
      { transform: `perspective(2400px) rotateY(${sign * 52.8}deg)`, opacity: 0.8, offset: 0.6 },
      { transform: `perspective(2400px) rotateY(${sign * 96}deg)`, opacity: 0.2 },
    ], opts);
    shade.animate?.([{ opacity: 0 }, { opacity: 0.55 }], opts);
    if (anim) anim.onfinish = () => overlay.remove();
    else overlay.remove();
  }

  private schedulePageCheck() {
    this.checkTimers.forEach(clearTimeout);
    this.checkTimers = [50, 400, 1500].map((ms) => setTimeout(() => {
      if (!this.paged || this.vertical || this.relayoutQueued || this.pictureOnly || this.destroyed) return;
      if (this.measurePages() !== this.pages) this.queueRelayout();
    }, ms));
  }

  queueRelayout() {
    if (this.relayoutQueued || this.destroyed) return;
    this.relayoutQueued = requestAnimationFrame(() => {
      this.relayoutQueued = 0;
      this.relayout();
    });
  }

  relayout() {
    if (!this.o.content.firstChild || this.destroyed) return;
    this.applyTypography();
    if (!this.paged) {
      this.layout();
      return;
    }
    const oldPages = this.pages;
    const oldStep = this.step;
    const oldPage = this.page;
    this.layout();
    let page: number;
    if (this.stickLast) page = this.pages - 1;
    else if (this.searchRange && this.o.content.contains(this.searchRange.startContainer)) page = this.pageOfRect(this.searchRange.getBoundingClientRect());
    else if (this.idx && this.idx.length > 0) {
      page = this.pageOfOffset(this.anchor);
      if (this.pages === oldPages && this.step === oldStep && Math.abs(page - oldPage) > 1) page = Math.min(oldPage, this.pages - 1);
    } else page = Math.min(oldPage, this.pages - 1);
    this.page = Math.max(0, Math.min(this.pages - 1, page));
    this.applyTransform(false);
    if (this.page !== oldPage || this.pages !== oldPages) this.o.onReport();
  }

  // ----- moving -----

  next() {
    if (!this.paged) return this.scrollBy(1);
    const p = this.pending;
    if (this.page >= this.pages - 1 && p) {
      // The reader caught up with a long chapter that is still arriving: add the next slice now.
      this.addBlocks(p, nextStepEnd(p.weights, p.next, SLICE_BUDGET));
      if (this.vertical || this.pictureOnly) this.relayout();
    }
    if (this.page >= this.pages - 1 && !this.vertical && !this.pictureOnly) {
      this.pages = Math.max(this.pages, this.measurePages());
    }
    if (this.page < this.pages - 1) this.setPage(this.page + 1, true);
    else if (this.chapter < this.count - 1) void this.open(this.chapter + 1, { kind: 'ratio', value: 0 });
  }

  prev() {
    if (!this.paged) return this.scrollBy(-1);
    if (this.page > 0) this.setPage(this.page - 1, true);
    else if (this.chapter > 0) void this.open(this.chapter - 1, { kind: 'last' });
  }

  setPage(page: number, animate = false) {
    const dir = page >= this.page ? 1 : -1;
    this.page = Math.max(0, Math.min(this.pages - 1, page));
    this.stickLast = false;
    this.clearSearch();
    this.applyTransform(animate, dir);
    this.computeAnchor();
    this.o.onReport();
  }

  private scrollBy(dir: number) {
    const v = this.o.viewport;
    v.scrollBy({ top: dir * (v.clientHeight - 64), behavior: prefersReducedMotion() ? 'auto' : 'smooth' });
  }

  scrollLines(n: number) {
    this.o.viewport.scrollBy({ top: n * 72, behavior: prefersReducedMotion() ? 'auto' : 'smooth' });
  }

  goToPosition(position: string) {
    const p = parsePosition(position);
    if (!p) return this.open(0, { kind: 'ratio', value: 0 });
    return this.open(p.chapter, p.target);
  }

  seek(f: number) {
    const t = seekTarget(f, this.count);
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
    let chapter = this.bases.get(path);
    if (chapter === undefined) {
      for (let i = 0; i < this.count && chapter === undefined; i++) {
        try {
          const a = await this.getRaw(i);
          if (a.base === path) chapter = i;
        } catch {
          /* a chapter that fails to load is not the target */
        }
      }
    }
    if (chapter === undefined) return;
    await this.open(chapter, frag ? { kind: 'anchor', id: frag } : { kind: 'ratio', value: 0 });
  }

  // ----- position -----

  ratio(): number {
    if (this.paged) {
      const idx = this.idx;
      if (idx && idx.length > 0) return Math.min(1, Math.max(0, this.anchor / idx.length));
      return this.pages > 1 ? this.page / (this.pages - 1) : 0;
    }
    const sec = this.sections.find((s) => s.chapter === this.chapter);
    if (!sec) return 0;
    if (sec.idx.length > 0) return Math.min(1, Math.max(0, this.anchor / sec.idx.length));
    const v = this.o.viewport;
    const top = sec.el.offsetTop;
    return Math.min(1, Math.max(0, (v.scrollTop - top) / Math.max(1, sec.el.offsetHeight)));
  }

  location(): ReaderLocation {
    const f = this.ratio();
    return {
      position: formatPosition(this.chapter, f),
      progress: progressOf(this.chapter, f, this.count),
      order: orderOf(this.chapter, f),
      label: this.o.titles[this.chapter] ?? '',
      pageText: this.paged
        ? this.o.texts.pageText(this.page + 1, this.pages)
        : this.o.texts.chapterText(this.chapter + 1, this.count),
    };
  }

  currentIndex(): TextIndex | null {
    if (this.paged) return this.idx;
    return this.sections.find((s) => s.chapter === this.chapter)?.idx ?? null;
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

  // ----- search -----

  private markSearch(query: string, occurrence: number): number | null {
    if (this.completeSlices() && this.paged) this.layout();
    const idx = this.currentIndex();
    if (!idx) return null;
    const hit = findInText(idx.text(), query, occurrence, this.locale);
    if (!hit) return null;
    this.searchRange = idx.range(hit.start, hit.end);
    if (!this.searchRange) return null;
    setTextHighlight('search', [this.searchRange]);
    if (!this.paged) return null;
    return this.pageOfRect(this.searchRange.getBoundingClientRect());
  }

  openHit(chapter: number, query: string, occurrence: number) {
    return this.open(chapter, { kind: 'search', query, occurrence });
  }

  clearSearch() {
    this.searchRange = null;
    setTextHighlight('search', []);
  }

  // ----- input -----

  /** The page keys; in vertical writing the left arrow turns forward, and scrolled, the up and down arrows scroll. */
  onKey(e: KeyboardEvent): boolean {
    return pageKey(e, {
      next: () => this.next(),
      prev: () => this.prev(),
      first: () => void this.first(),
      last: () => void this.last(),
      line: this.paged ? undefined : (dir) => this.scrollLines(dir),
    }, this.vertical);
  }

  private onWheel(e: WheelEvent) {
    if (e.ctrlKey) return;
    if (!this.paged) {
      if (this.vertical && Math.abs(e.deltaY) > Math.abs(e.deltaX)) {
        e.preventDefault();
        this.o.viewport.scrollLeft -= e.deltaY;
      }
      return;
    }
    e.preventDefault();
    const scale = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 400 : 1;
    const dir = this.wheel.feed(e.deltaX * scale, e.deltaY * scale, performance.now());
    if (dir > 0) this.next();
    else if (dir < 0) this.prev();
  }

  private onClick(e: MouseEvent) {
    const target = e.target as Element | null;
    const link = target?.closest?.('[data-ov-href]');
    if (link) {
      e.preventDefault();
      void this.followLink(link.getAttribute('data-ov-href') ?? '');
      return;
    }
    const ext = target?.closest?.('[data-ov-external]');
    if (ext) {
      e.preventDefault();
      this.o.onExternalLink?.(ext.getAttribute('data-ov-external') ?? '');
      return;
    }
    const sel = window.getSelection();
    if (sel && !sel.isCollapsed && sel.toString().trim() !== '') return;
    if (this.paged) {
      const r = this.o.viewport.getBoundingClientRect();
      const x = (e.clientX - r.left) / Math.max(1, r.width);
      const leftDir = this.vertical ? 1 : -1;
      if (x < 0.3) return leftDir > 0 ? this.next() : this.prev();
      if (x > 0.7) return leftDir > 0 ? this.prev() : this.next();
    }
    this.o.onToggleBars();
  }

  // ----- scroll mode -----

  private layoutScroll(W: number, H: number) {
    const { viewport, frame, content } = this.o;
    const s = this.settings;
    const width = Math.floor(Math.min(Math.max(200, W - 2 * s.margin), s.maxWidth));
    const fs = frame.style;
    const cs = content.style;
    fs.left = '';
    fs.top = '';
    fs.height = '';
    fs.clipPath = '';
    fs.width = `${width}px`;
    cs.columnCount = '';
    cs.columnWidth = '';
    cs.columnGap = '';
    cs.width = '';
    cs.height = '';
    cs.transform = '';
    cs.transition = 'none';
    viewport.style.setProperty('--ov-col-h', `${Math.round(H * 0.85)}px`);
    viewport.style.setProperty('--ov-bottom-pad', `${Math.round(H * 0.4)}px`);
    viewport.style.setProperty('--ov-align', width >= 22 * s.fontSize ? s.align : 'start');
  }

  private openScroll(answer: ChapterAnswer, target: Target) {
    const { content, viewport } = this.o;
    const built = this.build(answer, this.chapter);
    this.sliceChapter(built.el, built.idx, target);
    const sec = this.section(built.el, this.chapter, built.idx);
    content.replaceChildren(sec.el);
    this.sections = [sec];
    this.idx = sec.idx;
    this.layout();
    const top = this.o.frame.offsetTop;
    const put = (y: number) => (viewport.scrollTop = Math.max(0, y));
    const charTop = (off: number) => {
      const r = this.charRect(sec.idx, Math.min(off, Math.max(0, sec.idx.length - 1)));
      return r ? r.top - viewport.getBoundingClientRect().top + viewport.scrollTop : sec.el.offsetTop + top;
    };
    if (target.kind === 'ratio' || target.kind === 'offset') {
      if (sec.idx.length > 0) {
        const off = target.kind === 'ratio' ? Math.floor(target.value * sec.idx.length) : Math.min(sec.idx.length, target.value);
        put(charTop(off) - 24);
        this.anchor = off;
      } else put(sec.el.offsetTop + top + target.value * sec.el.offsetHeight);
    } else if (target.kind === 'last') {
      put(sec.el.offsetTop + top + sec.el.offsetHeight - viewport.clientHeight);
    } else if (target.kind === 'anchor') {
      const el = target.id ? this.findId(sec.el, target.id) : null;
      if (el) put(el.getBoundingClientRect().top - viewport.getBoundingClientRect().top + viewport.scrollTop - 24);
      else put(0);
    } else if (target.kind === 'search') {
      this.markSearch(target.query, target.occurrence);
      if (this.searchRange) {
        const r = this.searchRange.getBoundingClientRect();
        put(r.top - viewport.getBoundingClientRect().top + viewport.scrollTop - viewport.clientHeight / 3);
      }
    }
    void this.fillScroll();
  }

  private section(el: HTMLElement, chapter: number, idx: TextIndex): Section {
    const sec = document.createElement('section');
    sec.className = 'ov-sec';
    sec.dataset.chapter = String(chapter);
    sec.appendChild(el);
    return { chapter, el: sec, idx };
  }

  private async fillScroll() {
    const v = this.o.viewport;
    for (let i = 0; i < 4; i++) {
      const last = this.sections[this.sections.length - 1];
      if (!last || last.chapter >= this.count - 1) break;
      if (v.scrollHeight - v.scrollTop > 2.5 * v.clientHeight) break;
      if (!(await this.append())) break;
    }
  }

  private async append(): Promise<boolean> {
    const last = this.sections[this.sections.length - 1];
    if (!last || last.chapter >= this.count - 1 || this.pending) return false;
    const mine = this.token;
    let answer: ChapterAnswer;
    try {
      answer = await this.getRaw(last.chapter + 1);
    } catch {
      return false;
    }
    if (mine !== this.token || this.paged || this.destroyed) return false;
    const built = this.build(answer, last.chapter + 1);
    const sec = this.section(built.el, last.chapter + 1, built.idx);
    this.o.content.appendChild(sec.el);
    this.sections.push(sec);
    this.trimSections();
    this.rendered(false);
    return true;
  }

  private async prepend(): Promise<boolean> {
    const first = this.sections[0];
    if (!first || first.chapter <= 0) return false;
    const mine = this.token;
    let answer: ChapterAnswer;
    try {
      answer = await this.getRaw(first.chapter - 1);
    } catch {
      return false;
    }
    if (mine !== this.token || this.paged || this.destroyed) return false;
    const built = this.build(answer, first.chapter - 1);
    const sec = this.section(built.el, first.chapter - 1, built.idx);
    const v = this.o.viewport;
    const before = v.scrollHeight;
    this.o.content.insertBefore(sec.el, this.o.content.firstChild);
    this.sections.unshift(sec);
    // Keep the text on screen where it was.
    v.scrollTop += v.scrollHeight - before;
    this.trimSections();
    this.rendered(false);
    return true;
  }

  private trimSections() {
    const v = this.o.viewport;
    while (this.sections.length > MAX_SECTIONS) {
      const first = this.sections[0];
      const last = this.sections[this.sections.length - 1];
      if (Math.abs(first.chapter - this.chapter) > Math.abs(last.chapter - this.chapter)) {
        const h = v.scrollHeight;
        first.el.remove();
        this.sections.shift();
        v.scrollTop -= h - v.scrollHeight;
      } else {
        last.el.remove();
        this.sections.pop();
      }
    }
  }

  private onScroll() {
    const v = this.o.viewport;
    const vTop = v.getBoundingClientRect().top;
    const sec = this.sections.find((s) => s.el.getBoundingClientRect().bottom > vTop + 24) ?? this.sections[this.sections.length - 1];
    if (!sec) return;
    const changed = sec.chapter !== this.chapter;
    this.chapter = sec.chapter;
    this.idx = sec.idx;
    this.anchor = sec.idx.length > 0 ? Math.min(sec.idx.length, this.firstOffset(sec.idx, (r) => r.bottom > vTop + 24)) : 0;
    this.o.onReport();
    if (changed) this.prefetch(this.chapter);
    if (this.edgeBusy) return;
    const below = v.scrollHeight - v.scrollTop - v.clientHeight;
    let job: Promise<boolean> | null = null;
    if (below < 1.5 * v.clientHeight) job = this.append();
    else if (v.scrollTop < 0.5 * v.clientHeight) job = this.prepend();
    if (job) {
      this.edgeBusy = true;
      void job.finally(() => (this.edgeBusy = false));
    }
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
  loadedChapters(): { chapter: number; el: HTMLElement; idx: TextIndex }[] {
    if (this.paged) return this.idx ? [{ chapter: this.chapter, el: this.o.content, idx: this.idx }] : [];
    return this.sections.map((s) => ({ chapter: s.chapter, el: s.el, idx: s.idx }));
  }

  get viewport() {
    return this.o.viewport;
  }

  /** Opens a chapter at a character offset. */
  openAt(chapter: number, offset: number) {
    return this.open(chapter, { kind: 'offset', value: offset });
  }

  /** Brings a range into view: its page when paged, a third down the viewport when scrolling. */
  showRange(range: Range) {
    if (this.paged) {
      if (this.completeSlices()) this.layout();
      const p = this.pageOfRect(range.getBoundingClientRect());
      if (p !== this.page) {
        this.page = Math.max(0, Math.min(this.pages - 1, p));
        this.stickLast = false;
        this.applyTransform(false);
        this.computeAnchor();
      }
    } else {
      const v = this.o.viewport;
      const r = range.getBoundingClientRect();
      const vr = v.getBoundingClientRect();
      if (this.vertical) v.scrollLeft += r.right - (vr.right - v.clientWidth / 3);
      else v.scrollTop += r.top - (vr.top + v.clientHeight / 3);
    }
    this.o.onReport();
  }

  // ----- read-aloud -----

  private sentencesFrom(idx: TextIndex, chapter: number, from: number): Sentence[] {
    if (this.completeSlices()) this.queueRelayout();
    const root = idx.nodes[0]?.parentElement?.closest('.ov-chapter');
    let text = idx.text();
    if (!this.settings.rubyTts && root) {
      // Ruby readings are not read aloud unless asked: blank them out, keeping offsets.
      const marks = new Set(root.querySelectorAll('rt, rp'));
      text = idx.nodes.map((n) => (n.parentElement && [...marks].some((m) => m.contains(n)) ? ' '.repeat(n.data.length) : n.data)).join('');
    }
    return splitSentences(text, this.locale)
      .filter((s) => s.end > from)
      .map((s) => ({ chapter, start: Math.max(s.start, from), end: s.end, text: text.slice(Math.max(s.start, from), s.end).replace(/\u200b/g, '').trim() }))
      .filter((s) => s.text !== '');
  }

  readFrom(chapter: number, offset: number) {
    this.ttsStart = { chapter, offset };
  }

  ttsProvider() {
    const begin = (consume: boolean) => {
      const start = this.ttsStart;
      if (consume) this.ttsStart = null;
      const idx = this.currentIndex();
      if (!idx) return [];
      const from = start && start.chapter === this.chapter ? start.offset : this.anchor;
      return this.sentencesFrom(idx, this.chapter, from);
    };
    return {
      begin: () => begin(true),
      peek: () => begin(false),
      advance: async (): Promise<Sentence[]> => {
        const nextCh = this.chapter + 1;
        if (nextCh >= this.count) return [];
        if (this.paged) await this.open(nextCh, { kind: 'ratio', value: 0 });
        else {
          const has = this.sections.some((s) => s.chapter === nextCh);
          if (!has) await this.append();
          this.chapter = nextCh;
        }
        const idx = this.paged ? this.idx : this.sections.find((s) => s.chapter === nextCh)?.idx;
        return idx ? this.sentencesFrom(idx, nextCh, 0) : [];
      },
      show: (s: Sentence) => {
        const idx = this.paged ? this.idx : this.sections.find((x) => x.chapter === s.chapter)?.idx;
        const range = idx?.range(s.start, s.end);
        if (!range) return;
        setTextHighlight('tts', [range]);
        if (this.paged) {
          const p = this.pageOfRect(range.getBoundingClientRect());
          if (p !== this.page) {
            this.page = p;
            this.applyTransform(true);
            this.computeAnchor();
            this.o.onReport();
          }
        } else {
          const v = this.o.viewport;
          const r = range.getBoundingClientRect();
          const vr = v.getBoundingClientRect();
          if (r.top - vr.top < 40 || vr.bottom - r.bottom < 80) v.scrollTop += r.top - vr.top - v.clientHeight / 3;
        }
      },
      progress: (s: Sentence, fraction: number) => {
        const idx = this.paged ? this.idx : this.sections.find((x) => x.chapter === s.chapter)?.idx;
        if (!idx) return;
        // The spoken part grows with the share of the sentence's non-space characters.
        const text = idx.text().slice(s.start, s.end);
        const total = text.replace(/\s/g, '').length;
        let want = Math.round(Math.min(1, Math.max(0, fraction)) * total);
        let end = s.start;
        for (let i = 0; i < text.length && want > 0; i++, end++) if (!/\s/.test(text[i])) want--;
        const range = idx.range(s.start, end);
        setTextHighlight('tts-done', range && end > s.start ? [range] : []);
      },
      clear: () => {
        setTextHighlight('tts', []);
        setTextHighlight('tts-done', []);
      },
    };
  }
}
