import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
const handlers = new Map<string, (e: { payload: unknown }) => void>();
vi.mock('../api/bridge', () => ({
  invoke: (...a: unknown[]) => invoke(...a),
  listen: async (name: string, h: (e: { payload: unknown }) => void) => {
    handlers.set(name, h);
    return () => handlers.delete(name);
  },
}));

const { showToast, toasts } = await import('./toasts');
const dl = await import('./downloads');
const { placeMenu, stepItem } = await import('./contextMenu');
const { errorText, diagnosticsText, SilentBoundary, CrashBoundary } = await import('./errors');
const { appState, resetAppStateForTests } = await import('../stores/appState');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
  resetAppStateForTests();
});
afterEach(() => vi.useRealTimers());

describe('toasts', () => {
  it('shows at most four and times errors longer than the rest', () => {
    vi.useFakeTimers();
    for (let i = 1; i <= 5; i++) showToast(`m${i}`, i === 5 ? 'error' : 'success');
    expect(toasts().map((t) => t.message)).toEqual(['m2', 'm3', 'm4', 'm5']);
    vi.advanceTimersByTime(3200);
    expect(toasts().filter((t) => t.kind === 'success').every((t) => t.leaving)).toBe(true);
    vi.advanceTimersByTime(200);
    expect(toasts().map((t) => t.message)).toEqual(['m5']);
    vi.advanceTimersByTime(5200 - 3400 - 1);
    expect(toasts()[0].leaving).toBe(false);
    vi.advanceTimersByTime(201);
    expect(toasts()).toEqual([]);
  });
});

describe('downloads', () => {
  it('adds unknown ids at the top, updates known ones and keeps 50', async () => {
    await dl.startDownloadsListener();
    const emit = handlers.get('download://progress')!;
    for (let i = 1; i <= 51; i++) emit({ payload: { id: `d${i}`, fileName: `f${i}.epub`, received: 0, total: null, status: 'progress' } });
    expect(dl.downloads()).toHaveLength(50);
    expect(dl.downloads()[0].id).toBe('d51');
    expect(dl.downloads().some((d) => d.id === 'd1')).toBe(false);
    const v = appState().libraryVersion;
    emit({ payload: { id: 'd10', status: 'done', received: 5, total: 5, book: { id: 'b', title: 'Moby Dick' } } });
    const d10 = dl.downloads().find((d) => d.id === 'd10')!;
    expect(d10).toMatchObject({ status: 'done', fileName: 'f10.epub', received: 5 });
    expect(appState().libraryVersion).toBe(v + 1);
    expect(toasts().at(-1)).toMatchObject({ kind: 'success' });
    expect(toasts().at(-1)!.message).toContain('Moby Dick');
    dl.clearFinishedDownloads();
    expect(dl.downloads().some((d) => d.id === 'd10')).toBe(false);
  });

  it('startDownload lists the returned id by the last path segment, or reports the failure', async () => {
    invoke.mockResolvedValueOnce('job-1');
    await dl.startDownload('https://example.org/books/Moby%20Dick.epub?x=1#top');
    expect(dl.downloads()[0]).toMatchObject({ id: 'job-1', fileName: 'Moby Dick.epub', status: 'progress' });
    invoke.mockRejectedValueOnce('no network');
    expect(await dl.startDownload('https://example.org/a.epub', 'a.epub')).toBeNull();
    expect(toasts().at(-1)).toMatchObject({ kind: 'error' });
    expect(toasts().at(-1)!.message).toMatch(/: no network$/);
  });

  it('formats sizes in B, KB, MB and GB', () => {
    expect(dl.formatBytes(512)).toBe('512 B');
    expect(dl.formatBytes(1536)).toBe('1.5 KB');
    expect(dl.formatBytes(5 * 1024 ** 4)).toBe('5,120 GB');
  });
});

describe('context menu', () => {
  it('stays 8 px inside the window near the lower right corner', () => {
    expect(placeMenu(790, 590, 200, 120, 800, 600)).toEqual({ left: 592, top: 472 });
    expect(placeMenu(-5, 3, 200, 120, 800, 600)).toEqual({ left: 8, top: 8 });
  });

  it('moves through items skipping separators and wrapping', () => {
    const noop = () => {};
    const items = [{ label: 'a', onSelect: noop }, 'separator' as const, { label: 'b', onSelect: noop }, 'separator' as const];
    expect(stepItem(items, -1, 1)).toBe(0);
    expect(stepItem(items, 0, 1)).toBe(2);
    expect(stepItem(items, 2, 1)).toBe(0);
    expect(stepItem(items, 0, -1)).toBe(2);
  });
});

describe('error reporting', () => {
  it('errorText joins name and message, stack and component stack', () => {
    const e = new TypeError('boom');
    e.stack = 'at f';
    expect(errorText(e, { componentStack: '\n    in Page' })).toBe('TypeError: boom\nat f\n\n    in Page');
    expect(errorText('plain')).toBe('Error: plain\n\n');
  });

  it('the diagnostics text with the back end unreachable has "?" values and no log', async () => {
    invoke.mockRejectedValue('Command diagnostics not found');
    const text = await diagnosticsText('detail here');
    const lines = text.split('\n');
    expect(lines[0]).toBe('Orvel Reader diagnostics');
    expect(lines).toContain('app: ?');
    expect(lines).toContain('library: ? books, ? folders');
    expect(text).toContain('--- error ---\ndetail here');
    expect(text).not.toContain('--- log');
  });

  it('a failing part under SilentBoundary disappears and is logged once with its name; CrashBoundary shows a card', async () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const Boom = () => {
      throw new Error('mount failed');
    };
    const el = document.createElement('div');
    const root = createRoot(el);
    await act(async () => {
      root.render(
        <>
          <SilentBoundary name="mount:comic"><Boom /></SilentBoundary>
          <CrashBoundary variant="page"><Boom /></CrashBoundary>
          <p>still here</p>
        </>,
      );
    });
    const logs = invoke.mock.calls.filter((c) => c[0] === 'log_frontend').map((c) => (c[1] as { message: string }).message);
    expect(logs.filter((m) => m.startsWith('[mount:comic] Error: mount failed'))).toHaveLength(1);
    expect(logs.filter((m) => m.startsWith('[page] Error: mount failed'))).toHaveLength(1);
    expect(el.textContent).toContain('still here');
    expect(el.querySelector('[role=alert]')).not.toBeNull();
    act(() => root.unmount());
    spy.mockRestore();
  });
});
