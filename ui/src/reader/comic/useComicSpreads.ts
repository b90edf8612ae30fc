// The comic's pages as view items grouped into spreads, the spread at the current page and its
// layout in the view; page sizes and analyses arrive over time and the spreads follow them.
import { useCallback, useMemo, useRef, useState } from 'react';
import type { PageAnalysis } from '../../comic/api';
import {
  buildViewItems, croppedAspect, groupSpreads, itemCrop, itemKey, layoutSpread, spreadIndexOf, type Size, type ViewItem,
} from './layout';
import type { ComicOptions } from './options';
import type { ComicLoc } from './useComicNavigation';

export function useComicSpreads(count: number, opts: ComicOptions, loc: ComicLoc, viewSize: Size) {
  const sizes = useRef(new Map<number, Size>());
  const analyses = useRef(new Map<number, PageAnalysis | null>());
  // Raised whenever a page size or an analysis arrives: the spreads and the layout follow it.
  const [version, setVersion] = useState(0);
  const bump = useCallback(() => setVersion((v) => v + 1), []);
  const vertical = opts.direction === 'vertical';
  const rtl = opts.direction === 'rtl';
  const cropping = opts.crop && !vertical;
  const two = opts.spread === 'double' && !vertical;

  const cropOf = useCallback((item: ViewItem) => itemCrop(item, analyses.current.get(item.page)?.crop, cropping), [cropping]);
  const items = buildViewItems(count, sizes.current, opts.split, opts.direction);
  const spreads = useMemo(() => {
    if (vertical) return items.map((i) => [i]);
    return groupSpreads(items, two, opts.coverAlone, opts.offset, (i) => croppedAspect(sizes.current.get(i.page), cropOf(i)));
    // `items` is rebuilt every render; the spreads follow its content.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [items.map(itemKey).join(','), vertical, two, opts.coverAlone, opts.offset, cropOf, version]);
  const at = vertical ? loc.page : spreadIndexOf(spreads, loc.page, loc.half, opts.direction);
  const spread = spreads[at] ?? [];
  const spreadKey = spread.map(itemKey).join(',');
  const layout = useMemo(
    () => layoutSpread(spread, viewSize, opts.fit, rtl, (p) => sizes.current.get(p), cropOf),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [spreadKey, viewSize, opts.fit, rtl, cropOf, version],
  );
  return { sizes, analyses, bump, spreads, at, spread, spreadKey, layout };
}
