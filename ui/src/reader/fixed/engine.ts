// The fixed-layout engine: every chapter is one page drawn at its own size and scaled as a whole
// to the window, alone or beside its partner page. The book's styles are confined to each page
// body; the page markup goes through the same sanitiser as reflowable chapters.
import { readerApi } from '../api';
import { pageKey, zoomAfter, zoomKey } from '../keys';
import { styleUrlResolver } from '../paths';
import { SideTaps } from '../taps';
import type { ChapterAnswer } from '../text/chapters';
import { filterInlineStyle } from '../text/css';
import type { ReaderLocation } from '../text/engine';
import { setTextHighlight } from '../text/highlights';
import { clearMarks, markSentence, markSpoken } from '../readaloud/marks';
import { chapterSentences } from '../readaloud/sentences';
import type { ReadAloudProvider, Sentence } from '../../speech/types';
import { prefixClasses, prepareChapter, type ChapterHead } from '../text/sanitize';
import { takeStyles } from '../text/styles';
import { findInText, TextIndex } from '../text/textindex';
import {
  buildSpreads, clampZoom, DEFAULT_PAGE, fitScale, PageCache, pageOfFraction, pageOfPosition, scrollKeepingPoint,
  spreadOfPage, spreadProgress, twoPages, type Size,
} from './spreads';

export interface FixedLayoutOptions {
  viewport: HTMLElement;
  stage: HTMLElement;
  bookId: string;
  pageCount: number;
  pageSides: readonly string[];
  rtl: boolean;
  bookSpread: string;
  userSpread: string;
  titles: string[];
  locale: string;
  /** Whether read-aloud reads ruby annotations instead of their base text. */
  rubyTts?: () => boolean;
  onReport: () => void;
  onToggleBars: () => void;
  /** A turn past the last spread. */
  onEnd?: () => void;
  onExternalLink?: (url: string) => void;
  texts: { chapterError: string; pageText: (page: number, total: number) => string };
  getChapter?: (index: number) => Promise<ChapterAnswer>;
  /** Natural size of a picture address (null when it fails); replaceable in tests. */
  pictureSize?: (url: string) => Promise<Size | null>;
}

interface LoadedPage {
  page: number;
  base: string | null;
  head: ChapterHead;
  template: DocumentFragment;
  size: Size;
}

interface Shown {
  page: number;
  box: HTMLElement;
  body: HTMLElement;
  idx: TextIndex;
  size: Size;
}

const WHEEL_MIN = 8;
const WHEEL_GAP_MS = 220;

function naturalSize(url: string): Promise<Size | null> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth > 0 && img.naturalHeight > 0 ? { width: img.naturalWidth, height: img.naturalHeight } : null);
    img.onerror = () => resolve(null);
    img.src = url;
  });
}

/** The address of the first picture a page names ("img" source or SVG "image" reference). */
function firstPicture(root: DocumentFragment): string | null {
  const el = root.querySelector('img, image');
  if (!el) return null;
  const src = el.localName === 'img'
    ? el.getAttribute('src')
    : el.getAttributeNS('http://www.w3.org/1999/xlink', 'href') ?? el.getAttribute('href') ?? el.getAttribute('xlink:href');
  return src && src.trim() ? src : null;
}

export class FixedLayoutEngine {
  spreads: number[][] = [[0]];
  spread = 0;
  zoom = 1;
  /** The spread last asked for: quick turns count from it while its pages still load. */
  private want = 0;
  private two = false;
  private token = 0;
  private cache = new PageCache<Promise<LoadedPage>>();
  private bases = new Map<string, number>();
  private shown: Shown[] = [];
  private scale = 1;
  private style: HTMLStyleElement;
  private loadedCss = new Set<string>();
  private observer: ResizeObserver | null = null;
  private cleanups: (() => void)[] = [];
  private lastTurn = -Infinity;
  private userSpread: string;
  private searchRange: Range | null = null;
  private drag: { x: number; y: number; left: number; top: number; moved: boolean } | null = null;
  private suppressClick = false;
  private taps = new SideTaps();
  destroyed = false;

  constructor(private o: FixedLayoutOptions) {
    this.userSpread = o.userSpread;
    this.style = document.createElement('style');
    this.style.dataset.orvelFxl = o.bookId;
    document.head.appendChild(this.style);
    this.rebuild();
    this.listen();
  }

  get count() {
    return Math.max(1, this.o.pageCount);
  }

  /** The viewport's outer size: scroll bars that come with zooming do not change the scale. */
  private viewportSize(): Size {
    const r = this.o.viewport.getBoundingClientRect();
    return { width: r.width, height: r.height };
  }

  /** Recomputes the spreads for the window and the settings; answers whether one-or-two changed. */
  private rebuild(): boolean {
    const v = this.viewportSize();
    const two = twoPages(v.width, v.height, this.o.bookSpread, this.userSpread);
    const changed = two !== this.two;
    this.two = two;
    this.spreads = buildSpreads(this.count, this.o.pageSides, this.o.rtl, two);
    return changed;
  }

  private relayout() {
    if (this.destroyed) return;
    const first = this.spreads[this.want]?.[0] ?? 0;
    if (this.rebuild()) void this.show(spreadOfPage(this.spreads, first));
    else {
      this.spread = spreadOfPage(this.spreads, first);
      this.want = this.spread;
      this.fit();
    }
  }

  setUserSpread(value: string) {
    if (value === this.userSpread) return;
    this.userSpread = value;
    this.relayout();
  }

  // ----- pages -----

  load(page: number): Promise<LoadedPage> {
    let p = this.cache.get(page);
    if (p) return p;
    const get = this.o.getChapter ?? ((i: number) => readerApi.getChapter(this.o.bookId, i) as Promise<ChapterAnswer>);
    p = get(page).then(async (answer) => {
      const { fragment, head } = prepareChapter(answer.html, answer.base, this.o.bookId, 'fixed');
      if (answer.base) this.bases.set(answer.base, page);
      let size = head.viewport;
      if (!size) {
        const pic = firstPicture(fragment);
        if (pic) size = await (this.o.pictureSize ?? naturalSize)(pic);
      }
      return { page, base: answer.base, head, template: fragment, size: size ?? DEFAULT_PAGE };
    });
    // A failed page is not kept, so turning to it again retries.
    p.catch(() => this.cache.get(page) === p && this.cache.delete(page));
    this.cache.set(page, p);
    return p;
  }

  private ensureCss(p: LoadedPage) {
    const scope = { mode: 'fixed' as const, base: p.base, inlineKey: p.page, scope: '.fxl-body', inlineScope: `.fxl-body[data-fxl="${p.page}"]` };
    return takeStyles(this.o.bookId, p.head, this.loadedCss, scope, (parts) => {
      if (parts.length > 0 && !this.destroyed) this.style.textContent += `${parts.join('\n')}\n`;
    });
  }

  // ----- showing -----

  async show(index: number, shown?: () => void): Promise<void> {
    const i = Math.max(0, Math.min(this.spreads.length - 1, Math.floor(index) || 0));
    const token = ++this.token;
    this.want = i;
    let pages: LoadedPage[];
    try {
      pages = await Promise.all(this.spreads[i].map((n) => this.load(n)));
      await Promise.all(pages.map((p) => this.ensureCss(p)));
    } catch {
      if (token === this.token && !this.destroyed) this.showError(i);
      return;
    }
    if (token !== this.token || this.destroyed) return;
    this.clearSearch();
    this.spread = i;
    const row = document.createElement('div');
    row.className = ['fxl-spread', this.o.rtl ? 'is-rtl' : '', pages.length === 1 ? 'is-single' : ''].filter(Boolean).join(' ');
    this.shown = pages.map((p) => {
      const box = document.createElement('div');
      box.className = 'fxl-page';
      box.dataset.page = String(p.page);
      const body = document.createElement('div');
      body.className = `fxl-body ${prefixClasses(`${p.head.rootClass} ${p.head.bodyClass}`)}`.trim();
      body.dataset.fxl = String(p.page);
      const own = filterInlineStyle(p.head.bodyStyle, 'fixed', styleUrlResolver(this.o.bookId, p.base));
      if (own) body.setAttribute('style', own);
      body.style.width = `${p.size.width}px`;
      body.style.height = `${p.size.height}px`;
      body.appendChild(p.template.cloneNode(true));
      box.appendChild(body);
      row.appendChild(box);
      return { page: p.page, box, body, idx: new TextIndex(body), size: p.size };
    });
    this.o.stage.replaceChildren(row);
    this.fit();
    this.o.viewport.scrollLeft = 0;
    this.o.viewport.scrollTop = 0;
    for (const j of [i - 1, i + 1]) {
      for (const n of this.spreads[j] ?? []) this.load(n).catch(() => {});
    }
    this.o.onReport();
    shown?.();
  }

  private showError(i: number) {
    this.spread = i;
    this.shown = [];
    const el = document.createElement('div');
    el.className = 'ov-error';
    el.textContent = this.o.texts.chapterError;
    this.o.stage.replaceChildren(el);
    this.o.onReport();
  }

  fit() {
    const v = this.o.viewport;
    v.classList.toggle('is-zoomed', this.zoom > 1.001);
    if (this.shown.length === 0) return;
    this.scale = fitScale(this.viewportSize(), this.shown.map((s) => s.size), this.zoom);
    for (const s of this.shown) {
      s.box.style.width = `${s.size.width * this.scale}px`;
      s.box.style.height = `${s.size.height * this.scale}px`;
      s.body.style.transform = `scale(${this.scale})`;
    }
  }

  /** Sets the zoom (1..4); with a point on screen, that point of the page stays where it is. */
  setZoom(z: number, at?: { x: number; y: number }) {
    const zoom = clampZoom(z);
    if (Math.abs(zoom - this.zoom) < 1e-9) return;
    const ref = this.shown[0]?.box;
    const before = ref?.getBoundingClientRect();
    const oldScale = this.scale;
    this.zoom = zoom;
    this.fit();
    if (!ref || !before) return;
    const v = this.o.viewport;
    const vr = v.getBoundingClientRect();
    const point = at ?? { x: vr.left + vr.width / 2, y: vr.top + vr.height / 2 };
    const after = ref.getBoundingClientRect();
    const left = scrollKeepingPoint({ cursor: point.x, origin: before.left, oldScale, newOrigin: after.left, newScale: this.scale, scroll: v.scrollLeft });
    const top = scrollKeepingPoint({ cursor: point.y, origin: before.top, oldScale, newOrigin: after.top, newScale: this.scale, scroll: v.scrollTop });
    v.scrollLeft = left;
    v.scrollTop = top;
  }

  next() {
    if (this.want < this.spreads.length - 1) void this.show(this.want + 1);
    else if (this.shown.length === 0) void this.show(this.want);
    else this.o.onEnd?.();
  }

  prev() {
    if (this.want > 0) void this.show(this.want - 1);
    else if (this.shown.length === 0) void this.show(this.want);
  }

  goToPage(page: number, shown?: () => void) {
    const p = Math.max(0, Math.min(this.count - 1, Math.floor(page) || 0));
    return this.show(spreadOfPage(this.spreads, p), shown);
  }

  seek(f: number) {
    return this.goToPage(pageOfFraction(f, this.count));
  }

  first() {
    return this.goToPage(0);
  }

  last() {
    return this.goToPage(this.count - 1);
  }

  /** Goes to the page of a position; other positions (a PDF's, a comic's) are passed over. */
  goToPosition(position: string) {
    if (/^[cao]:/.test(position)) return this.goToPage(pageOfPosition(position, this.count));
  }

  // ----- location -----

  location(): ReaderLocation {
    const spread = this.spreads[this.spread] ?? [0];
    const first = spread[0];
    return {
      position: `c:${first}:0`,
      progress: spreadProgress(spread, this.count),
      order: first,
      label: this.o.titles[first] ?? '',
      pageText: this.o.texts.pageText(first + 1, this.count),
    };
  }

  bookmarkLabel(): string {
    return this.o.titles[this.spreads[this.spread]?.[0] ?? 0] ?? '';
  }

  // ----- search -----

  highlightHit(page: number, query: string, occurrence: number) {
    const s = this.shown.find((x) => x.page === page);
    if (!s) return;
    const hit = findInText(s.idx.text(), query, occurrence, this.o.locale);
    const range = hit ? s.idx.range(hit.start, hit.end) : null;
    this.searchRange = range;
    setTextHighlight('search', range ? [range] : []);
  }

  openHit(page: number, query: string, occurrence: number) {
    return this.goToPage(page, () => this.highlightHit(page, query, occurrence));
  }

  clearSearch() {
    this.searchRange = null;
    setTextHighlight('search', []);
  }

  // ----- input -----

  onKey(e: KeyboardEvent): boolean {
    if (e.ctrlKey && !e.altKey && !e.metaKey) {
      const zoom = zoomKey(e.key);
      if (zoom) this.setZoom(zoomAfter(this.zoom, zoom));
      return zoom !== null;
    }
    return pageKey(e, { next: () => this.next(), prev: () => this.prev(), first: () => void this.first(), last: () => void this.last() }, this.o.rtl);
  }

  private onWheel(e: WheelEvent) {
    if (e.ctrlKey) {
      e.preventDefault();
      this.setZoom(e.deltaY < 0 ? this.zoom * 1.12 : this.zoom / 1.12, { x: e.clientX, y: e.clientY });
      return;
    }
    if (this.zoom > 1.001) return;
    e.preventDefault();
    const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 400 : 1;
    const sum = (e.deltaX + e.deltaY) * unit;
    const now = performance.now();
    if (Math.abs(e.deltaX * unit) + Math.abs(e.deltaY * unit) < WHEEL_MIN || now - this.lastTurn < WHEEL_GAP_MS) return;
    this.lastTurn = now;
    if (sum > 0) this.next();
    else if (sum < 0) this.prev();
  }

  private onClick(e: MouseEvent) {
    if (this.suppressClick) {
      this.suppressClick = false;
      return;
    }
    const target = e.target as Element | null;
    const link = target?.closest?.('[data-ov-href], [data-ov-external], a');
    if (link) {
      e.preventDefault();
      const ext = link.getAttribute('data-ov-external');
      if (ext) this.o.onExternalLink?.(ext);
      const href = link.getAttribute('data-ov-href');
      const page = href ? this.bases.get(href.split('#')[0]) : undefined;
      if (page !== undefined) void this.goToPage(page);
      return;
    }
    const sel = window.getSelection();
    if (sel && !sel.isCollapsed && sel.toString().trim() !== '') return;
    const r = this.o.viewport.getBoundingClientRect();
    const x = (e.clientX - r.left) / Math.max(1, r.width);
    if (x < 0.3) return this.taps.tap(e, () => (this.o.rtl ? this.next() : this.prev()));
    if (x > 0.7) return this.taps.tap(e, () => (this.o.rtl ? this.prev() : this.next()));
    this.o.onToggleBars();
  }

  /** Dragging a zoomed page pans it. */
  private onPointerDown(e: PointerEvent) {
    if (this.zoom <= 1.001 || e.button !== 0 || e.pointerType === 'touch') return;
    const v = this.o.viewport;
    this.drag = { x: e.clientX, y: e.clientY, left: v.scrollLeft, top: v.scrollTop, moved: false };
  }

  private onPointerMove(e: PointerEvent) {
    const d = this.drag;
    if (!d) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (!d.moved && Math.abs(dx) + Math.abs(dy) < 5) return;
    if (!d.moved) this.o.viewport.classList.add('is-panning');
    d.moved = true;
    this.o.viewport.scrollLeft = d.left - dx;
    this.o.viewport.scrollTop = d.top - dy;
  }

  private onPointerUp() {
    if (this.drag?.moved) this.suppressClick = true;
    this.drag = null;
    this.o.viewport.classList.remove('is-panning');
  }

  private listen() {
    const v = this.o.viewport;
    const on = <K extends keyof HTMLElementEventMap>(el: HTMLElement | Window, type: K, fn: (e: HTMLElementEventMap[K]) => void, opts?: AddEventListenerOptions) => {
      el.addEventListener(type, fn as EventListener, opts);
      this.cleanups.push(() => el.removeEventListener(type, fn as EventListener, opts));
    };
    on(v, 'wheel', (e) => this.onWheel(e), { passive: false });
    on(v, 'click', (e) => this.onClick(e));
    on(v, 'pointerdown', (e) => this.onPointerDown(e));
    on(window, 'pointermove', (e) => this.onPointerMove(e));
    on(window, 'pointerup', () => this.onPointerUp());
    on(v, 'dragstart', (e) => e.preventDefault());
    if (typeof ResizeObserver !== 'undefined') {
      let last = '';
      this.observer = new ResizeObserver(() => {
        const { width, height } = this.viewportSize();
        const key = `${width}x${height}`;
        if (key === last) return;
        last = key;
        this.relayout();
      });
      this.observer.observe(v);
    }
  }

  destroy() {
    this.destroyed = true;
    this.token++;
    this.taps.cancel();
    for (const c of this.cleanups) c();
    this.observer?.disconnect();
    this.style.remove();
    setTextHighlight('search', []);
    clearMarks();
  }

  // ----- read-aloud -----

  /** The sentences of the shown spread's pages; read in Korean whatever the book says. */
  private spreadSentences(): Sentence[] {
    const rubyTts = this.o.rubyTts?.() ?? false;
    return this.shown.flatMap((s) => chapterSentences(s.idx, s.body, { locale: 'ko', rubyTts }));
  }

  ttsProvider(): ReadAloudProvider {
    return {
      begin: async () => this.spreadSentences(),
      advance: async () => {
        if (this.spread >= this.spreads.length - 1) return null;
        await this.show(this.spread + 1);
        return this.destroyed ? null : this.spreadSentences();
      },
      show: (s) => void markSentence(s.range),
      progress: (s, fraction) => markSpoken(s.range, fraction),
      clear: clearMarks,
    };
  }
}
