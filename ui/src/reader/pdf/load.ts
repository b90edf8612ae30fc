// Opens a book's PDF through the content scheme in ranges: the first chunk up front, then only
// what PDF.js asks for. Nothing is fetched in the background, and document code never runs.
import { fileUrl } from '../../api/content';
import { RANGE_CHUNK } from './layout';
import { BundledCMaps, BundledFonts } from './resources';

type PdfJs = typeof import('pdfjs-dist');
export type PdfDocument = import('pdfjs-dist').PDFDocumentProxy;

let lib: Promise<PdfJs> | null = null;

/** PDF.js with its worker served from the interface's own files. */
export function pdfjs(): Promise<PdfJs> {
  lib ??= Promise.all([import('pdfjs-dist'), import('pdfjs-dist/build/pdf.worker.min.mjs?url')]).then(([m, w]) => {
    m.GlobalWorkerOptions.workerSrc = w.default;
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

/** The file's length from a HEAD request, or the failure that ends the load. */
export async function fileLength(url: string, fetchFn: Fetch = fetch): Promise<number> {
  let res: Response;
  try {
    res = await fetchFn(url, { method: 'HEAD' });
  } catch {
    throw new Error('pdf: file unavailable');
  }
  const length = Number(res.headers.get('Content-Length'));
  if (!res.ok || !Number.isFinite(length) || length <= 0) throw new Error('pdf: file unavailable');
  return length;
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

export function loadPdf(bookId: string): PdfLoad {
  const url = fileUrl(bookId);
  let cancelled = false;
  let task: { destroy(): Promise<void> } | null = null;
  const promise = (async () => {
    const [m, length] = await Promise.all([pdfjs(), fileLength(url)]);
    const first = await fetchRange(url, 0, Math.min(length, RANGE_CHUNK));
    if (cancelled) throw new Error('pdf: cancelled');
    const transport = new m.PDFDataRangeTransport(length, first);
    transport.requestDataRange = (begin: number, end: number) => {
      fetchRange(url, begin, end).then(
        (bytes) => {
          if (!cancelled) transport.onDataRange(begin, bytes);
        },
        (e) => console.warn('[pdf] range fetch failed', e),
      );
    };
    const loading = m.getDocument({ range: transport, length, ...DOCUMENT_OPTIONS });
    task = loading;
    if (cancelled) {
      void loading.destroy();
      throw new Error('pdf: cancelled');
    }
    return loading.promise;
  })();
  return {
    promise,
    destroy() {
      cancelled = true;
      void task?.destroy();
    },
  };
}
