// What the text reader answers: keys, the wheel, clicks on links and on the page's sides,
// scrolling, and what changes the layout (the window's size, fonts arriving, the book styles
// switch, a plain-text book read again with other settings).
import { WheelPager } from '../positions';
import { pageKey } from '../keys';
import { BOOKCSS_EVENT, TXT_RELOAD_EVENT } from '../settings';
import { SideTaps } from '../taps';
import type { TextElements } from './paged';

export interface InputHost {
  paged(): boolean;
  vertical(): boolean;
  next(): void;
  prev(): void;
  first(): void;
  last(): void;
  scrollLines(n: number): void;
  followLink(link: string): void;
  externalLink(url: string): void;
  toggleBars(): void;
  scrolled(): void;
  relayout(): void;
  /** The chapters are to be fetched anew. */
  reload(): void;
  bookCss(on: boolean): void;
}

export class TextInput {
  private cleanups: (() => void)[] = [];
  private observer: ResizeObserver | null = null;
  private wheel = new WheelPager();
  private scrollQueued = 0;
  private taps = new SideTaps();
  /** A mouse has moved over the page and not left it. */
  private mouseOver = false;
  /** A bare layer over the text that takes a resting mouse while pages turn under it. */
  private rest: HTMLElement;

  constructor(private els: TextElements, private host: InputHost, bookId: string) {
    this.rest = document.createElement('div');
    this.rest.className = 'ov-text-rest';
    this.rest.setAttribute('aria-hidden', 'true');
    els.viewport.appendChild(this.rest);
    this.listenPage();
    this.listenLayout(bookId);
  }

  /**
   * A page turned under a resting mouse (by a key, the wheel or a tap). After the page moves the
   * browser looks for what the pointer is over, which over the text walks the chapter's columns in
   * the frame that shows the page; until the mouse moves or presses, it finds the bare layer instead.
   */
  turned() {
    if (this.mouseOver && !this.rest.classList.contains('is-on')) this.rest.classList.add('is-on');
  }

  private lift() {
    if (this.rest.classList.contains('is-on')) this.rest.classList.remove('is-on');
  }

  private on<K extends keyof HTMLElementEventMap>(el: HTMLElement, type: K, fn: (e: HTMLElementEventMap[K]) => void, opts?: AddEventListenerOptions) {
    el.addEventListener(type, fn as EventListener, opts);
    this.cleanups.push(() => el.removeEventListener(type, fn as EventListener, opts));
  }

  private listenPage() {
    const { viewport, content } = this.els;
    this.on(viewport, 'wheel', (e) => this.onWheel(e), { passive: false });
    this.on(viewport, 'click', (e) => this.onClick(e));
    this.on(viewport, 'pointermove', (e) => {
      this.mouseOver = e.pointerType === 'mouse';
      this.lift();
    });
    this.on(viewport, 'pointerdown', () => this.lift());
    this.on(viewport, 'pointerleave', () => {
      this.mouseOver = false;
    });
    this.on(viewport, 'scroll', () => {
      if (this.host.paged() || this.scrollQueued) return;
      this.scrollQueued = requestAnimationFrame(() => {
        this.scrollQueued = 0;
        this.host.scrolled();
      });
    });
    this.on(content, 'keydown', (e) => {
      if ((e.key === 'Enter' || e.key === ' ') && (e.target as Element).closest?.('[data-ov-href]')) {
        e.preventDefault();
        this.onClick(e as unknown as MouseEvent);
      }
    });
  }

  private listenLayout(bookId: string) {
    if (typeof ResizeObserver !== 'undefined') {
      this.observer = new ResizeObserver(() => this.host.relayout());
      this.observer.observe(this.els.viewport);
    }
    const fonts = (document as Document & { fonts?: FontFaceSet }).fonts;
    if (fonts) {
      // Fonts on their way lay the pages out again once they are in; with none, nothing changes.
      if (fonts.status !== 'loaded') fonts.ready.then(() => this.host.relayout(), () => {});
      const done = () => this.host.relayout();
      fonts.addEventListener?.('loadingdone', done);
      this.cleanups.push(() => fonts.removeEventListener?.('loadingdone', done));
    }
    const reload = () => this.host.reload();
    const bookcss = (e: Event) => {
      const d = (e as CustomEvent<{ bookId?: string; on?: boolean }>).detail;
      if (d && d.bookId === bookId) this.host.bookCss(d.on === true);
    };
    window.addEventListener(TXT_RELOAD_EVENT, reload);
    window.addEventListener(BOOKCSS_EVENT, bookcss);
    this.cleanups.push(() => window.removeEventListener(TXT_RELOAD_EVENT, reload));
    this.cleanups.push(() => window.removeEventListener(BOOKCSS_EVENT, bookcss));
  }

  /** The page keys; in vertical writing the left arrow turns forward, and scrolled, the up and down arrows scroll. */
  onKey(e: KeyboardEvent): boolean {
    const host = this.host;
    return pageKey(e, {
      next: () => host.next(),
      prev: () => host.prev(),
      first: () => host.first(),
      last: () => host.last(),
      line: host.paged() ? undefined : (dir) => host.scrollLines(dir),
    }, host.vertical());
  }

  destroy() {
    for (const c of this.cleanups) c();
    this.rest.remove();
    this.observer?.disconnect();
    cancelAnimationFrame(this.scrollQueued);
    this.taps.cancel();
  }

  private onWheel(e: WheelEvent) {
    if (e.ctrlKey) return;
    if (!this.host.paged()) {
      if (this.host.vertical() && Math.abs(e.deltaY) > Math.abs(e.deltaX)) {
        e.preventDefault();
        this.els.viewport.scrollLeft -= e.deltaY;
      }
      return;
    }
    e.preventDefault();
    const scale = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 400 : 1;
    const dir = this.wheel.feed(e.deltaX * scale, e.deltaY * scale, performance.now());
    if (dir > 0) this.host.next();
    else if (dir < 0) this.host.prev();
  }

  private onClick(e: MouseEvent) {
    // A click made before the mouse moved lands on the resting layer, which its press lifted.
    const target = e.target === this.rest ? document.elementFromPoint(e.clientX, e.clientY) : (e.target as Element | null);
    const link = target?.closest?.('[data-ov-href]');
    if (link) {
      e.preventDefault();
      this.host.followLink(link.getAttribute('data-ov-href') ?? '');
      return;
    }
    const ext = target?.closest?.('[data-ov-external]');
    if (ext) {
      e.preventDefault();
      this.host.externalLink(ext.getAttribute('data-ov-external') ?? '');
      return;
    }
    const sel = window.getSelection();
    if (sel && !sel.isCollapsed && sel.toString().trim() !== '') return;
    if (this.host.paged()) {
      const r = this.els.viewport.getBoundingClientRect();
      const x = (e.clientX - r.left) / Math.max(1, r.width);
      const leftDir = this.host.vertical() ? 1 : -1;
      const host = this.host;
      if (x < 0.3) return this.taps.tap(e, () => (leftDir > 0 ? host.next() : host.prev()));
      if (x > 0.7) return this.taps.tap(e, () => (leftDir > 0 ? host.prev() : host.next()));
    }
    this.host.toggleBars();
  }
}
