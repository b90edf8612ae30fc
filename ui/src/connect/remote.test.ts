import { describe, expect, test, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

import type { RemoteState } from './api';
import {
  buildRemoteState, copyRemoteUrl, createStateReporter, idleState, isActivePane, lanPrefix, redactToken, runRemoteCommand, startRemote, stopRemote,
  type RemoteTarget,
} from './remote';
import { connectStore } from './store';

describe('lanPrefix', () => {
  test.each([
    ['http://192.168.1.20:47321/?t=abc', '192.168.1.'],
    ['http://192.168.0.12/', '192.168.0.'],
    ['http://10.0.0.5:8080/remote?t=x', '10.0.0.'],
    ['http://desk-pc.local:47321/?t=x', 'desk-pc.local'],
    ['http://[fe80::1]:80/', '[fe80::1]'],
    ['not a url', 'not a url'],
    ['172.16.4.9', '172.16.4.'],
  ])('%s gives %s', (url, prefix) => {
    expect(lanPrefix(url)).toBe(prefix);
  });
});

function target(over: Partial<RemoteTarget> = {}) {
  const handle = { next: vi.fn(), prev: vi.fn() };
  const tts = { toggle: vi.fn(), nextSentence: vi.fn(), prevSentence: vi.fn() };
  return { handle, tts, toggleBars: vi.fn(), ...over } as RemoteTarget & { handle: typeof handle; tts: typeof tts; toggleBars: ReturnType<typeof vi.fn> };
}

describe('runRemoteCommand', () => {
  test.each([
    ['next', (c: ReturnType<typeof target>) => c.handle.next],
    ['prev', (c: ReturnType<typeof target>) => c.handle.prev],
    ['tts', (c: ReturnType<typeof target>) => c.tts.toggle],
    ['tts-next', (c: ReturnType<typeof target>) => c.tts.nextSentence],
    ['tts-prev', (c: ReturnType<typeof target>) => c.tts.prevSentence],
    ['bars', (c: ReturnType<typeof target>) => c.toggleBars],
  ])('%s', (word, pick) => {
    const c = target();
    runRemoteCommand(c, word);
    const all = [c.handle.next, c.handle.prev, c.tts.toggle, c.tts.nextSentence, c.tts.prevSentence, c.toggleBars];
    for (const fn of all) expect(fn).toHaveBeenCalledTimes(fn === pick(c) ? 1 : 0);
  });

  test('the reader’s own read-aloud toggle wins; unknown words and a loading reader do nothing', () => {
    const own = vi.fn();
    const c = target({ toggleTts: own });
    runRemoteCommand(c, 'tts');
    expect(own).toHaveBeenCalledTimes(1);
    expect(c.tts.toggle).not.toHaveBeenCalled();
    expect(() => runRemoteCommand({ handle: null }, 'next')).not.toThrow();
    expect(() => runRemoteCommand({ handle: null }, 'bars')).not.toThrow();
    runRemoteCommand(c, 'delete-everything');
    expect(c.handle.next).not.toHaveBeenCalled();
  });

  test.each([
    [null, false, 'left', true],
    [null, true, 'right', true],
    ['left', false, 'right', true],
    ['left', true, 'left', true],
    ['left', true, 'right', false],
    ['right', true, 'right', true],
  ] as const)('pane %s split %s active %s acts: %s', (side, split, active, acts) => {
    expect(isActivePane(side, split, active)).toBe(acts);
  });
});

function fakeTimers() {
  let now = 10_000;
  const timers = new Map<number, { at: number; fn: () => void }>();
  let id = 0;
  return {
    clock: {
      now: () => now,
      setTimeout: (fn: () => void, ms: number) => (timers.set(++id, { at: now + ms, fn }), id),
      clearTimeout: (i: unknown) => void timers.delete(i as number),
    },
    advance(ms: number) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = end;
    },
    count: () => timers.size,
  };
}

describe('state reports', () => {
  const state = (progress: number): RemoteState => ({ bookId: 'b', title: 'T', label: null, progress, tts: 'idle' });

  test('turns faster than 400 ms send at most one report per 400 ms, the last state always', () => {
    const t = fakeTimers();
    let progress = 0;
    const sent: number[] = [];
    const at: number[] = [];
    const r = createStateReporter(() => state(progress), async (s) => void (sent.push(s.progress), at.push(t.clock.now())), t.clock);
    r.schedule(true);
    t.advance(0);
    expect(sent).toEqual([0]);
    // Ten turns 100 ms apart.
    for (let i = 1; i <= 10; i++) {
      progress = i / 10;
      r.schedule(true);
      t.advance(100);
      expect(t.count()).toBeLessThanOrEqual(1);
    }
    t.advance(400);
    expect(sent).toEqual([0, 0.4, 0.8, 1]);
    for (let i = 1; i < at.length; i++) expect(at[i] - at[i - 1]).toBeGreaterThanOrEqual(400);
  });

  test('a report long after the last one leaves at once', () => {
    const t = fakeTimers();
    const send = vi.fn(async () => null);
    const r = createStateReporter(() => state(0.5), send, t.clock);
    r.schedule(true);
    t.advance(0);
    t.advance(5_000);
    r.schedule(true);
    t.advance(0);
    expect(send).toHaveBeenCalledTimes(2);
  });

  test('no server or an inactive pane schedules nothing; cancel drops a pending report; a failed send is ignored', () => {
    const t = fakeTimers();
    const send = vi.fn(() => Promise.reject(new Error('gone')));
    const r = createStateReporter(() => state(0), send, t.clock);
    r.schedule(false);
    expect(r.pending()).toBe(false);
    r.schedule(true);
    t.advance(0);
    r.schedule(true);
    expect(r.pending()).toBe(true);
    r.cancel();
    t.advance(1_000);
    expect(send).toHaveBeenCalledTimes(1);
  });

  test('the idle state', () => {
    expect(idleState()).toEqual({ bookId: null, title: null, label: null, progress: 0, tts: 'idle' });
  });
});

describe('the token stays out of logged texts', () => {
  test.each([
    ['http://192.168.0.2:47321/?t=s3cr3tT0ken', 'http://192.168.0.2:47321/?t=…'],
    ['failed at http://h/x?a=1&t=abc#frag', 'failed at http://h/x?a=1&t=…#frag'],
    ['http://h/?t=abc and http://h/?t=def', 'http://h/?t=… and http://h/?t=…'],
    ['no address here', 'no address here'],
    ['http://h/?at=keep', 'http://h/?at=keep'],
  ])('%s', (text, want) => {
    expect(redactToken(text)).toBe(want);
  });

  test('a failing start rejects with the token masked; the store stays empty', async () => {
    invoke.mockRejectedValueOnce('bind failed for http://10.0.0.2:1/?t=abcdef');
    await expect(startRemote()).rejects.toThrow('bind failed for http://10.0.0.2:1/?t=…');
    expect(connectStore.get().remote).toBeNull();
  });

  test('start and stop keep the store in step; a failing stop still clears it', async () => {
    const info = { url: 'http://10.0.0.2:1/?t=abc', ip: '10.0.0.2', port: 1, qrSvg: '<svg/>' };
    invoke.mockResolvedValueOnce(info);
    expect(await startRemote()).toEqual(info);
    expect(invoke).toHaveBeenLastCalledWith('remote_start', {});
    expect(connectStore.get().remote).toEqual(info);
    invoke.mockRejectedValueOnce(new Error('gone'));
    await stopRemote();
    expect(connectStore.get().remote).toBeNull();
  });

  test('copying never rejects', async () => {
    expect(await copyRemoteUrl('http://h/?t=a', { writeText: async () => {} })).toBe(true);
    expect(await copyRemoteUrl('http://h/?t=a', { writeText: () => Promise.reject(new Error('http://h/?t=a')) })).toBe(false);
    expect(await copyRemoteUrl('http://h/?t=a', undefined)).toBe(false);
  });
});

describe('buildRemoteState', () => {
  const base = { bookId: 'b', title: 'T', label: 'Chapter 2', progress: 0.4, storedProgress: 0.1, tts: 'playing' as const };
  test.each([
    ['the reader’s progress', base, { label: 'Chapter 2', progress: 0.4, tts: 'playing' }],
    ['stored progress while loading', { ...base, progress: null, label: undefined }, { label: null, progress: 0.1, tts: 'playing' }],
    ['progress 0 is kept', { ...base, progress: 0 }, { progress: 0 }],
    ['nothing known', { ...base, progress: undefined, storedProgress: undefined, tts: undefined }, { progress: 0, tts: 'idle' }],
  ])('%s', (_n, src, want) => {
    expect(buildRemoteState(src)).toMatchObject({ bookId: 'b', title: 'T', ...want });
  });
});
