// The one place that knows how the interface reaches the back end: the desktop shell's script
// bridge, or the browser bridge's loopback HTTP routes. Nothing above this file knows which:
// either hands over each answer as a Response, read here the same way.
import { JsonArraySlicer } from './jsonArray';

export type Unlisten = () => void;
export interface BackendEvent<T = unknown> {
  event: string;
  payload: T;
}

interface DesktopBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<Response>;
  listen(event: string, handler: (e: BackendEvent) => void): Unlisten;
  contentBase: string;
}

declare global {
  interface Window {
    __ORVEL_DESKTOP__?: DesktopBridge;
  }
}

const desktop = (): DesktopBridge | undefined => (typeof window !== 'undefined' ? window.__ORVEL_DESKTOP__ : undefined);

export function bridgeKind(): 'desktop' | 'browser' {
  return desktop() ? 'desktop' : 'browser';
}

/** The browser bridge's token: commands carry it in a header, the page it serves names it. */
function bridgeToken(): string {
  if (typeof document === 'undefined') return '';
  const meta = document.querySelector('meta[name="orvel-token"]');
  const fromPage = meta?.getAttribute('content');
  if (fromPage) return fromPage;
  return new URLSearchParams(window.location.search).get('token') ?? '';
}

/** Calls a back-end command; rejects with the command's error text. */
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return answerOf<T>(await call(name, args), name);
}

/** Where the items of a long list go as they are parsed, instead of an array. */
export interface ListCollector<T, R> {
  push(item: T): void;
  finish(): R;
}

/**
 * Calls a command that answers a long list. The items are parsed a slice at a time as they
 * arrive; `first` gets the first FIRST_ITEMS of them (copied) as soon as they are in, when the
 * list is longer, and the promise the whole list. With a collector the items go to it as they
 * are parsed and the promise gets what it finishes with (nothing pushed when the answer is not
 * an array).
 */
export async function invokeList<T>(name: string, args: Record<string, unknown>, first?: (items: T[]) => void): Promise<T[]>;
export async function invokeList<T, R>(name: string, args: Record<string, unknown>, first: ((items: T[]) => void) | undefined,
  collector: ListCollector<T, R>): Promise<R>;
export async function invokeList<T, R>(name: string, args: Record<string, unknown>, first?: (items: T[]) => void,
  collector?: ListCollector<T, R>): Promise<T[] | R> {
  const sink = collector as ListCollector<unknown, unknown> | undefined;
  listsReading++;
  try {
    return answerOf<T[] | R>(await call(name, args), name, first as ((items: unknown[]) => void) | undefined, sink);
  } finally {
    listsReading--;
    listReadAt = performance.now();
  }
}

let listsReading = 0;
let listReadAt = -Infinity;

/**
 * Whether a long list is on its way or being read, or was read in the last `ms`: work that can
 * wait leaves the page's time to it and to the screen it fills.
 */
export const readingList = (ms = 0) => listsReading > 0 || performance.now() - listReadAt < ms;

function collected(answer: unknown, collector?: ListCollector<unknown, unknown>): unknown {
  if (!collector) return answer;
  if (Array.isArray(answer)) for (const x of answer) collector.push(x);
  return collector.finish();
}

/** Items enough for the first screen of a large window with the smallest covers. */
export const FIRST_ITEMS = 600;
// Answers below this size are parsed in one go.
const SLICED_ANSWER = 1 << 20;
// Items parsed at a time, and how long the page is held before it may draw and take input.
const SLICE_ITEMS = 2000;
const SLICE_MS = 8;

function call(name: string, args: Record<string, unknown>): Promise<Response> {
  const d = desktop();
  if (d) return d.invoke(name, args);
  return fetch(`/ipc/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Orvel-Token': bridgeToken() },
    credentials: 'same-origin',
    body: JSON.stringify(args),
  });
}

async function answerOf<T>(res: Response, name: string, first?: (items: unknown[]) => void,
  collector?: ListCollector<unknown, unknown>): Promise<T> {
  // A few commands answer raw bytes (synthesised audio), handed over as an ArrayBuffer.
  const type = res.headers.get('Content-Type') ?? '';
  if (res.ok && /^(application\/octet-stream|audio\/)/.test(type)) return (await res.arrayBuffer()) as T;
  const length = Number(res.headers.get('Content-Length') ?? NaN);
  if (res.ok && res.body && (first || length >= SLICED_ANSWER)) return (await slicedAnswer(res.body, name, first, collector)) as T;
  const text = await res.text();
  let body: unknown = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    if (!res.ok) throw text || `HTTP ${res.status}`;
    throw `invalid answer of ${name}`;
  }
  if (!res.ok) {
    const err = (body as { error?: unknown } | null)?.error;
    throw typeof err === 'string' ? err : `HTTP ${res.status}`;
  }
  return collected(body, collector) as T;
}

// A window's message to itself wakes the page as the next task. A MessageChannel's message would
// too, but WebKit routes those through another process, which is busy passing a long answer on
// while one is read: each wake-up then came tens or hundreds of ms late.
const WAKE = `orvel-next-task-${Math.random().toString(36).slice(2)}`;
const woken: (() => void)[] = [];
const canWake = typeof window !== 'undefined' && typeof window.postMessage === 'function';
// Heard first (captured, from the page's start) and kept from the page's own listeners.
if (canWake) {
  window.addEventListener('message', (e) => {
    if (e.data !== WAKE) return;
    e.stopImmediatePropagation();
    woken.shift()?.();
  }, true);
}

/** Lets the page draw and take input, as a task of its own: a timer would be held back when nested. */
export function nextTask(): Promise<void> {
  if (!canWake) return new Promise((r) => setTimeout(r, 0));
  return new Promise((resolve) => {
    woken.push(resolve);
    window.postMessage(WAKE, '*');
  });
}

/** Waits for the next frame to be drawn, or a short while where frames are not drawn (a hidden page). */
function afterPaint(): Promise<void> {
  if (typeof requestAnimationFrame !== 'function') return nextTask();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 100);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      void nextTask().then(resolve);
    });
  });
}

// A long answer read in fresh pieces leaves megabytes of them to the page's allocator after it
// is parsed; a byte stream (as a fetch body is) is read into one buffer again and again instead.
const PIECE = 1 << 16;

/** The bytes of a body a piece at a time; null at its end. Each piece is valid until the next read. */
function pieces(body: ReadableStream<Uint8Array>): { read(): Promise<Uint8Array | null>; cancel(): Promise<void> } {
  let byob: ReadableStreamBYOBReader | null = null;
  try {
    byob = body.getReader({ mode: 'byob' });
  } catch {
    // Not a byte stream.
  }
  if (!byob) {
    // Not a byte stream: its chunks can be megabytes (WebKit hands a custom scheme's body over
    // in a few), so they are read a piece at a time too, and the page draws in between.
    const plain = body.getReader();
    let rest: Uint8Array | null = null;
    return {
      async read() {
        while (!rest?.length) {
          const { value } = await plain.read();
          if (!value) return null;
          rest = value;
        }
        const piece = rest.subarray(0, PIECE);
        rest = rest.subarray(piece.length);
        return piece;
      },
      cancel: () => plain.cancel(),
    };
  }
  const reader = byob;
  let buffer = new ArrayBuffer(PIECE);
  return {
    async read() {
      const { done, value } = await reader.read(new Uint8Array(buffer));
      if (value) buffer = value.buffer as ArrayBuffer;
      return done ? null : value!;
    },
    cancel: () => reader.cancel(),
  };
}

async function slicedAnswer(body: ReadableStream<Uint8Array>, name: string, first?: (items: unknown[]) => void,
  collector?: ListCollector<unknown, unknown>): Promise<unknown> {
  const reader = pieces(body);
  const decoder = new TextDecoder();
  const slicer = new JsonArraySlicer();
  const items: unknown[] = [];
  const sink = collector ?? { push: (x: unknown) => items.push(x), finish: () => items };
  // The items parsed while the first screen is due, for `first`.
  let head: unknown[] | null = first ? [] : null;
  let since = performance.now();
  const take = () => {
    for (const x of parsed(slicer.take.bind(slicer), name)) {
      head?.push(x);
      sink.push(x);
    }
  };
  // Pieces already received are read without a pause in between, so the pause comes from here.
  const pause = async () => {
    if (performance.now() - since < SLICE_MS) return;
    await nextTask();
    since = performance.now();
  };
  // Parses the complete items in slices, letting the page draw between them.
  const drain = async () => {
    for (;;) {
      const limit = head ? FIRST_ITEMS : SLICE_ITEMS;
      slicer.scan(limit);
      if (slicer.ready < limit) {
        // What is complete is parsed now: text left waiting would be copied again with each piece.
        if (!head && slicer.ready > 0) take();
        return pause();
      }
      take();
      if (head) {
        const screen = head;
        head = null;
        first!(screen);
        await afterPaint();
        since = performance.now();
      } else await pause();
    }
  };
  try {
    for (;;) {
      const value = await reader.read();
      if (!value) break;
      slicer.push(decoder.decode(value, { stream: true }));
      await drain();
    }
  } catch (e) {
    void reader.cancel().catch(() => {});
    throw e;
  }
  slicer.push(decoder.decode());
  await drain();
  const rest = parsed(() => slicer.finish(), name);
  if (!rest.array) return collector ? collector.finish() : rest.value;
  for (const x of rest.items) sink.push(x);
  return sink.finish();
}

function parsed<T>(parse: () => T, name: string): T {
  try {
    return parse();
  } catch {
    throw `invalid answer of ${name}`;
  }
}

type Handler = (e: BackendEvent) => void;
let source: EventSource | undefined;
const handlers = new Map<string, Set<Handler>>();

function ensureSource(event: string) {
  if (!source) source = new EventSource('/events', { withCredentials: true });
  if (!handlers.has(event)) {
    handlers.set(event, new Set());
    source.addEventListener(event, (msg) => {
      const data = (msg as MessageEvent<string>).data;
      const payload = data ? JSON.parse(data) : null;
      for (const h of handlers.get(event) ?? []) h({ event, payload });
    });
  }
}

/** Listens to a back-end event; answers the function that stops listening. */
export async function listen<T = unknown>(event: string, handler: (e: BackendEvent<T>) => void): Promise<Unlisten> {
  const d = desktop();
  if (d) return d.listen(event, handler as Handler);
  ensureSource(event);
  handlers.get(event)!.add(handler as Handler);
  return () => {
    handlers.get(event)?.delete(handler as Handler);
  };
}

/** The address of a content-scheme path ("cover/<id>", "res/<id>/<path>"). */
export function contentUrl(path: string): string {
  const d = desktop();
  return (d ? d.contentBase : '/orvel/') + path;
}
