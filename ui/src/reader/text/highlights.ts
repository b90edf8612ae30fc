// Named text highlights through the browser's custom highlight registry (when it has one).
// The registry is one per document, while two readers may be on screen side by side: each caller
// may name itself as the owner of its ranges, and a name's entry is the union of its owners' ranges.
type HighlightCtor = new (...ranges: AbstractRange[]) => unknown;
interface Registry {
  set(name: string, h: unknown): void;
  delete(name: string): void;
}

function registry(): { reg: Registry; Ctor: HighlightCtor } | null {
  const css = (globalThis as { CSS?: { highlights?: Registry } }).CSS;
  const Ctor = (globalThis as { Highlight?: HighlightCtor }).Highlight;
  return css?.highlights && Ctor ? { reg: css.highlights, Ctor } : null;
}

const SHARED = Symbol('shared');
const layers = new Map<string, Map<unknown, AbstractRange[]>>();

/**
 * Sets the owner's ranges of the named highlight; an empty list removes them. Without an owner the
 * ranges are the shared ones of callers that are one per document.
 */
export function setTextHighlight(name: string, ranges: AbstractRange[], owner: unknown = SHARED) {
  let byOwner = layers.get(name);
  if (ranges.length > 0) {
    if (!byOwner) layers.set(name, (byOwner = new Map()));
    byOwner.set(owner, ranges);
  } else if (byOwner) {
    byOwner.delete(owner);
    if (byOwner.size === 0) layers.delete(name);
  }
  const r = registry();
  if (!r) return;
  const all = byOwner ? [...byOwner.values()].flat() : [];
  if (all.length === 0) r.reg.delete(name);
  else r.reg.set(name, new r.Ctor(...all));
}
