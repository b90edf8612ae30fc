// Which worker a document opens on: the reader's kept one (or one started ahead of it), a new
// one, never a broken one; and a worker that fails ends the load with an error instead of
// leaving it waiting.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

const FILE = 2 * 1024 * 1024;

/** A stand-in for the worker thread: it records its end and can fail. */
class FakeThread extends EventTarget {
  ended = false;
  terminate() {
    this.ended = true;
  }
  fail() {
    this.dispatchEvent(new Event('error'));
  }
}

/** Documents opened, with the PDF.js worker each was opened on. */
const opened: { worker: unknown; destroy: () => Promise<void> }[] = [];
let hold: Promise<void> | null = null;

vi.mock('pdfjs-dist', () => ({
  GlobalWorkerOptions: {},
  PDFWorker: { fromPort: ({ port }: { port: FakeThread }) => ({ port, destroy: vi.fn() }) },
  PDFDataRangeTransport: class {
    constructor(public length: number, public initialData: Uint8Array) {}
    onDataRange() {}
  },
  getDocument: ({ worker }: { worker: unknown }) => {
    const doc = { worker, destroy: async () => {} };
    opened.push(doc);
    return { promise: (hold ?? Promise.resolve()).then(() => ({ numPages: 1 })), destroy: doc.destroy };
  },
}));

const { loadPdf, startReaderWorker } = await import('./load');

/** The file route: any range of a file of FILE bytes. */
async function route(_: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const range = (init?.headers as Record<string, string>).Range;
  const suffix = /^bytes=-(\d+)$/.exec(range);
  const [a, b] = suffix ? [FILE - Number(suffix[1]), FILE - 1] : /bytes=(\d+)-(\d+)/.exec(range)!.slice(1).map(Number);
  return new Response(new Uint8Array(b - a + 1), { status: 206, headers: { 'Content-Range': `bytes ${a}-${b}/${FILE}` } });
}

/** Lets the goodbyes and hand-overs queued so far run. */
const settle = () => (vi.isFakeTimers() ? vi.advanceTimersByTimeAsync(0) : new Promise((r) => setTimeout(r, 0)));

/** Opens and closes a document; answers the thread it ran on. */
async function openAndClose(keep: boolean) {
  const load = loadPdf('0123456789abcdef', { keep });
  await load.promise;
  const thread = (opened[opened.length - 1].worker as { port: FakeThread }).port;
  load.destroy();
  await settle();
  return thread;
}

beforeEach(() => {
  vi.stubGlobal('Worker', FakeThread);
  vi.stubGlobal('fetch', vi.fn(route));
  opened.length = 0;
  hold = null;
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('document workers', () => {
  test('the reader\'s next document opens on the worker its last one left', async () => {
    const first = await openAndClose(true);
    expect(first.ended).toBe(false);
    expect(await openAndClose(true)).toBe(first);
  });

  test('other documents neither take the kept worker nor leave theirs', async () => {
    const kept = await openAndClose(true);
    const other = await openAndClose(false);
    expect(other).not.toBe(kept);
    expect(other.ended).toBe(true);
    expect(kept.ended).toBe(false);
    expect(await openAndClose(true)).toBe(kept);
  });

  test('a kept worker that failed meanwhile is ended, and the next document opens on a new one', async () => {
    const kept = await openAndClose(true);
    kept.fail();
    const next = await openAndClose(true);
    expect(next).not.toBe(kept);
    expect(kept.ended).toBe(true);
    expect(next.ended).toBe(false);
  });

  test('a worker that fails while the document loads ends the load with an error, and is not kept', async () => {
    hold = new Promise(() => {});
    const load = loadPdf('0123456789abcdef', { keep: true });
    await vi.waitFor(() => expect(opened.length).toBe(1));
    const thread = (opened[0].worker as { port: FakeThread }).port;
    thread.fail();
    await expect(load.promise).rejects.toThrow('pdf: worker failed');
    load.destroy();
    await settle();
    expect(thread.ended).toBe(true);
  });

  test('a worker started ahead of the reader\'s book serves it; none is started while one is kept', async () => {
    const started: FakeThread[] = [];
    vi.stubGlobal('Worker', class extends FakeThread {
      constructor() {
        super();
        started.push(this);
      }
    });
    await openAndClose(true);
    const count = started.length;
    startReaderWorker();
    expect(started.length).toBe(count);
    // The kept worker taken by an open book: one is started ahead for the next.
    const open = loadPdf('0123456789abcdef', { keep: true });
    await open.promise;
    startReaderWorker();
    expect(started.length).toBe(count + 1);
    const ahead = started[count];
    expect(await openAndClose(true)).toBe(ahead);
    expect(ahead.ended).toBe(false);
    open.destroy();
    await settle();
  });

  test('the kept worker ends after five minutes unused', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const kept = await openAndClose(true);
    await vi.advanceTimersByTimeAsync(5 * 60_000 - 1000);
    expect(kept.ended).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(kept.ended).toBe(true);
  });
});
