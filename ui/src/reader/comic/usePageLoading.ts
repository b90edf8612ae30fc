// Loading ahead in the paged layouts: the analyses cropping and panel view need, and the decoded
// pictures of the pages around the current spread, which report their sizes.
import { useEffect, useRef, type RefObject } from 'react';
import { pageUrl } from '../../api/content';
import { cachedAnalysis, type PageAnalysis } from '../../comic/api';
import { preloadPages, type Size, type ViewItem } from './layout';

const MAX_PRELOADED = 16;

interface PageLoadingInput {
  bookId: string;
  count: number;
  spreads: ViewItem[][];
  at: number;
  vertical: boolean;
  /** Whether the current spread has loaded: the neighbours wait for it. */
  settled: boolean;
  crop: boolean;
  panelView: boolean;
  sizes: RefObject<Map<number, Size>>;
  analyses: RefObject<Map<number, PageAnalysis | null>>;
  bump: () => void;
  learnSize: (page: number, width: number, height: number) => void;
}

export function usePageLoading({ bookId, count, spreads, at, vertical, settled, crop, panelView, sizes, analyses, bump, learnSize }: PageLoadingInput) {
  // Analyses, while cropping or panel view needs them: the current spread, the next three and the previous one.
  useEffect(() => {
    if (vertical || !(crop || panelView)) return;
    const wanted = new Set<number>();
    for (let i = at - 1; i <= at + 3; i++) spreads[i]?.forEach((it) => wanted.add(it.page));
    for (const p of wanted) {
      if (analyses.current.has(p)) continue;
      void cachedAnalysis(bookId, p).then((a) => {
        if (analyses.current.has(p)) return;
        analyses.current.set(p, a);
        if (a) {
          const had = sizes.current.get(p);
          if (!had || had.width !== a.width || had.height !== a.height) sizes.current.set(p, { width: a.width, height: a.height });
        }
        bump();
      });
    }
    // The maps stay the same for the view's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [vertical, crop, panelView, at, spreads, bookId, bump]);

  const preloaded = useRef(new Map<number, HTMLImageElement>());
  useEffect(() => {
    if (vertical || !settled || count === 0) return;
    const held = preloaded.current;
    for (const p of preloadPages(spreads, at, count)) {
      if (held.has(p)) continue;
      const img = new Image();
      img.decoding = 'async';
      img.src = pageUrl(bookId, p);
      held.set(p, img);
      img.decode().then(() => learnSize(p, img.naturalWidth, img.naturalHeight), () => {});
    }
    if (held.size > MAX_PRELOADED) {
      const current = spreads[at]?.[0]?.page ?? 0;
      for (const p of [...held.keys()]) if (Math.abs(p - current) > 8) held.delete(p);
    }
  }, [vertical, settled, spreads, at, count, bookId, learnSize]);
}
