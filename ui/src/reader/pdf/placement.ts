// Where the PDF pages sit: the current page, the pages shown together, each page's scale and
// size for the fit and zoom, the column's page tops, and the position as a page and a ratio.
import type { ReaderLocation } from '../text/engine';
import { fitScale, formatPdfPosition, PAGE_GAP, pdfProgress, spreadPages, type PdfSettings } from './layout';

export const HALF_GAP = PAGE_GAP / 2;
const LETTER = { width: 612, height: 792 };

export class Placement {
  count = 0;
  /** Each page's size at scale 1; the first page's size stands in until a page is drawn. */
  sizes: { width: number; height: number }[] = [];
  page = 0;
  zoom = 1;
  reflow = false;
  private tops: number[] = [];

  constructor(private readonly viewport: HTMLElement, public settings: PdfSettings) {}

  get paged() {
    return this.settings.layout === 'paged';
  }

  get double() {
    return this.paged && this.settings.spread === 'double';
  }

  view() {
    return { width: this.viewport.clientWidth, height: this.viewport.clientHeight };
  }

  shownPages(): number[] {
    if (this.count === 0) return [];
    return this.double ? spreadPages(this.page, this.count, this.settings.coverAlone) : [this.page];
  }

  /** The page's scale in a view of the given size (reading the view's size lays the page out). */
  scaleOf(i: number, view = this.view()): number {
    const spread = this.double && this.shownPages().length === 2;
    return fitScale(this.sizes[i] ?? LETTER, view, this.settings.fit, this.zoom, spread);
  }

  cssSize(i: number, view = this.view()) {
    const s = this.scaleOf(i, view);
    const size = this.sizes[i];
    return { width: Math.floor(size.width * s), height: Math.floor(size.height * s) };
  }

  sizePage(el: HTMLElement, i: number) {
    const { width, height } = this.cssSize(i);
    el.style.width = `${width}px`;
    el.style.height = `${height}px`;
  }

  /** Stacks the column's page elements one under the other and sizes the column to hold them. */
  placeColumn(elOf: (i: number) => HTMLElement, inner: HTMLElement) {
    let top = HALF_GAP;
    let widest = 0;
    this.tops = [];
    // Read once: a read after each page's new size would lay the whole column out again.
    const view = this.view();
    for (let i = 0; i < this.count; i++) {
      const { width, height } = this.cssSize(i, view);
      this.tops.push(top);
      const el = elOf(i);
      el.style.width = `${width}px`;
      el.style.height = `${height}px`;
      el.style.top = `${top}px`;
      widest = Math.max(widest, width);
      top += height + PAGE_GAP;
    }
    inner.style.height = `${Math.max(0, top - HALF_GAP)}px`;
    inner.style.width = `${widest + 32}px`;
  }

  /** The column's scroll offset of a ratio through a page. */
  columnOffset(page: number, ratio: number): number {
    return this.tops[page] - HALF_GAP + ratio * (this.cssSize(page).height + PAGE_GAP);
  }

  pageAtOffset(y: number): number {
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

  /** The column pages that reach into [top, bottom). */
  pagesIn(top: number, bottom: number): number[] {
    const out: number[] = [];
    for (let i = this.pageAtOffset(top); i < this.count && this.tops[i] < bottom; i++) out.push(i);
    return out;
  }

  visiblePages(): number[] {
    if (this.paged) return this.shownPages();
    const top = this.viewport.scrollTop;
    return this.pagesIn(top, top + this.viewport.clientHeight);
  }

  ratio(): number {
    const v = this.viewport;
    if (this.reflow) return 0;
    if (this.paged) {
      const scrollable = v.scrollHeight - v.clientHeight;
      return scrollable > 0 ? Math.min(1, Math.max(0, v.scrollTop / scrollable)) : 0;
    }
    const top = this.tops[this.page] ?? HALF_GAP;
    const h = this.cssSize(this.page).height;
    return Math.min(1, Math.max(0, (v.scrollTop - (top - HALF_GAP)) / Math.max(1, h + PAGE_GAP)));
  }

  location(pageLabel: (n: number) => string): ReaderLocation {
    const shown = this.shownPages();
    const paged = this.paged && !this.reflow;
    const ratio = this.ratio();
    const last = shown.length === 2 && paged ? shown[1] : this.page;
    const pageText = shown.length === 2 && paged ? `${shown[0] + 1}–${shown[1] + 1}` : String(this.page + 1);
    return {
      position: formatPdfPosition(this.page, ratio),
      progress: pdfProgress({ page: this.page, lastShown: last, ratio: paged ? 0 : ratio, count: this.count, paged }),
      order: this.page,
      label: pageLabel(this.page + 1),
      pageText: `${pageText} / ${this.count}`,
    };
  }
}
