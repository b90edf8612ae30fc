// The PDF viewer's engine: page elements in a scrolling column or as one page or a spread, canvases
// drawn only near the view (at most 12 kept), a text layer per drawn page for selection, search and
// highlights, the reflowed text view, and the position, navigation, keys and wheel.
import type { Highlight } from '../../annotations/api';
import type { AnnotationHost, SelectionRecord } from '../../annotations/host';
import type { ReaderLocation, Sentence } from '../text/engine';
import { splitSentences } from '../text/engine';
import { pageKey, zoomAfter, zoomKey } from '../keys';
import type { ContentsItem } from '../positions';
import { snippetOf } from '../positions';
import {
  canvasRatio, clampZoom, findAll, fitScale, formatPdfPosition, MAX_CANVASES, PAGE_GAP,
  parsePdfPosition, pdfProgress, reflowParagraphs, speakableText, spreadPages, type PdfSettings,
} from './layout';
import { pdfjs, type PdfDocument } from './load';
import { highlightAt, highlightRect, paintHighlights, selectionIn } from './paint';

type PdfPage = Awaited<ReturnType<PdfDocument['getPage']>>;
type RenderTask = ReturnType<PdfPage['render']>;

export interface PdfSearchHit {
  key: string;
  chapter: number;
  occurrence: number;
  label: string;
  snippet: string;
  query: string;
}

export interface ViewerOptions {
  viewport: HTMLElement;
  settings: PdfSettings;
  locale: string;
  inverted: boolean;
  pageLabel: (n: number) => string;
  noText: string;
  onReport: () => void;
  onToggleBars: () => void;
  onExternalLink: (url: string) => void;
}

interface Slot {
  page: number;
  el: HTMLElement;
  canvas: HTMLCanvasElement | null;
  drawnScale: number;
  task: RenderTask | null;
  drawing: boolean;
  textLayer: HTMLElement | null;
}

const HALF_GAP = PAGE_GAP / 2;
const MAX_TEXT_CACHE = 200;
const HITS_PER_PAGE = 50;
const MAX_HITS = 1000;
const MAX_OUTLINE = 2000;

export class PdfViewer {
  private doc: PdfDocument | null = null;
  private count = 0;
  private sizes: { width: number; height: number }[] = [];
  private page = 0;
  private zoom = 1;
  private settings: PdfSettings;
  private reflow = false;
  private inverted: boolean;
  private readonly inner: HTMLElement;
  private slots = new Map<number, Slot>();
  /** Drawn pages, oldest first. */
  private drawnOrder: number[] = [];
  private near = new Set<number>();
  private tops: number[] = [];
  private observer: IntersectionObserver | null = null;
  private reflowObserver: IntersectionObserver | null = null;
  private resizeObserver: ResizeObserver | null = null;
  private texts = new Map<number, string>();
  private fills = new Map<HTMLElement, Promise<void>>();
  private highlights: Highlight[] = [];
  private renderCallbacks = new Set<() => void>();
  private ttsPage: number | null = null;
  private suppressScroll: number | null = null;
  private frameQueued = false;
  private lastWheelTurn = 0;
  private destroyed = false;
  private lastView = { width: 0, height: 0 };

  constructor(private readonly o: ViewerOptions) {
    this.settings = o.settings;
    this.inverted = o.inverted;
    this.inner = document.createElement('div');
    this.inner.className = 'ov-pdf-inner';
    o.viewport.append(this.inner);
    o.viewport.addEventListener('scroll', this.onScroll, { passive: true });
    o.viewport.addEventListener('wheel', this.onWheel, { passive: false });
    o.viewport.addEventListener('click', this.onClick);
    this.applyClasses();
  }

  // ----- opening and settings -----

  async open(doc: PdfDocument, position: string | null) {
    this.doc = doc;
    this.count = doc.numPages;
    let base = { width: 612, height: 792 };
    if (this.count > 0) {
      try {
        const first = await doc.getPage(1);
        const vp = first.getViewport({ scale: 1 });
        base = { width: vp.width, height: vp.height };
      } catch {
        // The stored size stays the letter size until a page is drawn.
      }
    }
    if (this.destroyed) return;
    this.sizes = Array.from({ length: this.count }, () => ({ ...base }));
    const pos = parsePdfPosition(position) ?? { page: 0, ratio: 0 };
    this.page = Math.min(Math.max(0, this.count - 1), pos.page);
    this.rebuild();
    this.resizeObserver = new ResizeObserver(() => {
      const v = this.view();
      if (v.width === this.lastView.width && v.height === this.lastView.height) return;
      this.keepPosition(() => this.resize());
    });
    this.resizeObserver.observe(this.o.viewport);
    await this.goTo(formatPdfPosition(this.page, pos.ratio));
  }

  get pageCount() {
    return this.count;
  }

  get isReflow() {
    return this.reflow;
  }

  setSettings(s: PdfSettings) {
    const prev = this.settings;
    this.settings = s;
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
    if (on === this.reflow || !this.doc) return;
    const page = this.page;
    this.reflow = on;
    this.applyClasses();
    this.rebuild();
    if (on) this.o.viewport.scrollTop = 0;
    void this.goTo(formatPdfPosition(page, 0));
  }

  setZoom(z: number) {
    const next = clampZoom(z);
    if (next === this.zoom) return;
    this.zoom = next;
    if (!this.reflow) this.keepPosition(() => this.resize());
  }

  get zoomFactor() {
    return this.zoom;
  }

  destroy() {
    this.destroyed = true;
    this.observer?.disconnect();
    this.reflowObserver?.disconnect();
    this.resizeObserver?.disconnect();
    for (const s of this.slots.values()) this.dropSlot(s);
    this.slots.clear();
    this.o.viewport.removeEventListener('scroll', this.onScroll);
    this.o.viewport.removeEventListener('wheel', this.onWheel);
    this.o.viewport.removeEventListener('click', this.onClick);
    this.inner.remove();
    this.doc = null;
  }

  private applyClasses() {
    const v = this.o.viewport.classList;
    v.add('ov-pdf');
    v.toggle('is-paged', this.paged && !this.reflow);
    v.toggle('is-reflow', this.reflow);
    v.toggle('is-inverted', this.inverted);
  }

  private get paged() {
    return this.settings.layout === 'paged';
  }

  private get double() {
    return this.paged && this.settings.spread === 'double';
  }

  private view() {
    return { width: this.o.viewport.clientWidth, height: this.o.viewport.clientHeight };
  }

  private shownPages(): number[] {
    if (this.count === 0) return [];
    return this.double ? spreadPages(this.page, this.count, this.settings.coverAlone) : [this.page];
  }

  private scaleOf(i: number): number {
    const spread = this.double && this.shownPages().length === 2;
    return fitScale(this.sizes[i] ?? { width: 612, height: 792 }, this.view(), this.settings.fit, this.zoom, spread);
  }

  private cssSize(i: number) {
    const s = this.scaleOf(i);
    const size = this.sizes[i];
    return { width: Math.floor(size.width * s), height: Math.floor(size.height * s) };
  }

  // ----- page elements -----

  private newSlot(i: number): Slot {
    const el = document.createElement('div');
    el.className = 'ov-pdf-page';
    el.dataset.page = String(i);
    return { page: i, el, canvas: null, drawnScale: 0, task: null, drawing: false, textLayer: null };
  }

  private dropSlot(s: Slot) {
    s.task?.cancel();
    s.task = null;
    if (s.canvas) {
      s.canvas.width = 0;
      s.canvas.height = 0;
    }
    s.el.remove();
    this.drawnOrder = this.drawnOrder.filter((p) => p !== s.page);
  }

  /** Throws away every page element and makes the ones the layout needs. */
  private rebuild() {
    this.observer?.disconnect();
    this.reflowObserver?.disconnect();
    for (const s of this.slots.values()) this.dropSlot(s);
    this.slots.clear();
    this.near.clear();
    this.fills.clear();
    this.drawnOrder = [];
    this.inner.replaceChildren();
    this.inner.className = 'ov-pdf-inner';
    this.inner.removeAttribute('style');
    this.applyClasses();
    if (this.reflow) return this.buildReflow();
    if (this.paged) return this.buildPaged();
    this.observer = new IntersectionObserver(this.onIntersect, { root: this.o.viewport, rootMargin: '120% 0px' });
    for (let i = 0; i < this.count; i++) {
      const slot = this.newSlot(i);
      this.slots.set(i, slot);
      this.inner.append(slot.el);
      this.observer.observe(slot.el);
    }
    this.resize();
  }

  private buildPaged() {
    const shown = this.shownPages();
    this.inner.classList.toggle('is-spread', shown.length === 2);
    for (const i of shown) {
      const slot = this.newSlot(i);
      this.slots.set(i, slot);
      this.inner.append(slot.el);
    }
    this.resize();
  }

  /** Sizes every page element to its fit and draws again what is near. */
  private resize() {
    this.lastView = this.view();
    if (this.reflow) return;
    if (this.paged) {
      for (const s of this.slots.values()) this.sizeSlot(s);
      for (const s of this.slots.values()) void this.draw(s.page);
      return;
    }
    let top = HALF_GAP;
    let widest = 0;
    this.tops = [];
    for (let i = 0; i < this.count; i++) {
      const { width, height } = this.cssSize(i);
      this.tops.push(top);
      const slot = this.slots.get(i)!;
      slot.el.style.width = `${width}px`;
      slot.el.style.height = `${height}px`;
      slot.el.style.top = `${top}px`;
      widest = Math.max(widest, width);
      top += height + PAGE_GAP;
    }
    this.inner.style.height = `${Math.max(0, top - HALF_GAP)}px`;
    this.inner.style.width = `${widest + 32}px`;
    for (const i of this.near) void this.draw(i);
  }

  private sizeSlot(s: Slot) {
    const { width, height } = this.cssSize(s.page);
    s.el.style.width = `${width}px`;
    s.el.style.height = `${height}px`;
  }

  private onIntersect = (entries: IntersectionObserverEntry[]) => {
    for (const e of entries) {
      const i = Number((e.target as HTMLElement).dataset.page);
      const slot = this.slots.get(i);
      if (!slot) continue;
      if (e.isIntersecting) {
        this.near.add(i);
        void this.draw(i);
      } else {
        this.near.delete(i);
        slot.task?.cancel();
      }
    }
  };

  // ----- drawing -----

  private async draw(i: number) {
    const doc = this.doc;
    const slot = this.slots.get(i);
    if (!doc || !slot || this.reflow) return;
    let scale = this.scaleOf(i);
    if ((slot.canvas && Math.abs(slot.drawnScale - scale) < 1e-6) || slot.drawing) return;
    slot.drawing = true;
    try {
      const page = await doc.getPage(i + 1);
      if (this.slots.get(i) !== slot || this.destroyed) return;
      const base = page.getViewport({ scale: 1 });
      const stored = this.sizes[i];
      if (Math.abs(base.width - stored.width) > 0.5 || Math.abs(base.height - stored.height) > 0.5) {
        this.sizes[i] = { width: base.width, height: base.height };
        if (this.paged) this.sizeSlot(slot);
        else this.keepPosition(() => this.resize(), true);
        scale = this.scaleOf(i);
      }
      if (!this.near.has(i) && !this.paged) return;
      const vp = page.getViewport({ scale });
      const cssW = Math.floor(vp.width);
      const cssH = Math.floor(vp.height);
      const ratio = canvasRatio(cssW, cssH, window.devicePixelRatio || 1);
      const canvas = document.createElement('canvas');
      canvas.width = Math.max(1, Math.floor(vp.width * ratio));
      canvas.height = Math.max(1, Math.floor(vp.height * ratio));
      canvas.style.width = `${cssW}px`;
      canvas.style.height = `${cssH}px`;
      const ctx = canvas.getContext('2d', { alpha: false });
      if (!ctx) return;
      const task = page.render({ canvasContext: ctx, viewport: vp, transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : undefined });
      slot.task = task;
      try {
        await task.promise;
      } catch {
        return;
      } finally {
        if (slot.task === task) slot.task = null;
      }
      if (this.slots.get(i) !== slot || this.destroyed) {
        canvas.width = 0;
        return;
      }
      if (slot.canvas) {
        slot.canvas.width = 0;
        slot.canvas.remove();
      }
      slot.canvas = canvas;
      slot.drawnScale = scale;
      slot.el.prepend(canvas);
      this.drawnOrder = [...this.drawnOrder.filter((p) => p !== i), i];
      this.evict();
      await this.makeTextLayer(slot, page, vp);
    } catch {
      // A page that cannot be read stays empty.
    } finally {
      slot.drawing = false;
    }
  }

  private evict() {
    if (this.drawnOrder.length <= MAX_CANVASES) return;
    const visible = new Set(this.visiblePages());
    const candidates = this.drawnOrder.filter((p) => !visible.has(p)).sort((a, b) => Math.abs(b - this.page) - Math.abs(a - this.page));
    for (const p of candidates) {
      if (this.drawnOrder.length <= MAX_CANVASES) break;
      const s = this.slots.get(p);
      if (s?.canvas) {
        s.canvas.width = 0;
        s.canvas.remove();
        s.canvas = null;
        s.drawnScale = 0;
      }
      this.drawnOrder = this.drawnOrder.filter((x) => x !== p);
      void this.doc?.getPage(p + 1).then((pg) => pg.cleanup(), () => {});
    }
  }

  private visiblePages(): number[] {
    if (this.paged) return this.shownPages();
    const top = this.o.viewport.scrollTop;
    const bottom = top + this.o.viewport.clientHeight;
    const out: number[] = [];
    for (let i = this.pageAtOffset(top); i < this.count && this.tops[i] < bottom; i++) out.push(i);
    return out;
  }

  private async makeTextLayer(slot: Slot, page: PdfPage, vp: ReturnType<PdfPage['getViewport']>) {
    slot.textLayer?.remove();
    slot.textLayer = null;
    slot.el.querySelector('.ov-pdf-links')?.remove();
    try {
      const m = await pdfjs();
      const layer = document.createElement('div');
      layer.className = 'textLayer';
      layer.style.setProperty('--scale-factor', String(vp.scale));
      const content = await page.getTextContent();
      if (!this.texts.has(slot.page)) this.cacheText(slot.page, joinItems(content.items));
      const tl = new m.TextLayer({ textContentSource: content, container: layer, viewport: vp });
      await tl.render();
      if (this.slots.get(slot.page) !== slot) return;
      slot.el.append(layer);
      slot.textLayer = layer;
    } catch {
      // Without a text layer the page can still be read; it just cannot be selected.
    }
    await this.makeLinks(slot, page, vp);
    if (this.slots.get(slot.page) !== slot) return;
    this.paintPage(slot);
    for (const cb of this.renderCallbacks) cb();
  }

  /** Link areas: web and mail addresses go to the system, the document's own jump to their page. */
  private async makeLinks(slot: Slot, page: PdfPage, vp: ReturnType<PdfPage['getViewport']>) {
    let annots: { subtype?: string; url?: string; dest?: unknown; rect?: number[] }[];
    try {
      annots = await page.getAnnotations({ intent: 'display' });
    } catch {
      return;
    }
    const links = annots.filter((a) => a.subtype === 'Link' && a.rect && (a.url || a.dest));
    if (links.length === 0 || this.slots.get(slot.page) !== slot) return;
    const layer = document.createElement('div');
    layer.className = 'ov-pdf-links';
    for (const a of links) {
      const [x1, y1, x2, y2] = vp.convertToViewportRectangle(a.rect!);
      const el = document.createElement('a');
      el.className = 'ov-pdf-link';
      el.style.left = `${(Math.min(x1, x2) / vp.width) * 100}%`;
      el.style.top = `${(Math.min(y1, y2) / vp.height) * 100}%`;
      el.style.width = `${(Math.abs(x2 - x1) / vp.width) * 100}%`;
      el.style.height = `${(Math.abs(y2 - y1) / vp.height) * 100}%`;
      if (a.url) {
        const url = String(a.url);
        if (!/^(https?:|mailto:)/i.test(url)) continue;
        el.href = url;
        el.title = url;
        el.rel = 'noopener noreferrer';
      } else el.href = '#';
      el.addEventListener('click', (e) => {
        e.preventDefault();
        e.stopPropagation();
        if (a.url) this.o.onExternalLink(String(a.url));
        else {
          void this.destPage(a.dest).then((p) => {
            if (p !== null) void this.goTo(formatPdfPosition(p, 0));
          });
        }
      });
      layer.append(el);
    }
    slot.el.append(layer);
  }

  private async destPage(dest: unknown): Promise<number | null> {
    const doc = this.doc;
    if (!doc) return null;
    try {
      const d = typeof dest === 'string' ? await doc.getDestination(dest) : dest;
      if (!Array.isArray(d) || d.length === 0) return null;
      const ref = d[0];
      if (typeof ref === 'number') return Number.isInteger(ref) && ref >= 0 && ref < this.count ? ref : null;
      if (ref && typeof ref === 'object') return await doc.getPageIndex(ref as { num: number; gen: number });
    } catch {
      // An unusable destination goes nowhere.
    }
    return null;
  }

  // ----- highlights -----

  setHighlights(list: Highlight[]) {
    this.highlights = list.filter((h) => h.kind === 'pdf');
    for (const s of this.slots.values()) {
      if (s.textLayer || s.el.querySelector('.ov-pdf-hl-layer')) this.paintPage(s);
    }
  }

  private paintPage(slot: Slot) {
    paintHighlights(slot.el, slot.textLayer, this.highlights.filter((h) => h.chapter === slot.page));
  }

  annotationHost(): AnnotationHost {
    const self = this;
    return {
      kind: 'pdf',
      get canHighlight() {
        return !self.reflow;
      },
      getSelection: () => this.selection(),
      setHighlights: (list) => this.setHighlights(list),
      hitTest: (x, y) => highlightAt(this.inner, x, y),
      rectOf: (id) => highlightRect(this.inner, this.o.viewport, id),
      reveal: (h) => this.reveal(h),
      chapterTitle: (chapter) => this.o.pageLabel(chapter + 1),
      readFrom: (sel) => {
        this.ttsPage = sel.chapter;
      },
      onRender: (cb) => {
        this.renderCallbacks.add(cb);
        return () => this.renderCallbacks.delete(cb);
      },
    };
  }

  private selection(): SelectionRecord | null {
    return selectionIn(this.inner, this.o.locale);
  }

  private async reveal(h: Highlight) {
    await this.goTo(formatPdfPosition(h.chapter, 0));
    for (let i = 0; i < 40 && !this.destroyed; i++) {
      const els = this.inner.querySelectorAll<HTMLElement>(`.ov-pdf-hl[data-id="${h.id}"]`);
      if (els.length > 0) {
        const v = this.o.viewport;
        const vr = v.getBoundingClientRect();
        const r = els[0].getBoundingClientRect();
        if (r.top < vr.top + 40 || r.bottom > vr.bottom - 40) {
          this.suppressScroll = null;
          v.scrollTop += r.top - vr.top - v.clientHeight / 3;
        }
        for (const el of els) {
          el.classList.remove('is-flash');
          void el.offsetWidth;
          el.classList.add('is-flash');
        }
        return;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // ----- reflowed view -----

  private buildReflow() {
    const box = document.createElement('div');
    box.className = 'ov-pdf-reflow';
    this.inner.append(box);
    this.reflowObserver = new IntersectionObserver(this.onReflowIntersect, { root: this.o.viewport, rootMargin: '150% 0px' });
    for (let i = 0; i < this.count; i++) {
      const sec = document.createElement('section');
      sec.className = 'ov-reflow-page';
      sec.dataset.page = String(i);
      const mark = document.createElement('div');
      mark.className = 'ov-reflow-mark';
      mark.textContent = this.o.pageLabel(i + 1);
      const body = document.createElement('div');
      body.className = 'ov-reflow-body';
      sec.append(mark, body);
      box.append(sec);
      this.reflowObserver.observe(sec);
    }
  }

  private onReflowIntersect = (entries: IntersectionObserverEntry[]) => {
    for (const e of entries) {
      if (e.isIntersecting) void this.fillReflow(e.target as HTMLElement);
    }
  };

  /** Fills a page's section once; every caller waits for the same fill. */
  private fillReflow(sec: HTMLElement): Promise<void> {
    let job = this.fills.get(sec);
    if (!job) {
      job = this.doFill(sec);
      this.fills.set(sec, job);
    }
    return job;
  }

  private async doFill(sec: HTMLElement) {
    const text = await this.pageText(Number(sec.dataset.page));
    if (!this.reflow || !sec.isConnected) return;
    const v = this.o.viewport;
    const before = sec.offsetHeight;
    // A section wholly above the visible text pushes it down as it grows; the scroll follows.
    const above = sec.offsetTop + before <= v.scrollTop;
    const body = sec.querySelector('.ov-reflow-body')!;
    const paras = reflowParagraphs(text);
    if (paras.length === 0) {
      const p = document.createElement('p');
      p.className = 'ov-reflow-empty';
      p.textContent = this.o.noText;
      body.append(p);
    } else {
      for (const t of paras) {
        const p = document.createElement('p');
        p.textContent = t;
        body.append(p);
      }
    }
    sec.dataset.filled = '1';
    const grew = sec.offsetHeight - before;
    if (above && grew !== 0) this.scrollTo(v.scrollTop + grew);
    for (const cb of this.renderCallbacks) cb();
  }

  private reflowSections(): HTMLElement[] {
    return [...this.inner.querySelectorAll<HTMLElement>('.ov-reflow-page')];
  }

  // ----- position -----

  private pageAtOffset(y: number): number {
    let lo = 0;
    let hi = this.tops.length - 1;
    if (hi < 0) return 0;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.tops[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  private ratio(): number {
    const v = this.o.viewport;
    if (this.reflow) return 0;
    if (this.paged) {
      const scrollable = v.scrollHeight - v.clientHeight;
      return scrollable > 0 ? Math.min(1, Math.max(0, v.scrollTop / scrollable)) : 0;
    }
    const top = this.tops[this.page] ?? HALF_GAP;
    const h = this.cssSize(this.page).height;
    return Math.min(1, Math.max(0, (v.scrollTop - (top - HALF_GAP)) / Math.max(1, h + PAGE_GAP)));
  }

  location(): ReaderLocation {
    const shown = this.shownPages();
    const paged = this.paged && !this.reflow;
    const ratio = this.ratio();
    const last = shown.length === 2 && paged ? shown[1] : this.page;
    const pageText = shown.length === 2 && paged ? `${shown[0] + 1}–${shown[1] + 1}` : String(this.page + 1);
    return {
      position: formatPdfPosition(this.page, ratio),
      progress: pdfProgress({ page: this.page, lastShown: last, ratio: paged ? 0 : ratio, count: this.count, paged }),
      order: this.page,
      label: this.o.pageLabel(this.page + 1),
      pageText: `${pageText} / ${this.count}`,
    };
  }

  /** Runs a change that moves the page elements and comes back to the same page and ratio. */
  private keepPosition(change: () => void, quiet = false) {
    const page = this.page;
    const ratio = this.ratio();
    change();
    if (this.paged) {
      const v = this.o.viewport;
      this.scrollTo(ratio * Math.max(0, v.scrollHeight - v.clientHeight));
    } else if (!this.reflow) {
      this.scrollTo(this.tops[page] - HALF_GAP + ratio * (this.cssSize(page).height + PAGE_GAP));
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
    if (!this.doc || this.count === 0) return;
    const pos = parsePdfPosition(target) ?? { page: 0, ratio: 0 };
    const page = Math.min(this.count - 1, Math.max(0, pos.page));
    const v = this.o.viewport;
    if (this.reflow) {
      this.page = page;
      const sec = this.reflowSections()[page];
      if (sec) {
        await this.fillReflow(sec);
        this.scrollTo(sec.offsetTop - 24);
      }
    } else if (this.paged) {
      const before = this.shownPages().join(',');
      this.page = page;
      const shown = this.shownPages();
      this.page = shown[0] ?? page;
      if (shown.join(',') !== before || this.slots.size === 0 || ![...this.slots.keys()].every((k) => shown.includes(k))) {
        this.rebuild();
      }
      await Promise.resolve();
      const scrollable = v.scrollHeight - v.clientHeight;
      this.scrollTo(scrollable > 0 ? pos.ratio * scrollable : 0);
    } else {
      this.page = page;
      this.scrollTo(this.tops[page] - HALF_GAP + pos.ratio * (this.cssSize(page).height + PAGE_GAP));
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
      if (this.reflow) {
        const line = v.scrollTop + 0.3 * v.clientHeight;
        const secs = this.reflowSections();
        let p = 0;
        let lo = 0;
        let hi = secs.length - 1;
        while (lo <= hi) {
          const mid = (lo + hi) >> 1;
          if (secs[mid].offsetTop <= line) {
            p = mid;
            lo = mid + 1;
          } else hi = mid - 1;
        }
        this.page = p;
      } else if (!this.paged) {
        this.page = this.pageAtOffset(v.scrollTop + 0.35 * v.clientHeight);
      }
      this.o.onReport();
    });
  };

  // ----- navigation -----

  private async step(dir: 1 | -1) {
    const shown = this.shownPages();
    if (shown.length === 0) return;
    const to = dir > 0 ? shown[shown.length - 1] + 1 : shown[0] - 1;
    if (to < 0 || to >= this.count) return;
    await this.goTo(formatPdfPosition(to, dir > 0 ? 0 : 1));
  }

  next() {
    const v = this.o.viewport;
    if (this.paged && !this.reflow) {
      const remaining = v.scrollHeight - v.clientHeight - v.scrollTop;
      if (v.scrollHeight > v.clientHeight && remaining > 4) v.scrollTop += 0.9 * v.clientHeight;
      else void this.step(1);
      return;
    }
    v.scrollTop += 0.9 * v.clientHeight;
  }

  prev() {
    const v = this.o.viewport;
    if (this.paged && !this.reflow) {
      if (v.scrollHeight > v.clientHeight && v.scrollTop > 4) v.scrollTop -= 0.9 * v.clientHeight;
      else void this.step(-1);
      return;
    }
    v.scrollTop -= 0.9 * v.clientHeight;
  }

  /** The next or previous page (spread in the paged layout), at its top. */
  turn(dir: 1 | -1) {
    if (this.paged && !this.reflow) return void this.step(dir);
    const to = this.page + dir;
    if (to < 0 || to >= this.count) return;
    void this.goTo(formatPdfPosition(to, 0));
  }

  first() {
    void this.goTo(formatPdfPosition(0, 0));
  }

  last() {
    void this.goTo(formatPdfPosition(Math.max(0, this.count - 1), 0));
  }

  seek(f: number) {
    if (this.count === 0) return;
    const x = Math.min(1, Math.max(0, f)) * (this.count - 1);
    const page = Math.floor(x);
    void this.goTo(formatPdfPosition(page, x - page));
  }

  onKey(e: KeyboardEvent): boolean {
    const zoom = e.ctrlKey ? zoomKey(e.key) : null;
    if (zoom) return this.setZoom(zoomAfter(this.zoom, zoom)), true;
    const v = this.o.viewport;
    return pageKey(e, {
      next: () => this.next(),
      prev: () => this.prev(),
      first: () => this.first(),
      last: () => this.last(),
      turn: (dir) => this.turn(dir),
      line: (dir) => void (v.scrollTop += 64 * dir),
    });
  }

  private onWheel = (e: WheelEvent) => {
    if (e.ctrlKey) {
      e.preventDefault();
      this.setZoom(e.deltaY < 0 ? this.zoom * 1.1 : this.zoom / 1.1);
      return;
    }
    if (!this.paged || this.reflow || e.deltaY === 0) return;
    const v = this.o.viewport;
    const atBottom = v.scrollTop + v.clientHeight >= v.scrollHeight - 2;
    const atTop = v.scrollTop <= 2;
    const now = performance.now();
    if ((e.deltaY > 0 && atBottom) || (e.deltaY < 0 && atTop)) {
      e.preventDefault();
      if (now - this.lastWheelTurn < 250) return;
      this.lastWheelTurn = now;
      void this.step(e.deltaY > 0 ? 1 : -1);
    }
  };

  private onClick = (e: MouseEvent) => {
    if ((e.target as Element).closest?.('a')) return;
    const sel = window.getSelection();
    if (sel && !sel.isCollapsed && sel.toString().trim()) return;
    if (this.paged && !this.reflow) {
      const r = this.o.viewport.getBoundingClientRect();
      const x = (e.clientX - r.left) / Math.max(1, r.width);
      if (x < 0.25) return void this.step(-1);
      if (x > 0.75) return void this.step(1);
    }
    this.o.onToggleBars();
  };

  // ----- text, search, contents, read-aloud -----

  private cacheText(i: number, text: string) {
    if (this.texts.size >= MAX_TEXT_CACHE) this.texts.clear();
    this.texts.set(i, text);
  }

  async pageText(i: number): Promise<string> {
    const hit = this.texts.get(i);
    if (hit !== undefined) return hit;
    let text = '';
    try {
      const page = await this.doc!.getPage(i + 1);
      text = joinItems((await page.getTextContent()).items);
    } catch {
      // Unreadable text counts as none.
    }
    this.cacheText(i, text);
    return text;
  }

  async search(query: string, partial: (hits: PdfSearchHit[]) => void, signal: AbortSignal): Promise<PdfSearchHit[]> {
    const q = query.toLocaleLowerCase(this.o.locale);
    const hits: PdfSearchHit[] = [];
    if (!q) return hits;
    for (let i = 0; i < this.count && !signal.aborted; i++) {
      const text = await this.pageText(i);
      if (signal.aborted) break;
      const lower = text.toLocaleLowerCase(this.o.locale);
      const found = findAll(lower, q, HITS_PER_PAGE);
      found.forEach((at, n) => {
        const from = Math.max(0, at - 30);
        const snippet = `${from > 0 ? '…' : ''}${snippetOf(text.slice(from, at + q.length + 60).replace(/\s+/g, ' '))}`;
        hits.push({ key: `${i}:${n}`, chapter: i, occurrence: n, label: this.o.pageLabel(i + 1), snippet, query });
      });
      if ((i + 1) % 8 === 0) partial([...hits]);
      if (hits.length >= MAX_HITS) break;
    }
    return hits;
  }

  async outline(): Promise<ContentsItem[]> {
    const doc = this.doc;
    if (!doc) return [];
    type Item = { title: string; dest: unknown; items?: unknown[] };
    let items: Item[] = [];
    try {
      items = ((await doc.getOutline()) ?? []) as unknown as Item[];
    } catch {
      return [];
    }
    const out: ContentsItem[] = [];
    const walk = async (list: Item[], level: number) => {
      for (const item of list ?? []) {
        const page = await this.destPage(item.dest);
        if (page !== null) {
          out.push({ title: item.title?.trim() || this.o.pageLabel(page + 1), level, target: formatPdfPosition(page, 0), order: page });
        }
        if (out.length < MAX_OUTLINE && item.items?.length) await walk(item.items as Item[], level + 1);
      }
    };
    await walk(items, 0);
    return out;
  }

  private async sentences(i: number): Promise<Sentence[]> {
    const text = speakableText(await this.pageText(i));
    return splitSentences(text, this.o.locale)
      .map((s) => ({ chapter: i, start: s.start, end: s.end, text: text.slice(s.start, s.end).trim() }))
      .filter((s) => /[\p{L}\p{N}]/u.test(s.text));
  }

  ttsProvider() {
    let reading = this.page;
    const begin = (consume: boolean) => {
      const from = this.ttsPage ?? this.page;
      if (consume) {
        this.ttsPage = null;
        reading = from;
      }
      return this.sentences(from);
    };
    return {
      begin: () => begin(true),
      peek: () => begin(false),
      advance: async (): Promise<Sentence[]> => {
        if (reading + 1 >= this.count) return [];
        reading += 1;
        await this.goTo(formatPdfPosition(reading, 0));
        return this.sentences(reading);
      },
      show: (s: Sentence) => {
        const shown = this.reflow || !this.paged ? [this.page] : this.shownPages();
        if (!shown.includes(s.chapter)) void this.goTo(formatPdfPosition(s.chapter, 0));
      },
      progress: () => {},
      clear: () => {},
    };
  }

  bookmarkLabel(): string {
    const text = this.texts.get(this.page);
    const label = this.o.pageLabel(this.page + 1);
    const snip = text ? snippetOf(text) : '';
    return snip ? `${label} · ${snip}` : label;
  }
}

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
