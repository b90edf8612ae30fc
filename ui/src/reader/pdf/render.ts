// The PDF pages' elements and their canvases: one element per page of the column (or per shown
// page), drawn only while near the view, at most MAX_CANVASES kept, farthest from the page first
// thrown away.
import { canvasRatio, MAX_CANVASES } from './layout';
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

export class PageRenderer {
  doc: PdfDocument | null = null;
  readonly slots = new Map<number, Slot>();
  /** Drawn pages, oldest first. */
  private drawnOrder: number[] = [];
  private near = new Set<number>();
  private observer: IntersectionObserver | null = null;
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
    this.observer?.disconnect();
    for (const s of this.slots.values()) this.dropSlot(s);
    this.slots.clear();
    this.near.clear();
    this.drawnOrder = [];
  }

  destroy() {
    this.destroyed = true;
    this.observer?.disconnect();
    for (const s of this.slots.values()) this.dropSlot(s);
    this.slots.clear();
  }

  /** One element per page of the column, drawn as it comes near the view. */
  buildColumn() {
    this.observer = new IntersectionObserver(this.onIntersect, { root: this.viewport, rootMargin: '120% 0px' });
    for (let i = 0; i < this.place.count; i++) {
      const slot = this.addSlot(i);
      this.observer.observe(slot.el);
    }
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
    for (const i of this.near) void this.draw(i);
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

  private async draw(i: number) {
    const doc = this.doc;
    const slot = this.slots.get(i);
    if (!doc || !slot || this.place.reflow) return;
    let scale = this.place.scaleOf(i);
    if ((slot.canvas && Math.abs(slot.drawnScale - scale) < 1e-6) || slot.drawing) return;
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
        scale = this.place.scaleOf(i);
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
      await this.hooks.drawn(slot, page, vp);
    } catch {
      // A page that cannot be read stays empty.
    } finally {
      slot.drawing = false;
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
    const ctx = canvas.getContext('2d', { alpha: false });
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
    const visible = new Set(this.place.visiblePages());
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
      void this.doc?.getPage(p + 1).then((pg) => pg.cleanup(), () => {});
    }
  }
}
