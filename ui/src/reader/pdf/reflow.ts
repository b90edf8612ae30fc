// The reflowed text view of a PDF: one section per page, filled with the page's paragraphs as it
// comes near the view.
import { reflowParagraphs } from './layout';

export interface ReflowContext {
  viewport: HTMLElement;
  inner: HTMLElement;
  noText: string;
  pageLabel: (n: number) => string;
  pageText: (i: number) => Promise<string>;
  /** Whether the reflowed view is still the one shown. */
  isOn: () => boolean;
  scrollTo: (y: number) => void;
  filled: () => void;
}

export class ReflowView {
  private fills = new Map<HTMLElement, Promise<void>>();
  private observer: IntersectionObserver | null = null;

  constructor(private readonly c: ReflowContext) {}

  disconnect() {
    this.observer?.disconnect();
  }

  clear() {
    this.fills.clear();
  }

  build(count: number) {
    const box = document.createElement('div');
    box.className = 'ov-pdf-reflow';
    this.c.inner.append(box);
    this.observer = new IntersectionObserver(this.onIntersect, { root: this.c.viewport, rootMargin: '150% 0px' });
    for (let i = 0; i < count; i++) {
      const sec = document.createElement('section');
      sec.className = 'ov-reflow-page';
      sec.dataset.page = String(i);
      const mark = document.createElement('div');
      mark.className = 'ov-reflow-mark';
      mark.textContent = this.c.pageLabel(i + 1);
      const body = document.createElement('div');
      body.className = 'ov-reflow-body';
      sec.append(mark, body);
      box.append(sec);
      this.observer.observe(sec);
    }
  }

  /** Fills the page's section and scrolls to it. */
  async show(page: number) {
    const sec = this.sections()[page];
    if (sec) {
      await this.fill(sec);
      this.c.scrollTo(sec.offsetTop - 24);
    }
  }

  /** The page whose section holds the line `line` pixels down the view's content. */
  pageAt(line: number): number {
    const secs = this.sections();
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
    return p;
  }

  private onIntersect = (entries: IntersectionObserverEntry[]) => {
    for (const e of entries) {
      if (e.isIntersecting) void this.fill(e.target as HTMLElement);
    }
  };

  /** Fills a page's section once; every caller waits for the same fill. */
  private fill(sec: HTMLElement): Promise<void> {
    let job = this.fills.get(sec);
    if (!job) {
      job = this.doFill(sec);
      this.fills.set(sec, job);
    }
    return job;
  }

  private async doFill(sec: HTMLElement) {
    const text = await this.c.pageText(Number(sec.dataset.page));
    if (!this.c.isOn() || !sec.isConnected) return;
    const v = this.c.viewport;
    const before = sec.offsetHeight;
    // A section wholly above the visible text pushes it down as it grows; the scroll follows.
    const above = sec.offsetTop + before <= v.scrollTop;
    const body = sec.querySelector('.ov-reflow-body')!;
    const paras = reflowParagraphs(text);
    if (paras.length === 0) {
      const p = document.createElement('p');
      p.className = 'ov-reflow-empty';
      p.textContent = this.c.noText;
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
    if (above && grew !== 0) this.c.scrollTo(v.scrollTop + grew);
    this.c.filled();
  }

  private sections(): HTMLElement[] {
    return [...this.c.inner.querySelectorAll<HTMLElement>('.ov-reflow-page')];
  }
}
