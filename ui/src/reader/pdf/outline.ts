// The PDF document's own destinations: the page a link or an outline entry points at, and the
// outline as contents.
import type { ContentsItem } from '../positions';
import { formatPdfPosition } from './layout';
import type { PdfDocument } from './load';

const MAX_OUTLINE = 2000;

export async function destPage(doc: PdfDocument | null, count: number, dest: unknown): Promise<number | null> {
  if (!doc) return null;
  try {
    const d = typeof dest === 'string' ? await doc.getDestination(dest) : dest;
    if (!Array.isArray(d) || d.length === 0) return null;
    const ref = d[0];
    if (typeof ref === 'number') return Number.isInteger(ref) && ref >= 0 && ref < count ? ref : null;
    if (ref && typeof ref === 'object') return await doc.getPageIndex(ref as { num: number; gen: number });
  } catch {
    // An unusable destination goes nowhere.
  }
  return null;
}

/** `docOf` is asked again for every entry: a viewer closed meanwhile resolves no more pages. */
export async function readOutline(docOf: () => PdfDocument | null, count: number, pageLabel: (n: number) => string): Promise<ContentsItem[]> {
  const doc = docOf();
  if (!doc) return [];
  type Item = { title: string; dest: unknown; items?: unknown[] };
  let items: Item[] = [];
  try {
    items = ((await doc.getOutline()) ?? []) as unknown as Item[];
  } catch {
    return [];
  }
  const out: ContentsItem[] = [];
  const walk = async (list: Item[], level: number) => {
    for (const item of list ?? []) {
      const page = await destPage(docOf(), count, item.dest);
      if (page !== null) {
        out.push({ title: item.title?.trim() || pageLabel(page + 1), level, target: formatPdfPosition(page, 0), order: page });
      }
      if (out.length < MAX_OUTLINE && item.items?.length) await walk(item.items as Item[], level + 1);
    }
  };
  await walk(items, 0);
  return out;
}
