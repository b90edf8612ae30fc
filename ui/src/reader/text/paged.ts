// Paged mode of the text reader: CSS columns (or measured breaks in vertical writing) cut the
// chapter into pages; which page a box or an offset is on; and the page turn with its effect.
import { prefersReducedMotion } from '../../theme';
import { pagedGeometry, pageOfBreak, pageOfLeft, pagesFromMarker, verticalBreaks, type Extent } from '../positions';
import type { ReaderSettings } from '../settings';
import { charRect, firstOffset } from './measure';
import type { TextIndex } from './textindex';

export type PageEffect = 'slide' | 'fade' | 'none' | 'curl';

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
  padY = 0;
  /** Where each page starts, in vertical writing. */
  vBreaks: number[] = [0];
  /** A chapter of pictures alone: one page, its pictures fitted to it. */
  pictureOnly = false;
  private pageWidth = 0;

  constructor(private els: TextElements, private vertical: () => boolean) {}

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
    viewport.style.setProperty('--ov-col-h', `${g.frameHeight}px`);
    if (this.vertical()) {
      const pageWidth = g.columns === 2 ? g.frameWidth : g.columnWidth;
      this.pageWidth = pageWidth;
      fs.width = `${pageWidth}px`;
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
    fs.width = `${g.frameWidth}px`;
    const half = Math.floor(g.gap / 2);
    viewport.style.setProperty('--ov-clip-x', `${half}px`);
    fs.clipPath = `inset(-200px -${half}px)`;
    cs.width = `${g.frameWidth}px`;
    cs.height = `${g.frameHeight}px`;
    cs.columnCount = String(g.columns);
    cs.columnWidth = `${g.columnWidth}px`;
    cs.columnGap = `${g.gap}px`;
    this.step = g.step;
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

  /** The first character on the shown page or after it. */
  firstOnPage(idx: TextIndex | null): number {
    if (!idx || idx.length === 0) return 0;
    const p = this.page;
    return Math.min(idx.length, firstOffset(idx, (r) => this.pageOfRect(r) >= p));
  }

  /** Moves the column strip to the shown page; `dir` is the way of the turn, for the curl. */
  show(effect: PageEffect, dir = 1) {
    const { content, frame } = this.els;
    const e = effect !== 'none' && !prefersReducedMotion() ? effect : 'none';
    let transform: string;
    if (this.vertical()) {
      const at = this.vBreaks[this.page] ?? 0;
      transform = `translateX(${at}px)`;
      const next = this.vBreaks[this.page + 1];
      const width = next !== undefined ? next - at : this.pageWidth;
      frame.style.clipPath = width < this.pageWidth ? `inset(0 0 0 ${Math.floor(this.pageWidth - width)}px)` : '';
    } else transform = `translateX(${-this.page * this.step}px)`;
    if (e === 'curl') this.curlTurn(dir);
    content.style.transition = e === 'slide' ? 'transform var(--dur-slow) var(--ease)' : 'none';
    content.style.transform = transform;
    if (e === 'fade') content.animate?.([{ opacity: 0.15 }, { opacity: 1 }], { duration: 200, easing: 'ease-out' });
  }

  private curlTurn(dir: number) {
    const { frame, content } = this.els;
    const overlay = document.createElement('div');
    overlay.className = `ov-curl ${dir > 0 ? 'is-forward' : 'is-back'}`;
    const copy = content.cloneNode(true) as HTMLElement;
    copy.querySelectorAll('[id]').forEach((e) => e.removeAttribute('id'));
    copy.style.transition = 'none';
    const shade = document.createElement('div');
    shade.className = 'ov-curl-shade';
    overlay.append(copy, shade);
    frame.appendChild(overlay);
    const sign = dir > 0 ? -1 : 1;
    const opts = { duration: 560, easing: 'cubic-bezier(0.35, 0.05, 0.3, 1)' };
    const anim = overlay.animate?.([
      { transform: 'perspective(2400px) rotateY(0deg)', opacity: 1 },
      { transform: `perspective(2400px) rotateY(${sign * 52.8}deg)`, opacity: 0.8, offset: 0.6 },
      { transform: `perspective(2400px) rotateY(${sign * 96}deg)`, opacity: 0.2 },
    ], opts);
    shade.animate?.([{ opacity: 0 }, { opacity: 0.55 }], opts);
    if (anim) anim.onfinish = () => overlay.remove();
    else overlay.remove();
  }
}
