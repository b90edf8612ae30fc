// Named text highlights through the browser's custom highlight registry (when it has one).
type HighlightCtor = new (...ranges: Range[]) => unknown;
interface Registry {
  set(name: string, h: unknown): void;
  delete(name: string): void;
}

function registry(): { reg: Registry; Ctor: HighlightCtor } | null {
  const css = (globalThis as { CSS?: { highlights?: Registry } }).CSS;
  const Ctor = (globalThis as { Highlight?: HighlightCtor }).Highlight;
  return css?.highlights && Ctor ? { reg: css.highlights, Ctor } : null;
}

/** Sets the named highlight to the ranges; an empty list removes it. */
export function setTextHighlight(name: string, ranges: Range[]) {
  const r = registry();
  if (!r) return;
  if (ranges.length === 0) r.reg.delete(name);
  else r.reg.set(name, new r.Ctor(...ranges));
}
