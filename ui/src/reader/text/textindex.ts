// The text index of a rendered chapter: its text nodes in order with their start offsets. Every
// text offset of the reader (positions, highlights, read-aloud, search) counts UTF-16 code units
// of the concatenated node texts.

export class TextIndex {
  readonly nodes: Text[] = [];
  readonly starts: number[] = [];
  readonly length: number;
  private joined: string | null = null;

  constructor(root: Node) {
    const doc = root.ownerDocument ?? (root as Document);
    const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    let total = 0;
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const len = (n as Text).data.length;
      if (len === 0) continue;
      this.nodes.push(n as Text);
      this.starts.push(total);
      total += len;
    }
    this.length = total;
  }

  /** Index of the last node whose start is at most the offset. */
  nodeAt(offset: number): number {
    let lo = 0;
    let hi = this.starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.starts[mid] <= offset) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  /** The text node and offset inside it of a text offset (limited to the text). */
  position(offset: number): { node: Text; offset: number } | null {
    if (this.nodes.length === 0) return null;
    const o = Math.max(0, Math.min(this.length, Math.floor(offset)));
    const i = this.nodeAt(o);
    return { node: this.nodes[i], offset: Math.min(o - this.starts[i], this.nodes[i].data.length) };
  }

  /** The text offset of a DOM point; a point beside elements counts from the next text node. */
  offsetOf(node: Node, offset: number): number {
    if (node.nodeType === Node.TEXT_NODE) {
      const i = this.nodes.indexOf(node as Text);
      if (i >= 0) return this.starts[i] + Math.min(offset, (node as Text).data.length);
    }
    const probe = node.ownerDocument!.createRange();
    try {
      if (node.nodeType === Node.TEXT_NODE) probe.setStartAfter(node);
      else probe.setStart(node, Math.min(offset, node.childNodes.length));
    } catch {
      return this.length;
    }
    // The first text node at or after the point.
    let lo = 0;
    let hi = this.nodes.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (probe.comparePoint(this.nodes[mid], 0) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo < this.nodes.length ? this.starts[lo] : this.length;
  }

  /** A DOM range over [start, end), limited to the text. */
  range(start: number, end: number): Range | null {
    const a = this.position(Math.min(start, end));
    const b = this.position(Math.max(start, end));
    if (!a || !b) return null;
    const r = a.node.ownerDocument.createRange();
    r.setStart(a.node, a.offset);
    r.setEnd(b.node, b.offset);
    return r;
  }

  text(): string {
    this.joined ??= this.nodes.map((n) => n.data).join('');
    return this.joined;
  }
}

/** Lower case with a map back to the original offsets when the length changes. */
function lowered(text: string, locale: string | undefined): { text: string; map: number[] | null } {
  const whole = text.toLocaleLowerCase(locale);
  if (whole.length === text.length) return { text: whole, map: null };
  let out = '';
  const map: number[] = [];
  for (let i = 0; i < text.length; i++) {
    const l = text[i].toLocaleLowerCase(locale);
    for (let k = 0; k < l.length; k++) map.push(i);
    out += l;
  }
  map.push(text.length);
  return { text: out, map };
}

function nth(hay: string, needle: string, occurrence: number): number {
  let first = -1;
  let at = -1;
  for (let n = 0; ; n++) {
    at = hay.indexOf(needle, at + 1);
    if (at < 0) return first;
    if (n === 0) first = at;
    if (n === occurrence) return at;
  }
}

/**
 * The occurrence-th case-insensitive match of the query (the first when there are fewer); when
 * nothing matches and the query has white space, the match with all white space taken out of
 * both, mapped back onto the text as it is.
 */
export function findInText(text: string, query: string, occurrence = 0, locale?: string): { start: number; end: number } | null {
  if (query === '') return null;
  const hay = lowered(text, locale);
  const q = query.toLocaleLowerCase(locale);
  const back = (i: number) => (hay.map ? hay.map[i] : i);
  const at = nth(hay.text, q, Math.max(0, occurrence));
  if (at >= 0) return { start: back(at), end: back(at + q.length) };
  if (!/\s/.test(q)) return null;
  const squeezedQuery = q.replace(/\s+/g, '');
  if (squeezedQuery === '') return null;
  let squeezed = '';
  const map: number[] = [];
  for (let i = 0; i < hay.text.length; i++) {
    if (/\s/.test(hay.text[i])) continue;
    squeezed += hay.text[i];
    map.push(i);
  }
  const s = nth(squeezed, squeezedQuery, Math.max(0, occurrence));
  if (s < 0) return null;
  return { start: back(map[s]), end: back(map[s + squeezedQuery.length - 1] + 1) };
}
