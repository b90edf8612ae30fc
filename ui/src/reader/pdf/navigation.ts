// Moving through a PDF: page and screen steps, the first and last page, seeking, the keys, the
// wheel (zoom, and turning at a paged view's edge) and the click zones of the paged layout.
import { pageKey, zoomAfter, zoomKey } from '../keys';
import { formatPdfPosition } from './layout';
import type { Placement } from './placement';

export interface NavigationContext {
  viewport: HTMLElement;
  goTo: (target: string) => Promise<void>;
  setZoom: (z: number) => void;
  onToggleBars: () => void;
  /** A turn past the last page. */
  onEnd?: () => void;
}

export class PdfNavigation {
  private lastWheelTurn = 0;

  constructor(private readonly place: Placement, private readonly c: NavigationContext) {}

  private get pagedView() {
    return this.place.paged && !this.place.reflow;
  }

  private async step(dir: 1 | -1) {
    const shown = this.place.shownPages();
    if (shown.length === 0) return;
    const to = dir > 0 ? shown[shown.length - 1] + 1 : shown[0] - 1;
    if (to >= this.place.count) return this.c.onEnd?.();
    if (to < 0) return;
    await this.c.goTo(formatPdfPosition(to, dir > 0 ? 0 : 1));
  }

  next() {
    const v = this.c.viewport;
    if (this.pagedView) {
      const remaining = v.scrollHeight - v.clientHeight - v.scrollTop;
      if (v.scrollHeight > v.clientHeight && remaining > 4) v.scrollTop += 0.9 * v.clientHeight;
      else void this.step(1);
      return;
    }
    if (this.place.count > 0 && v.scrollTop + v.clientHeight >= v.scrollHeight - 2) return this.c.onEnd?.();
    v.scrollTop += 0.9 * v.clientHeight;
  }

  prev() {
    const v = this.c.viewport;
    if (this.pagedView) {
      if (v.scrollHeight > v.clientHeight && v.scrollTop > 4) v.scrollTop -= 0.9 * v.clientHeight;
      else void this.step(-1);
      return;
    }
    v.scrollTop -= 0.9 * v.clientHeight;
  }

  /** The next or previous page (spread in the paged layout), at its top. */
  turn(dir: 1 | -1) {
    if (this.pagedView) return void this.step(dir);
    const to = this.place.page + dir;
    if (to >= this.place.count) return this.next();
    if (to < 0) return;
    void this.c.goTo(formatPdfPosition(to, 0));
  }

  first() {
    void this.c.goTo(formatPdfPosition(0, 0));
  }

  last() {
    void this.c.goTo(formatPdfPosition(Math.max(0, this.place.count - 1), 0));
  }

  seek(f: number) {
    const count = this.place.count;
    if (count === 0) return;
    const x = Math.min(1, Math.max(0, f)) * (count - 1);
    const page = Math.floor(x);
    void this.c.goTo(formatPdfPosition(page, x - page));
  }

  onKey(e: KeyboardEvent): boolean {
    const zoom = e.ctrlKey ? zoomKey(e.key) : null;
    if (zoom) return this.c.setZoom(zoomAfter(this.place.zoom, zoom)), true;
    const v = this.c.viewport;
    return pageKey(e, {
      next: () => this.next(),
      prev: () => this.prev(),
      first: () => this.first(),
      last: () => this.last(),
      turn: (dir) => this.turn(dir),
      line: (dir) => void (v.scrollTop += 64 * dir),
    });
  }

  onWheel = (e: WheelEvent) => {
    if (e.ctrlKey) {
      e.preventDefault();
      const zoom = this.place.zoom;
      this.c.setZoom(e.deltaY < 0 ? zoom * 1.1 : zoom / 1.1);
      return;
    }
    if (!this.pagedView || e.deltaY === 0) return;
    const v = this.c.viewport;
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

  onClick = (e: MouseEvent) => {
    if ((e.target as Element).closest?.('a')) return;
    const sel = window.getSelection();
    if (sel && !sel.isCollapsed && sel.toString().trim()) return;
    if (this.pagedView) {
      const r = this.c.viewport.getBoundingClientRect();
      const x = (e.clientX - r.left) / Math.max(1, r.width);
      if (x < 0.25) return void this.step(-1);
      if (x > 0.75) return void this.step(1);
    }
    this.c.onToggleBars();
  };
}
