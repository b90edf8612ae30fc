// The PDF pages' elements and their canvases: one element per page of the column (or per shown
// page), drawn only while near the view, at most MAX_CANVASES kept, farthest from the page first
// thrown away. The column draws one page at a time, the one nearest the middle of the view first:
// PDF.js gives each render a slice of every frame, so pages drawn side by side would share the
// frame between them and the scrolling with them. While the column scrolls on, the text and link
// layers of the pages drawn wait until it rests.
import { canvasRatio, MAX_CANVASES, NEAR_MARGIN, nextToDraw } from './layout';
import type { PdfDocument } from './load';
import type { Placement } from './placement';

export type PdfPage = Awaited<ReturnType<PdfDocument['getPage']>>;
export type PageViewport = ReturnType<PdfPage['getViewport']>;
type RenderTask = ReturnType<PdfPage['render']>;

export interface Slot {
  page: number;
  el: HTMLElement;
  canvas: HTMLCanvasElement | null;
  drawnScale: number;
  task: RenderTask | null;
  drawing: boolean;
  textLayer: HTMLElement | null;
}

export interface RendererHooks {
  /** A column page's true size differs from the one it was placed with. */
  relayout: () => void;
  /** A page's canvas is in place; its layers follow. */
  drawn: (slot: Slot, page: PdfPage, vp: PageViewport) => Promise<void>;
}

/** How long the column has to stay still before it counts as resting. */
const REST_MS = 120;

export class PageRenderer {
  doc: PdfDocument | null = null;
  readonly slots = new Map<number, Slot>();
  /** Drawn pages, oldest first. */
  private drawnOrder: number[] = [];
  private near = new Set<number>();
  private column = false;
  /** The column page being drawn, which the next waits for, and how to stop waiting for it. */
  private busy: { page: number; release: () => void } | null = null;
  private nearQueued = false;
  private lastTop = 0;
  /** The view's size at the last scroll or layout; read after a page is drawn, it would lay the page out again. */
  private viewSize: { width: number; height: number } | null = null;
  private down = true;
  private lastScroll = -Infinity;
  private scrolling = false;
  private restTimer: ReturnType<typeof setTimeout> | undefined;
  /** Drawn pages whose layers wait for the column to rest. */
  private unlayered = new Map<number, () => void>();
  private destroyed = false;

  constructor(
    private readonly place: Placement,
    private readonly viewport: HTMLElement,
    private readonly inner: HTMLElement,
    private readonly hooks: RendererHooks,
  ) {}

  /** Whether the page's element is still the one that was drawn into. */
  isCurrent(slot: Slot) {
    return this.slots.get(slot.page) === slot;
  }

  /** Throws away every page element. */
  clear() {
    this.stopColumn();
    for (const s of this.slots.values()) this.dropSlot(s);
    this.slots.clear();
    this.near.clear();
    this.drawnOrder = [];
  }

  destroy() {
    this.destroyed = true;
    this.stopColumn();
    for (const s of this.slots.values()) this.dropSlot(s);
    this.slots.clear();
  }

  /** One element per page of the column, drawn as it comes near the view. */
  buildColumn() {
    for (let i = 0; i < this.place.count; i++) this.addSlot(i);
    this.column = true;
    this.viewport.addEventListener('scroll', this.onScroll, { passive: true });
  }

  private stopColumn() {
    this.column = false;
    this.viewSize = null;
    this.viewport.removeEventListener('scroll', this.onScroll);
    clearTimeout(this.restTimer);
    this.scrolling = false;
    this.unlayered.clear();
  }

  buildPaged(shown: number[]) {
    for (const i of shown) this.addSlot(i);
  }

  /** Sizes every page element to its fit and draws again what is near. */
  resize() {
    if (this.place.paged) {
      for (const s of this.slots.values()) this.place.sizePage(s.el, s.page);
      for (const s of this.slots.values()) void this.draw(s.page);
      return;
    }
    this.place.placeColumn((i) => this.slots.get(i)!.el, this.inner);
    // After the caller has put the view back on its page, so that the pages drawn are that page's.
    if (this.nearQueued) return;
    this.nearQueued = true;
    queueMicrotask(() => {
      this.nearQueued = false;
      this.updateNear();
    });
  }

  private addSlot(i: number): Slot {
    const el = document.createElement('div');
    el.className = 'ov-pdf-page';
    el.dataset.page = String(i);
    const slot: Slot = { page: i, el, canvas: null, drawnScale: 0, task: null, drawing: false, textLayer: null };
    this.slots.set(i, slot);
    this.inner.append(el);
    return slot;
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

  private onScroll = () => {
    // One scroll is a jump, whose pages get their layers at once; a second close behind is a scroll.
    const now = performance.now();
    if (now - this.lastScroll < REST_MS) this.scrolling = true;
    this.lastScroll = now;
    clearTimeout(this.restTimer);
    this.restTimer = setTimeout(this.onRest, REST_MS);
    this.updateNear();
  };

  /** The column rests: the near pages drawn meanwhile get their layers. */
  private onRest = () => {
    this.scrolling = false;
    for (const [i, lay] of [...this.unlayered]) {
      if (!this.near.has(i)) continue;
      this.unlayered.delete(i);
      lay();
    }
  };

  /** The column pages within a margin of the view; those that left it stop drawing. */
  private updateNear() {
    if (!this.column || this.destroyed) return;
    const v = this.viewport;
    const top = v.scrollTop;
    this.viewSize = this.place.view();
    const h = this.viewSize.height;
    const margin = NEAR_MARGIN * h;
    const next = new Set(this.place.pagesIn(top - margin, top + h + margin));
    for (const i of this.near) if (!next.has(i)) this.slots.get(i)?.task?.cancel();
    this.near = next;
    // A page still waiting for its data is not waited for once it has left.
    if (this.busy && !next.has(this.busy.page)) this.busy.release();
    this.down = top >= this.lastTop;
    this.lastTop = top;
    this.pump();
  }

  /** Starts drawing the near page that most needs it, unless a page is being drawn. */
  private pump() {
    if (this.busy || !this.column || this.destroyed || this.place.reflow) return;
    const waiting: number[] = [];
    for (const i of this.near) {
      const slot = this.slots.get(i);
      if (!slot || slot.drawing || (slot.canvas && Math.abs(slot.drawnScale - this.scaleOf(i)) < 1e-6)) continue;
      waiting.push(i);
    }
    const middle = this.place.pageAtOffset(this.lastTop + (this.viewSize?.height ?? 0) / 2);
    const best = nextToDraw(waiting, middle, this.down);
    if (best === null) return;
    const busy = {
      page: best,
      release: () => {
        if (this.busy !== busy) return;
        this.busy = null;
        this.pump();
      },
    };
    this.busy = busy;
    void this.draw(best, busy.release);
  }

  private scaleOf(i: number) {
    return this.column && this.viewSize ? this.place.scaleOf(i, this.viewSize) : this.place.scaleOf(i);
  }

  /** Draws the page; `placed` is called once, when its canvas is in place or the draw has ended. */
  private async draw(i: number, placed?: () => void) {
    let released = false;
    const release = () => {
      if (released) return;
      released = true;
      placed?.();
    };
    const doc = this.doc;
    const slot = this.slots.get(i);
    if (!doc || !slot || this.place.reflow) return release();
    let scale = this.scaleOf(i);
    if ((slot.canvas && Math.abs(slot.drawnScale - scale) < 1e-6) || slot.drawing) return release();
    slot.drawing = true;
    try {
      const page = await doc.getPage(i + 1);
      if (this.slots.get(i) !== slot || this.destroyed) return;
      const base = page.getViewport({ scale: 1 });
      const stored = this.place.sizes[i];
      if (Math.abs(base.width - stored.width) > 0.5 || Math.abs(base.height - stored.height) > 0.5) {
        this.place.sizes[i] = { width: base.width, height: base.height };
        if (this.place.paged) this.place.sizePage(slot.el, i);
        else this.hooks.relayout();
        scale = this.scaleOf(i);
      }
      if (!this.near.has(i) && !this.place.paged) return;
      const vp = page.getViewport({ scale });
      const canvas = await this.paint(slot, page, vp);
      if (!canvas) return;
      if (slot.canvas) {
        slot.canvas.width = 0;
        slot.canvas.remove();
      }
      slot.canvas = canvas;
      slot.drawnScale = scale;
      slot.el.prepend(canvas);
      this.drawnOrder = [...this.drawnOrder.filter((p) => p !== i), i];
      this.evict();
      release();
      if (this.column && this.scrolling) {
        this.unlayered.set(i, () => {
          if (this.isCurrent(slot) && slot.canvas === canvas) void this.hooks.drawn(slot, page, vp);
        });
      } else await this.hooks.drawn(slot, page, vp);
    } catch {
      // A page that cannot be read stays empty.
    } finally {
      slot.drawing = false;
      release();
    }
  }

  /** Renders the page into a new canvas; none when the render fails, is cancelled or is no longer wanted. */
  private async paint(slot: Slot, page: PdfPage, vp: PageViewport): Promise<HTMLCanvasElement | null> {
    const cssW = Math.floor(vp.width);
    const cssH = Math.floor(vp.height);
    const ratio = canvasRatio(cssW, cssH, window.devicePixelRatio || 1);
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.floor(vp.width * ratio));
    canvas.height = Math.max(1, Math.floor(vp.height * ratio));
    canvas.style.width = `${cssW}px`;
    canvas.style.height = `${cssH}px`;
    // Drawn once, then left alone: a synchronised canvas would be handed to the compositor again
    // on every frame of a scroll (about a millisecond for each page in the view).
    const ctx = canvas.getContext('2d', { alpha: false, desynchronized: true });
    if (!ctx) return null;
    const task = page.render({ canvasContext: ctx, viewport: vp, transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : undefined });
    slot.task = task;
    try {
      await task.promise;
    } catch {
      return null;
    } finally {
      if (slot.task === task) slot.task = null;
    }
    if (this.slots.get(slot.page) !== slot || this.destroyed) {
      canvas.width = 0;
      return null;
    }
    return canvas;
  }

  private evict() {
    if (this.drawnOrder.length <= MAX_CANVASES) return;
    const shown = this.column && this.viewSize
      ? this.place.pagesIn(this.lastTop, this.lastTop + this.viewSize.height)
      : this.place.visiblePages();
    const visible = new Set(shown);
    const page = this.place.page;
    const candidates = this.drawnOrder.filter((p) => !visible.has(p)).sort((a, b) => Math.abs(b - page) - Math.abs(a - page));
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
      this.unlayered.delete(p);
      void this.doc?.getPage(p + 1).then((pg) => pg.cleanup(), () => {});
    }
  }
}
