// A JSON answer read as it arrives: when it is an array, its complete items can be parsed while
// the rest is still on its way, a slice at a time, so that a long list never holds the page in
// one long parse and its first items can be shown before the last have come.

const QUOTE = 34;
const BACKSLASH = 92;
const COMMA = 44;
const OPEN_BRACE = 123;
const CLOSE_BRACE = 125;
const OPEN_BRACKET = 91;
const CLOSE_BRACKET = 93;

export class JsonArraySlicer {
  // The text not yet parsed: after the array's "[" (or, before it is seen, everything).
  private buf = '';
  private pos = 0;
  private depth = 0;
  private inString = false;
  // Where the last complete item ends in buf (at its comma), and how many are complete.
  private end = -1;
  private complete = 0;
  // null until the first non-blank character says whether the answer is an array.
  private array: boolean | null = null;
  // Whether a taken slice ended at a comma, so that an item must follow.
  private afterComma = false;

  /** Adds text of the answer. */
  push(text: string) {
    this.buf += text;
  }

  /** Finds the complete items in the text pushed, until `limit` of them are ready. */
  scan(limit = Infinity) {
    if (this.array === null) {
      const start = this.buf.search(/\S/);
      if (start < 0) return;
      this.array = this.buf.charCodeAt(start) === OPEN_BRACKET;
      if (!this.array) return;
      this.buf = this.buf.slice(start + 1);
      this.depth = 1;
    }
    if (!this.array) return;
    const s = this.buf;
    const n = s.length;
    let i = this.pos;
    let depth = this.depth;
    let inString = this.inString;
    while (i < n && this.complete < limit) {
      if (inString) {
        const q = s.indexOf('"', i);
        if (q < 0) {
          i = n;
          break;
        }
        let b = q - 1;
        while (s.charCodeAt(b) === BACKSLASH) b--;
        // An odd run of backslashes escapes the quote.
        if ((q - 1 - b) % 2 === 0) inString = false;
        i = q + 1;
        continue;
      }
      const c = s.charCodeAt(i);
      if (c === QUOTE) inString = true;
      else if (c === OPEN_BRACE || c === OPEN_BRACKET) depth++;
      else if (c === CLOSE_BRACE || c === CLOSE_BRACKET) depth--;
      else if (c === COMMA && depth === 1) {
        this.end = i;
        this.complete++;
      }
      i++;
    }
    this.pos = i;
    this.depth = depth;
    this.inString = inString;
  }

  /** How many items are complete and not yet taken. */
  get ready() {
    return this.complete;
  }

  /** Parses the complete items not yet taken; throws on text that is not JSON. */
  take(): unknown[] {
    if (!this.array || this.end < 0) return [];
    const text = this.buf.slice(0, this.end);
    this.buf = this.buf.slice(this.end + 1);
    this.pos -= this.end + 1;
    this.end = -1;
    this.complete = 0;
    this.afterComma = true;
    // "[1,,2]": the comma cut away leaves an empty slice, which alone would parse.
    if (!/\S/.test(text)) throw new SyntaxError('missing array item');
    return JSON.parse(`[${text}]`) as unknown[];
  }

  /**
   * Parses what is left once the whole answer is in: the last items of an array (the caller
   * joins them to those taken before), or the whole answer when it is not an array.
   */
  finish(): { array: true; items: unknown[] } | { array: false; value: unknown } {
    if (!this.array) return { array: false, value: this.buf.trim() ? JSON.parse(this.buf) : null };
    const items = this.take();
    const rest = JSON.parse(`[${this.buf}`) as unknown[];
    if (this.afterComma && rest.length === 0) throw new SyntaxError('trailing comma');
    for (const x of rest) items.push(x);
    return { array: true, items };
  }
}
