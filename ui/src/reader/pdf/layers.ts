// What lies over a drawn PDF page: the text layer (for selection, search and highlights) and the
// link areas.
import { pdfjs } from './load';
import type { PageViewport, PdfPage, Slot } from './render';
import type { PageTexts } from './text';

export interface LinkTarget {
  url?: string;
  dest?: unknown;
}

/** Replaces the page's text layer and link areas; `current` says whether the page is still shown. */
export async function addPageLayers(
  slot: Slot, page: PdfPage, vp: PageViewport, texts: PageTexts, current: () => boolean, onLink: (a: LinkTarget) => void,
) {
  slot.textLayer?.remove();
  slot.textLayer = null;
  slot.el.querySelector('.ov-pdf-links')?.remove();
  try {
    const m = await pdfjs();
    const layer = document.createElement('div');
    layer.className = 'textLayer';
    layer.style.setProperty('--scale-factor', String(vp.scale));
    const content = await page.getTextContent();
    texts.offer(slot.page, content.items);
    const tl = new m.TextLayer({ textContentSource: content, container: layer, viewport: vp });
    await tl.render();
    if (!current()) return;
    slot.el.append(layer);
    slot.textLayer = layer;
  } catch {
    // Without a text layer the page can still be read; it just cannot be selected.
  }
  await addLinks(slot, page, vp, current, onLink);
}

/** Link areas: web and mail addresses go to the system, the document's own jump to their page. */
async function addLinks(slot: Slot, page: PdfPage, vp: PageViewport, current: () => boolean, onLink: (a: LinkTarget) => void) {
  let annots: { subtype?: string; url?: string; dest?: unknown; rect?: number[] }[];
  try {
    annots = await page.getAnnotations({ intent: 'display' });
  } catch {
    return;
  }
  const links = annots.filter((a) => a.subtype === 'Link' && a.rect && (a.url || a.dest));
  if (links.length === 0 || !current()) return;
  const layer = document.createElement('div');
  layer.className = 'ov-pdf-links';
  for (const a of links) {
    const [x1, y1, x2, y2] = vp.convertToViewportRectangle(a.rect!);
    const el = document.createElement('a');
    el.className = 'ov-pdf-link';
    el.style.left = `${(Math.min(x1, x2) / vp.width) * 100}%`;
    el.style.top = `${(Math.min(y1, y2) / vp.height) * 100}%`;
    el.style.width = `${(Math.abs(x2 - x1) / vp.width) * 100}%`;
    el.style.height = `${(Math.abs(y2 - y1) / vp.height) * 100}%`;
    if (a.url) {
      const url = String(a.url);
      if (!/^(https?:|mailto:)/i.test(url)) continue;
      el.href = url;
      el.title = url;
      el.rel = 'noopener noreferrer';
    } else el.href = '#';
    el.addEventListener('click', (e) => {
      e.preventDefault();
      e.stopPropagation();
      onLink(a);
    });
    layer.append(el);
  }
  slot.el.append(layer);
}
