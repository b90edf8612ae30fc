// Opens a book's PDF through the content scheme in ranges: the first chunk (which says the file's
// length too) and the file's end up front, side by side, then only what PDF.js asks for. Nothing
// is fetched in the background, and document code never runs.
import { fileUrl } from '../../api/content';
import { HEAD_BYTES, RANGE_CHUNK, TAIL_BYTES } from './layout';
import { BundledCMaps, BundledFonts } from './resources';
import workerSrc from 'pdfjs-dist/build/pdf.worker.min.mjs?url';

type PdfJs = typeof import('pdfjs-dist');
export type PdfDocument = import('pdfjs-dist').PDFDocumentProxy;

let lib: Promise<PdfJs> | null = null;

/** PDF.js with its worker served from the interface's own files. */
export function pdfjs(): Promise<PdfJs> {
  lib ??= import('pdfjs-dist').then((m) => {
    m.GlobalWorkerOptions.workerSrc = workerSrc;
    return m;
  });
  return lib;
}

type Fetch = (url: string, init?: RequestInit) => Promise<Response>;

/**
 * Bytes [begin, end) of the address. The route answers at most a slice per request, so short
 * answers are continued from where they stopped.
 */
export async function fetchRange(url: string, begin: number, end: number, fetchFn: Fetch = fetch): Promise<Uint8Array> {
  const out = new Uint8Array(Math.max(0, end - begin));
  let from = begin;
  while (from < end) {
    const res = await fetchFn(url, { headers: { Range: `bytes=${from}-${end - 1}` } });
    if (!res.ok) throw new Error(`range ${from}-${end}: ${res.status}`);
    const got = new Uint8Array(await res.arrayBuffer());
    if (got.length === 0) throw new Error(`range ${from}-${end}: empty response`);
    const take = Math.min(got.length, end - from);
    out.set(got.subarray(0, take), from - begin);
    from += take;
  }
  return out;
}

/**
 * The file's first `chunk` bytes and its length, both from one range request (the length is the
 * answer's Content-Range, or the whole answer's for a file sent whole), or the failure that ends
 * the load.
 */
export async function firstBytes(url: string, chunk: number, fetchFn: Fetch = fetch): Promise<{ length: number; first: Uint8Array }> {
  const unavailable = () => new Error('pdf: file unavailable');
  let res: Response;
  let got: Uint8Array;
  try {
    res = await fetchFn(url, { headers: { Range: `bytes=0-${chunk - 1}` } });
    if (!res.ok) throw unavailable();
    got = new Uint8Array(await res.arrayBuffer());
  } catch {
    throw unavailable();
  }
  const length = res.status === 206 ? Number(/\/\s*(\d+)\s*$/.exec(res.headers.get('Content-Range') ?? '')?.[1]) : got.length;
  if (!Number.isSafeInteger(length) || length <= 0 || got.length === 0) throw unavailable();
  const want = Math.min(length, chunk);
  if (got.length >= want) return { length, first: got.subarray(0, want) };
  const first = new Uint8Array(want);
  first.set(got);
  first.set(await fetchRange(url, got.length, want, fetchFn), got.length);
  return { length, first };
}

/** Bytes of the file held in memory from `begin` on, and the file's length they were read with. */
export interface HeldBytes {
  begin: number;
  bytes: Uint8Array;
  length: number;
}

/**
 * The file's last `count` bytes, from one suffix range request; null when the answer is not a
 * complete range of the file's end (the bytes are then fetched when they are asked for).
 */
export async function lastBytes(url: string, count: number, fetchFn: Fetch = fetch): Promise<HeldBytes | null> {
  try {
    const res = await fetchFn(url, { headers: { Range: `bytes=-${count}` } });
    const m = /^\s*bytes\s+(\d+)-(\d+)\s*\/\s*(\d+)\s*$/.exec(res.headers.get('Content-Range') ?? '');
    const [begin, last, length] = m ? m.slice(1).map(Number) : [0, -1, 0];
    if (res.status !== 206 || !m || last - begin + 1 > count) {
      // Never the whole file, or more than was asked for, read for its end.
      void res.body?.cancel().catch(() => {});
      return null;
    }
    const bytes = new Uint8Array(await res.arrayBuffer());
    return last === length - 1 && bytes.length === last - begin + 1 ? { begin, bytes, length } : null;
  } catch {
    return null;
  }
}

/** A copy of [begin, end) when the held bytes cover it, else null. */
export function heldRange(held: HeldBytes | null, begin: number, end: number): Uint8Array | null {
  if (!held || begin < held.begin || end > held.begin + held.bytes.length || end < begin) return null;
  // A copy: what is handed over goes to the worker and may be taken from this side.
  return held.bytes.slice(begin - held.begin, end - held.begin);
}

export interface PdfLoad {
  promise: Promise<PdfDocument>;
  destroy(): void;
}

/** Options every document is opened with: ranges only, no code from the file. */
export const DOCUMENT_OPTIONS = {
  rangeChunkSize: RANGE_CHUNK,
  disableAutoFetch: true,
  disableStream: true,
  isEvalSupported: false,
  enableXfa: false,
  // Character maps and standard fonts come from the bundled tables, asked for by the worker.
  CMapReaderFactory: BundledCMaps,
  StandardFontDataFactory: BundledFonts,
  cMapPacked: true,
  useWorkerFetch: false,
} as const;

type PdfWorker = InstanceType<PdfJs['PDFWorker']>;

/** A worker thread for documents and PDF.js's side of it, made once PDF.js has loaded. */
interface DocumentWorker {
  thread: Worker;
  pdf: Promise<PdfWorker>;
  /** Rejects when the thread fails, to start or later. */
  failed: Promise<never>;
  broken: boolean;
}

function startWorker(): DocumentWorker {
  // Started before PDF.js itself has loaded: loading and compiling the worker's script takes
  // longer, and the file's first bytes are on their way meanwhile.
  const thread = new Worker(workerSrc, { type: 'module' });
  let fail: (e: Error) => void = () => {};
  const w: DocumentWorker = {
    thread,
    pdf: pdfjs().then((m) => m.PDFWorker.fromPort({ port: thread }) as PdfWorker),
    failed: new Promise<never>((_, reject) => (fail = reject)),
    broken: false,
  };
  w.failed.catch(() => {});
  thread.addEventListener('error', () => {
    w.broken = true;
    fail(new Error('pdf: worker failed'));
  }, { once: true });
  return w;
}

function endWorker(w: DocumentWorker) {
  void w.pdf.then((p) => p.destroy(), () => {});
  w.thread.terminate();
}

/**
 * The reader's worker, its book closed, waits here a while for the reader's next one: a new worker
 * loads and compiles its script again, a good part of a first page's time in WebKit. One is kept,
 * and not for long, since it holds its memory; other documents (a cover drawn in the library)
 * have workers of their own.
 */
let idle: { worker: DocumentWorker; timer: ReturnType<typeof setTimeout> } | null = null;
const IDLE_WORKER_MS = 5 * 60_000;

function takeWorker(): DocumentWorker {
  const kept = idle;
  if (!kept) return startWorker();
  idle = null;
  clearTimeout(kept.timer);
  // One that failed while it waited is no use.
  if (!kept.worker.broken) return kept.worker;
  endWorker(kept.worker);
  return startWorker();
}

function keepWorker(w: DocumentWorker) {
  if (w.broken || idle) return endWorker(w);
  const timer = setTimeout(() => {
    if (idle?.worker !== w) return;
    idle = null;
    endWorker(w);
  }, IDLE_WORKER_MS);
  idle = { worker: w, timer };
}

/** Starts the reader's worker ahead of its first book, kept as a closed book's is, and as long. */
export function startReaderWorker() {
  if (!idle) keepWorker(startWorker());
}

/**
 * Opens the book's PDF; with `keep` (the reader's) on the worker kept from the last such document,
 * and its worker kept in turn once this one ends.
 */
export function loadPdf(bookId: string, { keep = false } = {}): PdfLoad {
  const url = fileUrl(bookId);
  let cancelled = false;
  let task: { destroy(): Promise<void> } | null = null;
  let worker: DocumentWorker | null = keep ? takeWorker() : startWorker();
  const failed = worker.failed;
  const promise = (async () => {
    const [m, pdfWorker, { length, first }, ending] = await Promise.race([
      Promise.all([pdfjs(), worker.pdf, firstBytes(url, HEAD_BYTES), lastBytes(url, TAIL_BYTES)]),
      failed,
    ]);
    if (cancelled) throw new Error('pdf: cancelled');
    const tail = ending?.length === length ? ending : null;
    const transport = new m.PDFDataRangeTransport(length, first);
    transport.requestDataRange = (begin: number, end: number) => {
      const held = heldRange(tail, begin, end);
      // Answered a moment later, since PDF.js takes an answer only once it has asked.
      (held ? Promise.resolve(held) : fetchRange(url, begin, end)).then(
        (bytes) => {
          if (!cancelled) transport.onDataRange(begin, bytes);
        },
        (e) => console.warn('[pdf] range fetch failed', e),
      );
    };
    const loading = m.getDocument({ range: transport, length, worker: pdfWorker, ...DOCUMENT_OPTIONS });
    task = loading;
    return Promise.race([loading.promise, failed]);
  })();
  return {
    promise,
    destroy() {
      cancelled = true;
      const w = worker;
      worker = null;
      if (!w) return;
      // The document says goodbye to the worker before the worker ends or waits for the next.
      void (task?.destroy() ?? Promise.resolve()).then(() => (keep ? keepWorker(w) : endWorker(w)), () => endWorker(w));
    },
  };
}
