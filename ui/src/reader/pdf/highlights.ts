// The PDF viewer's highlights: the book's list painted over each drawn page, the listeners told
// when pages render, and bringing one highlight into view.
import type { Highlight } from '../../annotations/api';
import { paintHighlights } from './paint';
import type { Slot } from './render';

export class PageHighlights {
  private list: Highlight[] = [];
  private renderCallbacks = new Set<() => void>();

  set(list: Highlight[], slots: Iterable<Slot>) {
    this.list = list.filter((h) => h.kind === 'pdf');
    for (const s of slots) {
      if (s.textLayer || s.el.querySelector('.ov-pdf-hl-layer')) this.paint(s);
    }
  }

  paint(slot: Slot) {
    paintHighlights(slot.el, slot.textLayer, this.list.filter((h) => h.chapter === slot.page));
  }

  /** Tells the listeners that page content changed under them. */
  rendered() {
    for (const cb of this.renderCallbacks) cb();
  }

  onRender(cb: () => void) {
    this.renderCallbacks.add(cb);
    return () => this.renderCallbacks.delete(cb);
  }
}

export interface RevealContext {
  inner: HTMLElement;
  viewport: HTMLElement;
  alive: () => boolean;
  /** Lets the next scroll event count as the reader's own. */
  releaseScroll: () => void;
}

/** Waits (a few seconds at most) for the highlight's page to paint it, scrolls it into view and flashes it. */
export async function revealHighlight(h: Highlight, c: RevealContext) {
  for (let i = 0; i < 40 && c.alive(); i++) {
    const els = c.inner.querySelectorAll<HTMLElement>(`.ov-pdf-hl[data-id="${h.id}"]`);
    if (els.length > 0) {
      const v = c.viewport;
      const vr = v.getBoundingClientRect();
      const r = els[0].getBoundingClientRect();
      if (r.top < vr.top + 40 || r.bottom > vr.bottom - 40) {
        c.releaseScroll();
        v.scrollTop += r.top - vr.top - v.clientHeight / 3;
      }
      for (const el of els) {
        el.classList.remove('is-flash');
        void el.offsetWidth;
        el.classList.add('is-flash');
      }
      return;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}
