// Paged mode of the text reader: CSS columns (or measured breaks in vertical writing) cut the
// chapter into pages; which page a box or an offset is on; and the page turn with its effect.
import { prefersReducedMotion } from '../../theme';
import { pagedGeometry, pageOfBreak, pageOfLeft, pagesFromMarker, verticalBreaks, type Extent } from '../positions';
import type { ReaderSettings } from '../settings';
import { charRect, firstOffset } from './measure';
import type { TextIndex } from './textindex';

export type PageEffect = 'slide' | 'fade' | 'none' | 'curl';

/**
 * In horizontal paged mode the frame reaches half a gap past the page on either side, as far as
 * the strip shows (a slide, a glyph overhanging its column), and the strip starts this much
 * further in (reader.css), so that no page is at scroll offset 0: scrolling to or from 0 adds or
 * drops the frame's scroll offset in the renderer, which then walks every box of the chapter
 * again (tens of ms).
 */
const LEAD = 1;

export interface TextElements {
  viewport: HTMLElement;
  frame: HTMLElement;
  content: HTMLElement;
}

export class Pager {
  page = 0;
  pages = 1;
  /** The distance from one page to the next (columns). */
  step = 1;
  /** The distance from one column to the next, and the columns of a page (horizontal pages). */
  columnStep = 1;
  columns = 1;

  padY = 0;
  /** Where each page starts, in vertical writing. */
  vBreaks: number[] = [0];
  /** A chapter of pictures alone: one page, its pictures fitted to it. */
  pictureOnly = false;
  private pageWidth = 0;
  /** Half the column gap: how far the frame reaches past the page's sides. */
  private clipX = 0;
  /** Where the page lies in the reading area (left, top, width, height), which the frame does not say in horizontal mode. */
  private pageBox = ['0px', '0px', '0px', '0px'];
  /** Where the pager scrolled the frame; any other scroll of it is undone. */
  private scrollX = 0;
  /** An empty box at the strip's end, so that a last page with one column of a spread can be scrolled to. */
  private reach: HTMLElement | null = null;
  private reachAt = 0;
  /** The frame of a slide under way. */
  private sliding = 0;

  constructor(private els: TextElements, private vertical: () => boolean) {
    // Focus, a selection dragged past the edge or a script could scroll the frame; the page shown
    // must stay the page counted.
    els.frame.addEventListener('scroll', () => this.keepScroll(), { passive: true });
  }

  /** Whether the page count follows from the end marker alone (not in vertical writing, nor for a picture page). */
  get countsByMarker() {
    return !this.vertical() && !this.pictureOnly;
  }

  clamp(page: number) {
    return Math.max(0, Math.min(this.pages - 1, page));
  }

  /** The reading area's size; read before new content goes in, so that reading it lays out nothing new. */
  viewportSize(): { width: number; height: number } {
    const { viewport } = this.els;
    return { width: viewport.clientWidth, height: viewport.clientHeight };
  }

  layout(s: ReaderSettings, idx: TextIndex | null, size = this.viewportSize()) {
    const { viewport, frame, content } = this.els;
    const g = pagedGeometry(size.width, size.height, s, this.pictureOnly);
    this.padY = g.padY;
    const fs = frame.style;
    const cs = content.style;
    fs.left = `${g.left}px`;
    fs.top = `${g.padY}px`;
    fs.height = `${g.frameHeight}px`;
    cs.transition = 'none';
    this.stopSlide();
    viewport.style.setProperty('--ov-col-h', `${g.frameHeight}px`);
    if (this.vertical()) {
      const pageWidth = g.columns === 2 ? g.frameWidth : g.columnWidth;
      this.pageWidth = pageWidth;
      fs.width = `${pageWidth}px`;
      this.pageBox = [fs.left, fs.top, fs.width, fs.height];
      fs.clipPath = '';
      viewport.style.setProperty('--ov-page-w', `${pageWidth}px`);
      cs.columnCount = '';
      cs.columnWidth = '';
      cs.columnGap = '';
      cs.width = '';
      cs.height = `${g.frameHeight}px`;
      this.step = pageWidth;
      viewport.style.setProperty('--ov-align', s.align);
      this.computeVerticalBreaks(idx);
      return;
    }
    const half = Math.floor(g.gap / 2);
    this.clipX = half;
    this.pageBox = [fs.left, fs.top, `${g.frameWidth}px`, fs.height];
    viewport.style.setProperty('--ov-clip-x', `${half}px`);
    // The frame, scrolled over the strip, clips it itself (reader.css).
    fs.left = `${g.left - half}px`;
    fs.width = `${g.frameWidth + 2 * half}px`;
    fs.clipPath = '';
    cs.transform = '';
    cs.width = `${g.frameWidth}px`;
    cs.height = `${g.frameHeight}px`;
    cs.columnCount = String(g.columns);
    cs.columnWidth = `${g.columnWidth}px`;
    cs.columnGap = `${g.gap}px`;
    this.step = g.step;
    this.columnStep = g.columnWidth + g.gap;
    this.columns = g.columns;
    viewport.style.setProperty('--ov-align', g.justify ? s.align : 'start');
    if (this.pictureOnly) {
      this.fitPicturePage(g.frameHeight);
      this.pages = 1;
    } else this.pages = this.measurePages();
  }

  /** The page count by where the end marker lies in the column strip. */
  measurePages(): number {
    const { content } = this.els;
    const end = content.querySelector('.ov-end');
    if (!end) return 1;
    const left = end.getBoundingClientRect().left - content.getBoundingClientRect().left;
    return pagesFromMarker(left, this.step);
  }

  private fitPicturePage(height: number) {
    const { content } = this.els;
    const pics = [...content.querySelectorAll<HTMLElement>('img, svg')].filter((p) => !p.parentElement?.closest('svg'));
    for (const p of pics) if (p.dataset.ovFit) {
      p.style.maxHeight = '';
      delete p.dataset.ovFit;
    }
    const cs = content.style;
    cs.columnCount = '';
    cs.columnWidth = '';
    let lo = Infinity;
    let hi = -Infinity;
    for (const el of content.querySelectorAll<HTMLElement>('*')) {
      if (el.classList.contains('ov-end') || el.parentElement?.closest('svg')) continue;
      const r = el.getBoundingClientRect();
      if (r.height === 0 && r.width === 0) continue;
      const st = getComputedStyle(el);
      lo = Math.min(lo, r.top - parseFloat(st.marginTop || '0'));
      hi = Math.max(hi, r.bottom + parseFloat(st.marginBottom || '0'));
    }
    const excess = hi - lo - height;
    if (Number.isFinite(excess) && excess > 0 && pics.length > 0) {
      const share = (excess + 2) / pics.length;
      for (const p of pics) {
        const h = p.getBoundingClientRect().height;
        p.style.maxHeight = `${Math.max(48, Math.floor(h - share))}px`;
        p.dataset.ovFit = '1';
      }
    }
  }

  private computeVerticalBreaks(idx: TextIndex | null) {
    const { content } = this.els;
    const right = content.getBoundingClientRect().right;
    const entries: Extent[] = [];
    const push = (r: DOMRect, ruby = false) => {
      if (r.width === 0 && r.height === 0) return;
      entries.push({ start: right - r.right, end: right - r.left, ruby });
    };
    const range = document.createRange();
    for (const node of idx?.nodes ?? []) {
      range.selectNodeContents(node);
      const ruby = !!node.parentElement?.closest('rt');
      for (const r of range.getClientRects()) push(r, ruby);
    }
    for (const el of content.querySelectorAll('img, svg, hr, table')) push(el.getBoundingClientRect());
    this.vBreaks = verticalBreaks(entries, this.pageWidth, content.scrollWidth);
    this.pages = this.vBreaks.length;
  }

  pageOfRect(r: DOMRect | { left: number; right: number }): number {
    const c = this.els.content.getBoundingClientRect();
    if (this.vertical()) return Math.min(this.pages - 1, pageOfBreak(c.right - r.right + 1, this.vBreaks));
    return pageOfLeft(r.left, c.left, this.step, this.pages);
  }

  /** The column of a box in horizontal pages, counted over all pages. */
  columnOfRect(r: DOMRect): number {
    return Math.max(0, Math.floor((r.left - this.els.content.getBoundingClientRect().left + 1) / this.columnStep));
  }

  /** The page of a character; one without a box answers by the nearest character that has one. */
  pageOfOffset(idx: TextIndex | null, offset: number): number {
    if (!idx || idx.length === 0) return 0;
    for (let d = 0; d < 512; d++) {
      for (const o of d === 0 ? [offset] : [offset + d, offset - d]) {
        if (o < 0 || o >= idx.length) continue;
        const r = charRect(idx, o);
        if (r) return this.pageOfRect(r);
      }
    }
    return 0;
  }

  /** The first character on the shown page or after it, from the text node `from` on (the ones before it hidden). */
  firstOnPage(idx: TextIndex | null, from = 0): number {
    if (!idx || idx.length === 0) return 0;
    const p = this.page;
    return Math.min(idx.length, firstOffset(idx, (r) => this.pageOfRect(r) >= p, from));
  }

  /**
   * Moves the column strip to the shown page; `dir` is the way of the turn, for the curl. Columns
   * are scrolled to, and slid by scrolling: a transform on the strip would have every column's
   * boxes walked again before the next frame, and a moving one would have the whole chapter drawn.
   * Vertical pages, a strip without columns, move by a transform, which costs no more there.
   */
  show(effect: PageEffect, dir = 1) {
    const { content, frame } = this.els;
    const e = effect !== 'none' && !prefersReducedMotion() ? effect : 'none';
    this.stopSlide();
    if (this.vertical()) {
      if (this.scrollX !== 0) this.scrollTo(0);
      const at = this.vBreaks[this.page] ?? 0;
      const next = this.vBreaks[this.page + 1];
      const width = next !== undefined ? next - at : this.pageWidth;
      frame.style.clipPath = width < this.pageWidth ? `inset(0 0 0 ${Math.floor(this.pageWidth - width)}px)` : '';
      if (e === 'curl') this.curlTurn(dir, null);
      content.style.transition = e === 'slide' ? 'transform var(--dur-slow) var(--ease)' : 'none';
      content.style.transform = `translateX(${at}px)`;
    } else {
      const x = LEAD + this.page * this.step;
      // Where the strip stands now, on its way still if a slide was cut short.
      const from = this.scrollX;
      if (e === 'curl') this.curlTurn(dir, from);
      this.reachTo(this.clipX + LEAD + Math.max(this.pages, this.page + 1) * this.step);
      content.style.transition = 'none';
      content.style.transform = '';
      if (e === 'slide' && from !== x) this.slide(from, x);
      else this.scrollTo(x);
    }
    if (e === 'fade') content.animate?.([{ opacity: 0.15 }, { opacity: 1 }], { duration: 200, easing: 'ease-out' });
  }

  /** Scrolls from one offset to another in the time and curve the theme gives slow motions. */
  private slide(from: number, to: number) {
    const style = getComputedStyle(this.els.viewport);
    const duration = cssTime(style.getPropertyValue('--dur-slow'));
    const ease = cubicBezier(style.getPropertyValue('--ease'));
    const start = performance.now();
    const step = (now: number) => {
      const t = duration > 0 ? Math.min(1, Math.max(0, (now - start) / duration)) : 1;
      this.scrollTo(t < 1 ? Math.round(from + (to - from) * ease(t)) : to);
      this.sliding = t < 1 ? requestAnimationFrame(step) : 0;
    };
    this.sliding = requestAnimationFrame(step);
  }

  private stopSlide() {
    if (this.sliding) cancelAnimationFrame(this.sliding);
    this.sliding = 0;
  }

  private scrollTo(x: number) {
    this.scrollX = x;
    this.els.frame.scrollLeft = x;
  }

  private keepScroll() {
    const { frame } = this.els;
    if (Math.abs(frame.scrollLeft - this.scrollX) > 0.5) frame.scrollLeft = this.scrollX;
    if (frame.scrollTop !== 0) frame.scrollTop = 0;
  }

  private reachTo(end: number) {
    if (this.reach?.parentNode === this.els.frame && end === this.reachAt) return;
    if (this.reach?.parentNode !== this.els.frame) {
      this.reach = document.createElement('div');
      this.reach.className = 'ov-text-reach';
      this.reach.setAttribute('aria-hidden', 'true');
      this.els.frame.appendChild(this.reach);
    }
    this.reachAt = end;
    this.reach.style.left = `${end - 1}px`;
  }

  /**
   * The page being left swings away over the new one. `from` is the frame's scroll offset at
   * which that page was seen (none in vertical writing, where the copy keeps the strip's own
   * transform).
   */
  private curlTurn(dir: number, from: number | null) {
    const { viewport, frame, content } = this.els;
    // Beside the frame, not in it: the frame scrolls and clips, and the page swings past its edges.
    const box = document.createElement('div');
    box.className = 'ov-curl-box';
    [box.style.left, box.style.top, box.style.width, box.style.height] = this.pageBox;
    box.style.clipPath = from === null ? frame.style.clipPath || 'inset(0)' : `inset(-200px -${this.clipX}px)`;
    const overlay = document.createElement('div');
    overlay.className = `ov-curl ${dir > 0 ? 'is-forward' : 'is-back'}`;
    const copy = content.cloneNode(true) as HTMLElement;
    copy.querySelectorAll('[id]').forEach((e) => e.removeAttribute('id'));
    copy.style.transition = 'none';
    if (from !== null) copy.style.transform = `translateX(${LEAD - from}px)`;
    const shade = document.createElement('div');
    shade.className = 'ov-curl-shade';
    overlay.append(copy, shade);
    box.appendChild(overlay);
    viewport.appendChild(box);
    const sign = dir > 0 ? -1 : 1;
    const opts = { duration: 560, easing: 'cubic-bezier(0.35, 0.05, 0.3, 1)' };
    const anim = overlay.animate?.([
      { transform: 'perspective(2400px) rotateY(0deg)', opacity: 1 },
      { transform: `perspective(2400px) rotateY(${sign * 52.8}deg)`, opacity: 0.8, offset: 0.6 },
      { transform: `perspective(2400px) rotateY(${sign * 96}deg)`, opacity: 0.2 },
    ], opts);
    shade.animate?.([{ opacity: 0 }, { opacity: 0.55 }], opts);
    if (anim) anim.onfinish = () => box.remove();
    else box.remove();
  }
}

/** A CSS time ("0.28s", "280ms") in milliseconds; 0 when unreadable. */
function cssTime(value: string): number {
  const m = /^\s*([\d.]+)(m?s)\s*$/.exec(value);
  if (!m) return 0;
  const n = Number(m[1]);
  return Number.isFinite(n) ? (m[2] === 's' ? n * 1000 : n) : 0;
}

/** The curve of a CSS `cubic-bezier(x1, y1, x2, y2)` easing as a function of time (0 to 1); CSS's `ease` when unreadable. */
export function cubicBezier(value: string): (t: number) => number {
  const m = /cubic-bezier\(([^)]*)\)/.exec(value);
  const p = m ? m[1].split(',').map(Number) : [];
  const [x1, y1, x2, y2] = p.length === 4 && p.every(Number.isFinite) ? p : [0.25, 0.1, 0.25, 1];
  const at = (a: number, b: number, s: number) => 3 * a * s * (1 - s) ** 2 + 3 * b * s * s * (1 - s) + s ** 3;
  return (t) => {
    if (t <= 0 || t >= 1) return t <= 0 ? 0 : 1;
    // The curve's x runs from 0 to 1 without turning back (x1 and x2 lie in [0, 1]): halve to the s whose x is t.
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 30; i++) {
      const mid = (lo + hi) / 2;
      if (at(x1, x2, mid) < t) lo = mid;
      else hi = mid;
    }
    return at(y1, y2, (lo + hi) / 2);
  };
}
