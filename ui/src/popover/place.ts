// Where an anchored popover goes: centred on its anchor, above or below it, inside the window.

export interface AnchorRect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export const EDGE = 8;

export function placePopover(
  anchor: AnchorRect, size: { width: number; height: number }, view: { width: number; height: number },
  side: 'above' | 'below' = 'above', gap = 10,
): { left: number; top: number; below: boolean } {
  const centre = (anchor.left + anchor.right) / 2;
  const left = Math.max(EDGE, Math.min(centre - size.width / 2, view.width - size.width - EDGE));
  const aboveTop = anchor.top - size.height - gap;
  const belowTop = anchor.bottom + gap;
  const fitsBelow = belowTop + size.height <= view.height - EDGE;
  const below = (side === 'below' && fitsBelow) || aboveTop < EDGE;
  const top = Math.max(EDGE, Math.min(below ? belowTop : aboveTop, view.height - size.height - EDGE));
  return { left, top, below };
}
