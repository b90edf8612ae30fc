// The one place that knows how the interface reaches the back end: the desktop shell's script
// bridge, or the browser bridge's loopback HTTP routes. Nothing above this file knows which.

export type Unlisten = () => void;
export interface BackendEvent<T = unknown> {
  event: string;
  payload: T;
}

interface DesktopBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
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
  const d = desktop();
  if (d) return (await d.invoke(name, args)) as T;
  const res = await fetch(`/ipc/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Orvel-Token': bridgeToken() },
    credentials: 'same-origin',
    body: JSON.stringify(args),
  });
  // A few commands answer raw bytes (synthesised audio); the desktop shell hands those over as
  // an ArrayBuffer, so the browser bridge does the same.
  const type = res.headers.get('Content-Type') ?? '';
  if (res.ok && /^(application\/octet-stream|audio\/)/.test(type)) return (await res.arrayBuffer()) as T;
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
  return body as T;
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
