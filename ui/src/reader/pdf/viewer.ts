// The PDF viewer's engine: page elements in a scrolling column or as one page or a spread, canvases
// drawn only near the view, a text layer per drawn page for selection, search and highlights, the
// reflowed text view, and the position, navigation, keys and wheel. The parts live beside it;
// this class ties them to one viewport and keeps the position through every change.
import type { Highlight } from '../../annotations/api';
import type { AnnotationHost } from '../../annotations/host';
import type { ReaderLocation } from '../text/engine';
import type { ReadAloudProvider } from '../../speech/types';
import type { ContentsItem } from '../positions';
import { snippetOf } from '../positions';
import { clampZoom, formatPdfPosition, parsePdfPosition, type PdfSettings } from './layout';
import type { PdfDocument } from './load';
import { highlightAt, highlightRect, selectionIn } from './paint';
import { PageHighlights, revealHighlight } from './highlights';
import { addPageLayers, type LinkTarget } from './layers';
import { PdfNavigation } from './navigation';
import { destPage, readOutline } from './outline';
import { Placement } from './placement';
import { ReflowView } from './reflow';
import { PageRenderer, type PageViewport, type PdfPage, type Slot } from './render';
import { PdfReadingMark } from './readaloud';
import { PageTexts, type PdfSearchHit } from './text';

export { joinItems, type PdfSearchHit } from './text';

export interface ViewerOptions {
  viewport: HTMLElement;
  settings: PdfSettings;
  locale: string;
  inverted: boolean;
  pageLabel: (n: number) => string;
  noText: string;
  onReport: () => void;
  onToggleBars: () => void;
  onEnd?: () => void;
  onExternalLink: (url: string) => void;
}

/** How often at most the place within a page is reported while the view scrolls. */
const REPORT_MS = 100;

export class PdfViewer {
  private doc: PdfDocument | null = null;
  private inverted: boolean;
  private readonly inner: HTMLElement;
  private readonly place: Placement;
  private readonly render: PageRenderer;
  private readonly reflowView: ReflowView;
  private readonly texts: PageTexts;
  private readonly marks = new PageHighlights();
  private readonly readingMark: PdfReadingMark;
  private readonly nav: PdfNavigation;
  private resizeObserver: ResizeObserver | null = null;
  private ttsPage: number | null = null;
  private suppressScroll: number | null = null;
  private frameQueued = false;
  /** A place within the page not yet reported while the view scrolls. */
  private reportTimer: ReturnType<typeof setTimeout> | null = null;
  private destroyed = false;
  private lastView = { width: 0, height: 0 };
  private markDrawn: () => void = () => {};
  /** Resolves once the first page has been drawn. */
  readonly firstDrawn = new Promise<void>((resolve) => {
    this.markDrawn = resolve;
  });

  constructor(private readonly o: ViewerOptions) {
    this.inverted = o.inverted;
    this.inner = document.createElement('div');
    this.inner.className = 'ov-pdf-inner';
    this.readingMark = new PdfReadingMark(this.inner);
    this.place = new Placement(o.viewport, o.settings);
    this.texts = new PageTexts(() => this.doc, o.locale, o.pageLabel);
    this.render = new PageRenderer(this.place, o.viewport, this.inner, {
      relayout: () => this.keepPosition(() => this.resize(), true),
      drawn: (slot, page, vp) => this.layPage(slot, page, vp),
    });
    this.reflowView = new ReflowView({
      viewport: o.viewport,
      inner: this.inner,
      noText: o.noText,
      pageLabel: o.pageLabel,
      pageText: (i) => this.texts.pageText(i),
      isOn: () => this.place.reflow,
      scrollTo: (y) => this.scrollTo(y),
      filled: () => {
        this.marks.rendered();
        this.readingMark.paint();
      },
    });
    this.nav = new PdfNavigation(this.place, {
      viewport: o.viewport,
      goTo: (target) => this.goTo(target),
      setZoom: (z) => this.setZoom(z),
      onToggleBars: () => o.onToggleBars(),
      onEnd: () => o.onEnd?.(),
    });
    o.viewport.append(this.inner);
    o.viewport.addEventListener('scroll', this.onScroll, { passive: true });
    o.viewport.addEventListener('wheel', this.nav.onWheel, { passive: false });
    o.viewport.addEventListener('click', this.nav.onClick);
    this.applyClasses();
  }

  // ----- opening and settings -----

  async open(doc: PdfDocument, position: string | null) {
    this.doc = doc;
    this.render.doc = doc;
    const count = doc.numPages;
    this.place.count = count;
    let base = { width: 612, height: 792 };
    if (count > 0) {
      try {
        const first = await doc.getPage(1);
        const vp = first.getViewport({ scale: 1 });
        base = { width: vp.width, height: vp.height };
      } catch {
        // The stored size stays the letter size until a page is drawn.
      }
    }
    if (this.destroyed) return;
    this.place.sizes = Array.from({ length: count }, () => ({ ...base }));
    const pos = parsePdfPosition(position) ?? { page: 0, ratio: 0 };
    this.place.page = Math.min(Math.max(0, count - 1), pos.page);
    this.rebuild();
    this.resizeObserver = new ResizeObserver(() => {
      const v = this.place.view();
      if (v.width === this.lastView.width && v.height === this.lastView.height) return;
      this.keepPosition(() => this.resize());
    });
    this.resizeObserver.observe(this.o.viewport);
    await this.goTo(formatPdfPosition(this.place.page, pos.ratio));
  }

  get pageCount() {
    return this.place.count;
  }

  get isReflow() {
    return this.place.reflow;
  }

  setSettings(s: PdfSettings) {
    const prev = this.place.settings;
    this.place.settings = s;
    if (!this.doc) return;
    const structural = prev.layout !== s.layout || prev.spread !== s.spread || prev.coverAlone !== s.coverAlone;
    if (!structural && prev.fit === s.fit) return;
    this.keepPosition(() => (structural ? this.rebuild() : this.resize()));
  }

  setInverted(on: boolean) {
    this.inverted = on;
    this.applyClasses();
  }

  setReflow(on: boolean) {
    if (on === this.place.reflow || !this.doc) return;
    const page = this.place.page;
    this.place.reflow = on;
    this.applyClasses();
    this.rebuild();
    if (on) this.o.viewport.scrollTop = 0;
    void this.goTo(formatPdfPosition(page, 0));
  }

  setZoom(z: number) {
    const next = clampZoom(z);
    if (next === this.place.zoom) return;
    this.place.zoom = next;
    if (!this.place.reflow) this.keepPosition(() => this.resize());
  }

  get zoomFactor() {
    return this.place.zoom;
  }

  destroy() {
    this.destroyed = true;
    if (this.reportTimer !== null) clearTimeout(this.reportTimer);
    this.render.destroy();
    this.reflowView.disconnect();
    this.resizeObserver?.disconnect();
    this.o.viewport.removeEventListener('scroll', this.onScroll);
    this.o.viewport.removeEventListener('wheel', this.nav.onWheel);
    this.o.viewport.removeEventListener('click', this.nav.onClick);
    this.inner.remove();
    this.doc = null;
    this.render.doc = null;
  }

  private applyClasses() {
    const v = this.o.viewport.classList;
    v.add('ov-pdf');
    v.toggle('is-paged', this.place.paged && !this.place.reflow);
    v.toggle('is-reflow', this.place.reflow);
    v.toggle('is-inverted', this.inverted);
  }

  // ----- page elements -----

  /** Throws away every page element and makes the ones the layout needs. */
  private rebuild() {
    this.reflowView.disconnect();
    this.render.clear();
    this.reflowView.clear();
    this.inner.replaceChildren();
    this.inner.className = 'ov-pdf-inner';
    this.inner.removeAttribute('style');
    this.applyClasses();
    if (this.place.reflow) return this.reflowView.build(this.place.count);
    if (this.place.paged) {
      const shown = this.place.shownPages();
      this.inner.classList.toggle('is-spread', shown.length === 2);
      this.render.buildPaged(shown);
    } else this.render.buildColumn();
    this.resize();
  }

  /** Sizes every page element to its fit and draws again what is near. */
  private resize() {
    this.lastView = this.place.view();
    if (this.place.reflow) return;
    this.render.resize();
  }

  /** A drawn page's layers, then its highlights. */
  private async layPage(slot: Slot, page: PdfPage, vp: PageViewport) {
    this.markDrawn();
    const current = () => this.render.isCurrent(slot);
    await addPageLayers(slot, page, vp, this.texts, current, (a) => this.followLink(a));
    if (!current()) return;
    this.marks.paint(slot);
    this.marks.rendered();
    this.readingMark.paint();
  }

  private followLink(a: LinkTarget) {
    if (a.url) this.o.onExternalLink(String(a.url));
    else {
      void destPage(this.doc, this.place.count, a.dest).then((p) => {
        if (p !== null) void this.goTo(formatPdfPosition(p, 0));
      });
    }
  }

  // ----- position -----

  location(): ReaderLocation {
    return this.place.location(this.o.pageLabel);
  }

  /** Runs a change that moves the page elements and comes back to the same page and ratio. */
  private keepPosition(change: () => void, quiet = false) {
    const page = this.place.page;
    const ratio = this.place.ratio();
    change();
    if (this.place.paged) {
      const v = this.o.viewport;
      this.scrollTo(ratio * Math.max(0, v.scrollHeight - v.clientHeight));
    } else if (!this.place.reflow) {
      this.scrollTo(this.place.columnOffset(page, ratio));
    }
    if (!quiet) this.o.onReport();
  }

  private scrollTo(y: number) {
    const v = this.o.viewport;
    const target = Math.max(0, Math.min(y, v.scrollHeight - v.clientHeight));
    this.suppressScroll = target;
    v.scrollTop = target;
  }

  async goTo(target: string) {
    const place = this.place;
    if (!this.doc || place.count === 0) return;
    const pos = parsePdfPosition(target) ?? { page: 0, ratio: 0 };
    const page = Math.min(place.count - 1, Math.max(0, pos.page));
    const v = this.o.viewport;
    if (place.reflow) {
      place.page = page;
      await this.reflowView.show(page);
    } else if (place.paged) {
      const before = place.shownPages().join(',');
      place.page = page;
      const shown = place.shownPages();
      place.page = shown[0] ?? page;
      const slots = this.render.slots;
      if (shown.join(',') !== before || slots.size === 0 || ![...slots.keys()].every((k) => shown.includes(k))) {
        this.rebuild();
      }
      await Promise.resolve();
      const scrollable = v.scrollHeight - v.clientHeight;
      this.scrollTo(scrollable > 0 ? pos.ratio * scrollable : 0);
    } else {
      place.page = page;
      this.scrollTo(place.columnOffset(page, pos.ratio));
    }
    this.o.onReport();
  }

  private onScroll = () => {
    if (this.suppressScroll !== null) {
      const hit = Math.abs(this.o.viewport.scrollTop - this.suppressScroll) < 1.5;
      this.suppressScroll = null;
      if (hit) return;
    }
    if (this.frameQueued) return;
    this.frameQueued = true;
    requestAnimationFrame(() => {
      this.frameQueued = false;
      if (this.destroyed) return;
      const v = this.o.viewport;
      const before = this.place.page;
      if (this.place.reflow) this.place.page = this.reflowView.pageAt(v.scrollTop + 0.3 * v.clientHeight);
      else if (!this.place.paged) this.place.page = this.place.pageAtOffset(v.scrollTop + 0.35 * v.clientHeight);
      // Each report renders the reader's screen again: while the view scrolls, a new page is
      // reported at once and the place within a page at most every REPORT_MS.
      if (this.place.page !== before) this.report();
      else this.reportTimer ??= setTimeout(() => this.report(), REPORT_MS);
    });
  };

  private report() {
    if (this.reportTimer !== null) clearTimeout(this.reportTimer);
    this.reportTimer = null;
    this.o.onReport();
  }

  /** Reports the place now when a scroll's last one is still waiting. */
  flushReport() {
    if (this.reportTimer !== null && !this.destroyed) this.report();
  }

  // ----- navigation -----

  next() {
    this.nav.next();
  }

  prev() {
    this.nav.prev();
  }

  /** The next or previous page (spread in the paged layout), at its top. */
  turn(dir: 1 | -1) {
    this.nav.turn(dir);
  }

  first() {
    this.nav.first();
  }

  last() {
    this.nav.last();
  }

  seek(f: number) {
    this.nav.seek(f);
  }

  onKey(e: KeyboardEvent): boolean {
    return this.nav.onKey(e);
  }

  // ----- text, search, contents, read-aloud -----

  pageText(i: number): Promise<string> {
    return this.texts.pageText(i);
  }

  search(query: string, partial: (hits: PdfSearchHit[]) => void, signal: AbortSignal): Promise<PdfSearchHit[]> {
    return this.texts.search(query, this.place.count, partial, signal);
  }

  outline(): Promise<ContentsItem[]> {
    return readOutline(() => this.doc, this.place.count, this.o.pageLabel);
  }

  ttsProvider(): ReadAloudProvider {
    const place = this.place;
    // The page whose sentences were handed out last; the engine reads them one after another.
    let reading = place.page;
    const begin = (consume: boolean) => {
      const from = this.ttsPage ?? place.page;
      if (consume) {
        this.ttsPage = null;
        reading = from;
      }
      return this.texts.sentences(from);
    };
    return {
      begin: () => begin(true),
      peek: () => begin(false),
      advance: async () => {
        if (reading + 1 >= place.count) return null;
        reading += 1;
        await this.goTo(formatPdfPosition(reading, 0));
        return this.destroyed ? null : this.texts.sentences(reading);
      },
      show: (sentence) => {
        const shown = place.reflow || !place.paged ? [place.page] : place.shownPages();
        if (!shown.includes(reading)) void this.goTo(formatPdfPosition(reading, 0));
        this.readingMark.show(reading, sentence);
      },
      progress: (sentence, fraction) => this.readingMark.progress(sentence, fraction),
      clear: () => this.readingMark.clear(),
      // Each page is read as a chapter of its own.
      chapterCount: () => place.count,
    };
  }

  bookmarkLabel(): string {
    const text = this.texts.cached(this.place.page);
    const label = this.o.pageLabel(this.place.page + 1);
    const snip = text ? snippetOf(text) : '';
    return snip ? `${label} · ${snip}` : label;
  }

  // ----- highlights -----

  setHighlights(list: Highlight[]) {
    this.marks.set(list, this.render.slots.values());
  }

  annotationHost(): AnnotationHost {
    const place = this.place;
    return {
      kind: 'pdf',
      get canHighlight() {
        return !place.reflow;
      },
      getSelection: () => selectionIn(this.inner, this.o.locale),
      setHighlights: (list) => this.setHighlights(list),
      hitTest: (x, y) => highlightAt(this.inner, x, y),
      rectOf: (id) => highlightRect(this.inner, this.o.viewport, id),
      reveal: (h) => this.reveal(h),
      chapterTitle: (chapter) => this.o.pageLabel(chapter + 1),
      readFrom: (sel) => {
        this.ttsPage = sel.chapter;
      },
      onRender: (cb) => this.marks.onRender(cb),
    };
  }

  private async reveal(h: Highlight) {
    await this.goTo(formatPdfPosition(h.chapter, 0));
    await revealHighlight(h, {
      inner: this.inner,
      viewport: this.o.viewport,
      alive: () => !this.destroyed,
      releaseScroll: () => {
        this.suppressScroll = null;
      },
    });
  }
}
