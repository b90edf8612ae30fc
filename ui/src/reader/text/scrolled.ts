// Scroll mode of the text reader: chapters as sections of one scroll, the next and previous ones
// put in as the reader nears an edge and the farthest taken out, and the reading place found from
// what is at the top.
import { prefersReducedMotion } from '../../theme';
import type { Target } from '../positions';
import type { ReaderSettings } from '../settings';
import { findId, type BuiltChapter } from './chapters';
import { charRect, firstOffset } from './measure';
import type { TextElements } from './paged';
import type { TextIndex } from './textindex';

export interface Section {
  chapter: number;
  el: HTMLElement;
  idx: TextIndex;
}

export interface ScrollHost {
  count(): number;
  chapter(): number;
  /** Whether the open chapter is still arriving in slices (the next waits for it). */
  slicing(): boolean;
  /** A chapter built to go beside the sections; null when it failed or is no longer wanted. */
  buildBeside(chapter: number): Promise<BuiltChapter | null>;
  /** A section went in. */
  added(): void;
  /** The reading place is now at an offset of a chapter. */
  reached(chapter: number, idx: TextIndex, anchor: number): void;
}

const MAX_SECTIONS = 5;

function section(el: HTMLElement, chapter: number, idx: TextIndex): Section {
  const sec = document.createElement('section');
  sec.className = 'ov-sec';
  sec.dataset.chapter = String(chapter);
  sec.appendChild(el);
  return { chapter, el: sec, idx };
}

/** How far below the reading area's top the reading place is read from (onScroll) and put back to. */
const PLACE_Y = 24;

export class Scroller {
  sections: Section[] = [];
  private edgeBusy = false;
  /** The text width, area height and settings the sections were last laid out for. */
  private laidOutFor = '';

  constructor(private els: TextElements, private host: ScrollHost) {}

  /** Lays the sections out; answers whether that reflows them (another width, height or settings). */
  layout(s: ReaderSettings): boolean {
    const { viewport, frame, content } = this.els;
    const W = viewport.clientWidth;
    const H = viewport.clientHeight;
    const width = Math.floor(Math.min(Math.max(200, W - 2 * s.margin), s.maxWidth));
    const key = `${width} ${H} ${JSON.stringify(s)}`;
    const changed = key !== this.laidOutFor;
    this.laidOutFor = key;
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
    return changed;
  }

  /**
   * Scrolls a chapter's offset to where the reading place is read from. After a reflow the same
   * scroll offset shows other text: at a chapter's start, the end of the chapter above.
   */
  keep(chapter: number, offset: number) {
    const sec = this.find(chapter);
    if (sec) this.scrollToOffset(sec, offset);
  }

  /** Scrolls the first character with a box from an offset on to the reading place; whether one was found. */
  private scrollToOffset(sec: Section, offset: number): boolean {
    const v = this.els.viewport;
    const len = sec.idx.length;
    for (let o = Math.max(0, Math.min(offset, len - 1)); o < len && o < offset + 64; o++) {
      const r = charRect(sec.idx, o);
      if (!r) continue;
      v.scrollTop = Math.max(0, r.top - v.getBoundingClientRect().top + v.scrollTop - PLACE_Y);
      return true;
    }
    return false;
  }

  /** Makes a chapter the only section. */
  start(built: BuiltChapter, chapter: number): Section {
    const sec = section(built.el, chapter, built.idx);
    this.els.content.replaceChildren(sec.el);
    this.sections = [sec];
    return sec;
  }

  clear() {
    this.sections = [];
  }

  find(chapter: number): Section | undefined {
    return this.sections.find((s) => s.chapter === chapter);
  }

  /** Scrolls to a target in the only section; answers the reading offset when it is known. */
  place(sec: Section, target: Exclude<Target, { kind: 'search' }>): number | null {
    const { viewport, frame } = this.els;
    const top = frame.offsetTop;
    const put = (y: number) => (viewport.scrollTop = Math.max(0, y));
    if (target.kind === 'ratio' || target.kind === 'offset') {
      if (sec.idx.length === 0) {
        put(sec.el.offsetTop + top + target.value * sec.el.offsetHeight);
        return null;
      }
      const off = target.kind === 'ratio' ? Math.floor(target.value * sec.idx.length) : Math.min(sec.idx.length, target.value);
      if (!this.scrollToOffset(sec, off)) put(sec.el.offsetTop + top - PLACE_Y);
      return off;
    }
    if (target.kind === 'last') put(sec.el.offsetTop + top + sec.el.offsetHeight - viewport.clientHeight);
    else {
      const el = target.id ? findId(sec.el, target.id) : null;
      put(el ? el.getBoundingClientRect().top - viewport.getBoundingClientRect().top + viewport.scrollTop - PLACE_Y : 0);
    }
    return null;
  }

  /** Scrolls a search hit to a third down the viewport. */
  showHit(range: Range) {
    const v = this.els.viewport;
    const r = range.getBoundingClientRect();
    v.scrollTop = Math.max(0, r.top - v.getBoundingClientRect().top + v.scrollTop - v.clientHeight / 3);
  }

  /** Brings a range a third into the viewport, across it in vertical writing. */
  showRange(range: Range, vertical: boolean) {
    const v = this.els.viewport;
    const r = range.getBoundingClientRect();
    const vr = v.getBoundingClientRect();
    if (vertical) v.scrollLeft += r.right - (vr.right - v.clientWidth / 3);
    else v.scrollTop += r.top - (vr.top + v.clientHeight / 3);
  }

  /** Scrolls a range that nears an edge back to a third down the viewport. */
  keepInView(range: Range) {
    const v = this.els.viewport;
    const r = range.getBoundingClientRect();
    const vr = v.getBoundingClientRect();
    if (r.top - vr.top < 40 || vr.bottom - r.bottom < 80) v.scrollTop += r.top - vr.top - v.clientHeight / 3;
  }

  /** Whether the last chapter is in and scrolled to its end, so nothing lies further on. */
  atEnd(vertical: boolean): boolean {
    const last = this.sections[this.sections.length - 1];
    if (!last || last.chapter < this.host.count() - 1 || this.host.slicing()) return false;
    const v = this.els.viewport;
    // Vertical writing scrolls sideways, towards negative offsets.
    if (vertical) return Math.abs(v.scrollLeft) + v.clientWidth >= v.scrollWidth - 2;
    return v.scrollTop + v.clientHeight >= v.scrollHeight - 2;
  }

  /** One screen on or back. */
  screen(dir: number) {
    const v = this.els.viewport;
    v.scrollBy({ top: dir * (v.clientHeight - 64), behavior: prefersReducedMotion() ? 'auto' : 'smooth' });
  }

  lines(n: number) {
    this.els.viewport.scrollBy({ top: n * 72, behavior: prefersReducedMotion() ? 'auto' : 'smooth' });
  }

  /** How far into a chapter's section the reading place is. */
  ratio(chapter: number, anchor: number): number {
    const sec = this.find(chapter);
    if (!sec) return 0;
    if (sec.idx.length > 0) return Math.min(1, Math.max(0, anchor / sec.idx.length));
    const v = this.els.viewport;
    return Math.min(1, Math.max(0, (v.scrollTop - sec.el.offsetTop) / Math.max(1, sec.el.offsetHeight)));
  }

  /** Puts following chapters in until a good way more than a screen lies below. */
  async fill() {
    const v = this.els.viewport;
    for (let i = 0; i < 4; i++) {
      const last = this.sections[this.sections.length - 1];
      if (!last || last.chapter >= this.host.count() - 1) break;
      if (v.scrollHeight - v.scrollTop > 2.5 * v.clientHeight) break;
      if (!(await this.append())) break;
    }
  }

  async append(): Promise<boolean> {
    const last = this.sections[this.sections.length - 1];
    if (!last || last.chapter >= this.host.count() - 1 || this.host.slicing()) return false;
    const built = await this.host.buildBeside(last.chapter + 1);
    if (!built) return false;
    const sec = section(built.el, last.chapter + 1, built.idx);
    this.els.content.appendChild(sec.el);
    this.sections.push(sec);
    this.trim();
    this.host.added();
    return true;
  }

  private async prepend(): Promise<boolean> {
    const first = this.sections[0];
    if (!first || first.chapter <= 0) return false;
    const built = await this.host.buildBeside(first.chapter - 1);
    if (!built) return false;
    const sec = section(built.el, first.chapter - 1, built.idx);
    const v = this.els.viewport;
    const before = v.scrollHeight;
    this.els.content.insertBefore(sec.el, this.els.content.firstChild);
    this.sections.unshift(sec);
    // Keep the text on screen where it was.
    v.scrollTop += v.scrollHeight - before;
    this.trim();
    this.host.added();
    return true;
  }

  private trim() {
    const v = this.els.viewport;
    const current = this.host.chapter();
    while (this.sections.length > MAX_SECTIONS) {
      const first = this.sections[0];
      const last = this.sections[this.sections.length - 1];
      if (Math.abs(first.chapter - current) > Math.abs(last.chapter - current)) {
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

  onScroll() {
    const v = this.els.viewport;
    const vTop = v.getBoundingClientRect().top;
    const sec = this.sections.find((s) => s.el.getBoundingClientRect().bottom > vTop + PLACE_Y) ?? this.sections[this.sections.length - 1];
    if (!sec) return;
    const anchor = sec.idx.length > 0 ? Math.min(sec.idx.length, firstOffset(sec.idx, (r) => r.bottom > vTop + PLACE_Y)) : 0;
    this.host.reached(sec.chapter, sec.idx, anchor);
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
}
