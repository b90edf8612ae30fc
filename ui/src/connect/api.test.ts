import { beforeEach, describe, expect, test, vi } from 'vitest';

const invoke = vi.fn(async () => null);
const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
vi.mock('../api/bridge', async (orig) => ({
  ...(await orig<typeof import('../api/bridge')>()),
  invoke: (...a: unknown[]) => (invoke as (...x: unknown[]) => unknown)(...a),
  listen: async (event: string, h: (e: { event: string; payload: unknown }) => void) => {
    handlers.set(event, h);
    return () => handlers.delete(event);
  },
}));

import { connectApi, onRemoteCommand, onRemoteUploaded } from './api';

beforeEach(() => {
  invoke.mockClear();
  handlers.clear();
});

describe('connectApi', () => {
  const state = { bookId: 'b1', title: 'T', label: 'p. 3', progress: 0.25, tts: 'playing' as const };
  test.each([
    ['remoteStart', () => connectApi.remoteStart(), 'remote_start', {}],
    ['remoteStop', () => connectApi.remoteStop(), 'remote_stop', {}],
    ['remoteInfo', () => connectApi.remoteInfo(), 'remote_info', {}],
    ['remoteUpdateState', () => connectApi.remoteUpdateState(state), 'remote_update_state', { state }],
    ['syncNow', () => connectApi.syncNow('/cloud/x'), 'sync_now', { folder: '/cloud/x' }],
    ['syncDevice', () => connectApi.syncDevice(), 'sync_device', {}],
    ['setWindowOpacity', () => connectApi.setWindowOpacity(0.5), 'set_window_opacity', { opacity: 0.5 }],
    ['fetchText', () => connectApi.fetchText('https://m.example/u'), 'fetch_text', { url: 'https://m.example/u' }],
  ])('%s', async (_n, call, command, args) => {
    await call();
    expect(invoke).toHaveBeenCalledWith(command, args);
  });
});

describe('connect events', () => {
  test.each([
    [{ cmd: 'next' }, ['next']],
    [{ cmd: '' }, []],
    [{ cmd: 5 }, []],
    [null, []],
    ['next', []],
  ])('remote://command %j', async (payload, want) => {
    const got: string[] = [];
    await onRemoteCommand((c) => got.push(c));
    handlers.get('remote://command')!({ event: 'remote://command', payload });
    expect(got).toEqual(want);
  });

  test.each([
    [{ title: 'Moby Dick' }, 'Moby Dick'],
    [{ title: '<b>x</b>' }, '<b>x</b>'],
    [{}, ''],
    [{ title: ['x'] }, ''],
    [null, ''],
  ])('remote://uploaded %j', async (payload, want) => {
    const got: string[] = [];
    await onRemoteUploaded((t) => got.push(t));
    handlers.get('remote://uploaded')!({ event: 'remote://uploaded', payload });
    expect(got).toEqual([want]);
  });
});
