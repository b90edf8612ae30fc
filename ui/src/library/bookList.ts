// The books of a library view, held compactly. At 100,000 books their plain records took about
// 24 MB of the page: twenty-odd fields each, boxed numbers, and the folder part repeated in every
// path. Here a book is its id, as two numbers, and the UTF-8 JSON text of the values its shape
// does not already give, with the folder of its path shared; its record is built again, key for
// key as the back end sent it, when it is asked for.
import type { BookPatch } from './logic';
import type { BookListItem } from './types';

// Stands for an empty array as the value a shape leaves out.
const EMPTY_ARRAY: unknown[] = [];
// Records built for the drawn items stay, so that an item asked for again is the same object.
const KEPT = 1024;
// A mask bit per key: keys beyond these are kept as they came.
const MAX_KEYS = 31;
// The first books of a list are kept as they came; their values choose what the texts leave out.
const SAMPLE = 32;

/** The keys of records in the order they came, and per key the value the texts leave out. */
interface Shape {
  index: number;
  keys: string[];
  // Per key the value most of the first books have, or else false, 0, [] or null by its type.
  omitted: unknown[];
  id: number;
  path: number;
}

/** A value that JSON carries as it is (−0 becomes 0 and undefined null, so those are not). */
function plainJson(v: unknown): boolean {
  if (v === null || typeof v === 'string' || typeof v === 'boolean') return true;
  if (typeof v === 'number') return Number.isFinite(v) && !Object.is(v, -0);
  if (typeof v !== 'object') return false;
  if (Array.isArray(v)) return v.every(plainJson);
  return Object.getPrototypeOf(v) === Object.prototype && !Object.prototype.hasOwnProperty.call(v, '__proto__')
    && Object.values(v).every(plainJson);
}

const isOmitted = (omitted: unknown, v: unknown) =>
  omitted === EMPTY_ARRAY ? Array.isArray(v) && v.length === 0 : v === omitted && !Object.is(v, -0);

function emptyOfType(v: unknown): unknown {
  if (typeof v === 'boolean') return false;
  if (typeof v === 'number') return 0;
  return Array.isArray(v) ? EMPTY_ARRAY : null;
}

/** The value of a key that most of these records have, among the plain ones; undefined when none is. */
function mostCommon(records: readonly Record<string, unknown>[], key: string): unknown {
  const counts = new Map<unknown, number>();
  for (const r of records) {
    const v = Array.isArray(r[key]) && (r[key] as unknown[]).length === 0 ? EMPTY_ARRAY : r[key];
    if (v === EMPTY_ARRAY || v === null || (typeof v !== 'object' && plainJson(v))) counts.set(v, (counts.get(v) ?? 0) + 1);
  }
  let best: unknown;
  let most = 0;
  for (const [v, n] of counts) {
    if (n > most) {
      best = v;
      most = n;
    }
  }
  return best;
}

// Ids of sixteen lowercase hex digits (as the back end makes them) are kept as two numbers.
const HEX_ID = /^[0-9a-f]{16}$/;
const hexId = (hi: number, lo: number) => hi.toString(16).padStart(8, '0') + lo.toString(16).padStart(8, '0');

/** A typed array with room for at least `need` items, its contents kept. */
function grown<A extends Uint8Array | Uint32Array>(a: A, need: number, make: (n: number) => A): A {
  if (need <= a.length) return a;
  const b = make(Math.max(need, a.length * 2, 1024));
  b.set(a);
  return b;
}

class Store {
  count = 0;
  // Each id as two numbers, or (for ids of another form) in `otherIds`.
  private packed = new Uint32Array(0);
  private readonly otherIds = new Map<number, unknown>();
  private allIds: unknown[] | null = null;
  // The UTF-8 JSON texts of the books one after the other; book i is bytes starts[i] to starts[i + 1].
  private bytes = new Uint8Array(0);
  private starts = new Uint32Array(1);
  // Records that do not fit a shape, as they came.
  private readonly whole = new Map<number, unknown>();
  private readonly sample: Record<string, unknown>[] = [];
  private readonly shapes: Shape[] = [];
  private readonly folders: string[] = [];
  private readonly folderIndex = new Map<string, number>();
  private last: Shape | null = null;
  private readonly encoder = new TextEncoder();
  private readonly decoder = new TextDecoder();
  readonly kept = new Map<number, BookListItem>();

  add(item: unknown) {
    const i = this.count++;
    const id = (item as { id?: unknown } | null)?.id;
    this.packed = grown(this.packed, 2 * this.count, (n) => new Uint32Array(n));
    if (typeof id === 'string' && HEX_ID.test(id)) {
      this.packed[2 * i] = parseInt(id.slice(0, 8), 16);
      this.packed[2 * i + 1] = parseInt(id.slice(8), 16);
    } else this.otherIds.set(i, id);
    this.allIds?.push(id);
    const text = i < SAMPLE ? null : this.encode(item);
    let end = this.starts[i];
    if (i < SAMPLE && item !== null && typeof item === 'object' && !Array.isArray(item)) this.sample.push(item as Record<string, unknown>);
    if (text === null) this.whole.set(i, item);
    else {
      this.bytes = grown(this.bytes, end + 3 * text.length, (n) => new Uint8Array(n));
      end += this.encoder.encodeInto(text, this.bytes.subarray(end)).written;
    }
    this.starts = grown(this.starts, this.count + 1, (n) => new Uint32Array(n));
    this.starts[i + 1] = end;
  }

  /** Gives back the room kept for more books. */
  trim() {
    this.bytes = this.bytes.slice(0, this.starts[this.count]);
    this.starts = this.starts.slice(0, this.count + 1);
    this.packed = this.packed.slice(0, 2 * this.count);
  }

  id(i: number): unknown {
    return this.otherIds.size > 0 && this.otherIds.has(i) ? this.otherIds.get(i) : hexId(this.packed[2 * i], this.packed[2 * i + 1]);
  }

  /** The ids of the first `count` books; made on first use. */
  ids(count: number): unknown[] {
    if (!this.allIds) {
      this.allIds = [];
      for (let i = 0; i < this.count; i++) this.allIds.push(this.id(i));
    }
    return count === this.count ? this.allIds : this.allIds.slice(0, count);
  }

  /** The indexes below `count` of the books whose ids are in the set, in order. */
  indexesOf(ids: ReadonlySet<string>, count: number): number[] {
    const out: number[] = [];
    if (ids.size === 0) return out;
    if (ids.size > 16 || this.allIds) {
      const all = this.ids(this.count);
      for (let i = 0; i < count; i++) if (ids.has(all[i] as string)) out.push(i);
      return out;
    }
    // A few ids, as a star or a selection of a few books: looked for without making every id.
    for (const id of ids) {
      if (HEX_ID.test(id)) {
        const hi = parseInt(id.slice(0, 8), 16);
        const lo = parseInt(id.slice(8), 16);
        for (let i = 0; i < count; i++) if (this.packed[2 * i] === hi && this.packed[2 * i + 1] === lo && !this.otherIds.has(i)) out.push(i);
      }
      for (const [i, other] of this.otherIds) if (i < count && other === id) out.push(i);
    }
    return out.sort((a, b) => a - b).filter((x, k, all) => k === 0 || all[k - 1] !== x);
  }

  private shapeOf(keys: string[], item: Record<string, unknown>): Shape | null {
    const same = (other: readonly string[]) => other.length === keys.length && other.every((k, i) => k === keys[i]);
    if (this.last && same(this.last.keys)) return this.last;
    let shape = this.shapes.find((s) => same(s.keys));
    if (!shape) {
      if (keys.length > MAX_KEYS || keys.includes('__proto__')) return null;
      const alike = this.sample.filter((r) => same(Object.keys(r)));
      const omitted = keys.map((key) => {
        const common = key === 'id' || key === 'path' ? undefined : mostCommon(alike, key);
        return common === undefined ? emptyOfType(item[key]) : common;
      });
      shape = { index: this.shapes.length, keys, omitted, id: keys.indexOf('id'), path: keys.indexOf('path') };
      this.shapes.push(shape);
    }
    this.last = shape;
    return shape;
  }

  private encode(item: unknown): string | null {
    if (item === null || typeof item !== 'object' || Array.isArray(item) || Object.getPrototypeOf(item) !== Object.prototype) return null;
    const record = item as Record<string, unknown>;
    if (typeof record.id !== 'string') return null;
    const keys = Object.keys(record);
    const shape = this.shapeOf(keys, record);
    if (!shape) return null;
    const out: unknown[] = [shape.index, 0];
    let mask = 0;
    for (let k = 0; k < keys.length; k++) {
      if (k === shape.id) continue;
      const v = record[keys[k]];
      if (isOmitted(shape.omitted[k], v)) continue;
      if (k === shape.path) {
        // A path is its folder's number and its name.
        if (typeof v !== 'string') return null;
        const cut = Math.max(v.lastIndexOf('/'), v.lastIndexOf('\\')) + 1;
        out.push(this.folder(v.slice(0, cut)), v.slice(cut));
        mask |= 1 << k;
      } else {
        if (!plainJson(v)) return null;
        out.push(v);
        mask |= 1 << k;
      }
    }
    out[1] = mask;
    return JSON.stringify(out);
  }

  private folder(dir: string): number {
    let i = this.folderIndex.get(dir);
    if (i === undefined) {
      i = this.folders.length;
      this.folders.push(dir);
      this.folderIndex.set(dir, i);
    }
    return i;
  }

  /** The book at an index as the back end sent it. */
  build(i: number): BookListItem {
    if (this.whole.has(i)) return this.whole.get(i) as BookListItem;
    return this.fromValues(i, JSON.parse(this.decoder.decode(this.bytes.subarray(this.starts[i], this.starts[i + 1]))) as unknown[]);
  }

  /** The books at these indexes, their texts parsed as one (a selection of thousands). */
  buildMany(indexes: readonly number[]): BookListItem[] {
    const out = new Array<BookListItem>(indexes.length);
    const texts: number[] = [];
    let size = 2;
    indexes.forEach((i, k) => {
      if (this.whole.has(i)) out[k] = this.whole.get(i) as BookListItem;
      else {
        texts.push(k);
        size += this.starts[i + 1] - this.starts[i] + 1;
      }
    });
    if (texts.length === 0) return out;
    const joined = new Uint8Array(size);
    let at = 0;
    joined[at++] = 0x5b;
    texts.forEach((k, n) => {
      const i = indexes[k];
      if (n > 0) joined[at++] = 0x2c;
      joined.set(this.bytes.subarray(this.starts[i], this.starts[i + 1]), at);
      at += this.starts[i + 1] - this.starts[i];
    });
    joined[at++] = 0x5d;
    const values = JSON.parse(this.decoder.decode(joined.subarray(0, at))) as unknown[][];
    texts.forEach((k, n) => {
      out[k] = this.fromValues(indexes[k], values[n]);
    });
    return out;
  }

  private fromValues(i: number, v: unknown[]): BookListItem {
    const shape = this.shapes[v[0] as number];
    const mask = v[1] as number;
    // A copy of the shape's record of left-out values keeps its keys in order and its layout
    // shared; only what this book has of its own is set on it.
    const out: Record<string, unknown> = { ...this.templateOf(shape) };
    let j = 2;
    for (let k = 0; k < shape.keys.length; k++) {
      const key = shape.keys[k];
      if (k === shape.id) out[key] = this.id(i);
      else if (!(mask & (1 << k))) {
        if (shape.omitted[k] === EMPTY_ARRAY) out[key] = [];
      } else if (k === shape.path) {
        out[key] = this.folders[v[j] as number] + (v[j + 1] as string);
        j += 2;
      } else out[key] = v[j++];
    }
    return out as unknown as BookListItem;
  }

  private readonly templates = new Map<Shape, Record<string, unknown>>();
  private templateOf(shape: Shape): Record<string, unknown> {
    let t = this.templates.get(shape);
    if (!t) {
      t = {};
      shape.keys.forEach((key, k) => {
        t![key] = shape.omitted[k] === EMPTY_ARRAY ? null : shape.omitted[k];
      });
      this.templates.set(shape, t);
    }
    return t;
  }
}

/** The books of a list in order, each asked for by its index; their ids at hand. */
export class BookList {
  private static none: BookList | null = null;
  static get empty(): BookList {
    return (BookList.none ??= new BookList(new Store()));
  }

  /** A list of these records. */
  static of(items: readonly unknown[]): BookList {
    const b = new BookListBuilder();
    for (const x of items) b.push(x);
    return b.finish();
  }

  // A list answered in slices is first shown by its first screen: a view of the books in so far.
  constructor(private readonly store: Store, private readonly count = store.count,
    private readonly changed: ReadonlyMap<number, BookListItem> = new Map()) {}

  get length() {
    return this.count;
  }

  /** The ids in list order, made on first use; not to be changed. */
  get ids(): readonly string[] {
    return this.store.ids(this.count) as string[];
  }

  /** The index of the first book with this id; -1 when none has it. */
  indexOf(id: string): number {
    return this.store.indexesOf(new Set([id]), this.count)[0] ?? -1;
  }

  /** The id of the book at an index. */
  id(index: number): string {
    return this.store.id(index) as string;
  }

  /** The book at an index; undefined beyond the list. The same object while it is drawn. */
  get(index: number): BookListItem | undefined {
    if (!Number.isInteger(index) || index < 0 || index >= this.count) return undefined;
    const changed = this.changed.get(index);
    if (changed) return changed;
    const kept = this.store.kept;
    let book = kept.get(index);
    if (book) kept.delete(index);
    else {
      book = this.store.build(index);
      if (kept.size >= KEPT) kept.delete(kept.keys().next().value!);
    }
    kept.set(index, book);
    return book;
  }

  /** The books whose ids are in the set, in list order (built without pushing drawn ones out). */
  selected(ids: ReadonlySet<string>): BookListItem[] {
    const at = this.store.indexesOf(ids, this.count);
    const out = at.map((i) => this.changed.get(i) ?? this.store.kept.get(i));
    const missing = at.filter((_, k) => !out[k]);
    if (missing.length === 0) return out as BookListItem[];
    const built = this.store.buildMany(missing);
    let n = 0;
    return out.map((b) => b ?? built[n++]);
  }

  /** The list with the change applied to the named books; the others stay the same objects. */
  patched(ids: ReadonlySet<string>, patch: BookPatch): BookList {
    const at = this.store.indexesOf(ids, this.count);
    if (at.length === 0) return this;
    const changed = new Map(this.changed);
    for (const i of at) changed.set(i, { ...this.get(i)!, ...patch });
    return new BookList(this.store, this.count, changed);
  }
}

/** Gathers the books of a list one by one, as its answer is read. */
export class BookListBuilder {
  private readonly store = new Store();
  push(item: unknown) {
    this.store.add(item);
  }
  /** The books gathered so far; later ones do not join it. */
  snapshot(): BookList {
    return new BookList(this.store);
  }
  finish(): BookList {
    this.store.trim();
    return new BookList(this.store);
  }
}
