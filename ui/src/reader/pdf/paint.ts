// The PDF pages' side of the annotation host: highlights painted over a page's text layer, the
// highlight under a point, and the selection as a record of page offsets.
import type { Highlight } from '../../annotations/api';
import { collapseSpace, sentenceAround, toRect, type Rect, type SelectionRecord } from '../../annotations/host';
import { splitSentences } from '../text/engine';
import { TextIndex } from '../text/textindex';
import { locateHighlight, mergeRects } from './layout';

/** Replaces the page's highlight layer with one for the given highlights (of this page). */
export function paintHighlights(pageEl: HTMLElement, textLayer: HTMLElement | null, list: Highlight[]) {
  pageEl.querySelector('.ov-pdf-hl-layer')?.remove();
  if (list.length === 0 || !textLayer) return;
  const box = pageEl.getBoundingClientRect();
  if (box.width < 1 || box.height < 1) return;
  const idx = new TextIndex(textLayer);
  const text = idx.text();
  const layer = document.createElement('div');
  layer.className = 'ov-pdf-hl-layer';
  const pct = (v: number, of: number) => `${(v / of) * 100}%`;
  for (const h of list) {
    const span = locateHighlight(text, h);
    const range = span ? idx.range(span[0], span[1]) : null;
    if (!range) continue;
    for (const r of mergeRects([...range.getClientRects()])) {
      const el = document.createElement('div');
      el.className = `ov-pdf-hl c-${h.color}${h.note.trim() ? ' has-note' : ''}`;
      el.dataset.id = String(h.id);
      el.style.left = pct(r.left - box.left, box.width);
      el.style.top = pct(r.top - box.top, box.height);
      el.style.width = pct(r.right - r.left, box.width);
      el.style.height = pct(r.bottom - r.top, box.height);
      layer.append(el);
    }
  }
  textLayer.before(layer);
}

/** The largest highlight id painted under the point, or null. */
export function highlightAt(root: HTMLElement, x: number, y: number): number | null {
  let best: number | null = null;
  for (const el of root.querySelectorAll<HTMLElement>('.ov-pdf-hl')) {
    const r = el.getBoundingClientRect();
    if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) {
      const id = Number(el.dataset.id);
      if (best === null || id > best) best = id;
    }
  }
  return best;
}

/** The first painted rectangle of the highlight, or null when it is not in the view. */
export function highlightRect(root: HTMLElement, view: HTMLElement, id: number): Rect | null {
  const el = root.querySelector<HTMLElement>(`.ov-pdf-hl[data-id="${Number(id)}"]`);
  if (!el) return null;
  const r = el.getBoundingClientRect();
  const v = view.getBoundingClientRect();
  if (r.bottom < v.top || r.top > v.bottom || r.right < v.left || r.left > v.right) return null;
  return toRect(r);
}

/** The document selection as offsets in one page's text layer (or reflowed body), or null. */
export function selectionIn(root: HTMLElement, locale: string): SelectionRecord | null {
  const sel = window.getSelection();
  if (!sel || sel.rangeCount === 0 || sel.isCollapsed) return null;
  const range = sel.getRangeAt(0);
  const start = range.startContainer;
  const startEl = start.nodeType === Node.ELEMENT_NODE ? (start as Element) : start.parentElement;
  const layer = startEl?.closest<HTMLElement>('.textLayer, .ov-reflow-body');
  if (!layer || !root.contains(layer)) return null;
  const host = layer.closest<HTMLElement>('[data-page]');
  if (!host) return null;
  const text = collapseSpace(sel.toString());
  if (!text) return null;
  const idx = new TextIndex(layer);
  const from = idx.offsetOf(start, range.startOffset);
  // A selection running beyond the layer ends at the layer's end, never before its start.
  const to = Math.max(from, layer.contains(range.endContainer) ? idx.offsetOf(range.endContainer, range.endOffset) : idx.length);
  const rects = [...range.getClientRects()].filter((r) => r.width > 0 || r.height > 0);
  const first = rects[0] ?? range.getBoundingClientRect();
  const last = rects[rects.length - 1] ?? first;
  return {
    kind: 'pdf',
    chapter: Number(host.dataset.page),
    start: from,
    end: to,
    text,
    sentence: sentenceOf(idx, from, to, locale),
    rect: toRect(first),
    endRect: toRect(last),
  };
}

/**
 * The sentence around [from, to) of a text layer. Its lines are separate nodes with line breaks
 * between them and no space, so the sentences are found in the text with a line break put back at
 * each line's end ("…winter.A zebra" would otherwise run two sentences together).
 */
function sentenceOf(idx: TextIndex, from: number, to: number, locale: string): string {
  let text = '';
  const shift: number[] = [];
  let added = 0;
  for (const n of idx.nodes) {
    shift.push(added);
    text += n.data;
    const owner = n.parentElement;
    if (owner && owner.nextSibling?.nodeName === 'BR') {
      text += '\n';
      added++;
    }
  }
  const at = (o: number) => o + (shift[idx.nodeAt(o)] ?? 0);
  return sentenceAround(text, at(from), at(to), (t) => splitSentences(t, locale));
}
