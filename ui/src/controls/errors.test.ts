import { expect, test, vi } from 'vitest';

const invoke = vi.fn().mockResolvedValue(null);
vi.mock('../api/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a), listen: async () => () => {} }));

const { logFrontend } = await import('./errors');

test('a phone address in a logged failure reaches the log without its access token', () => {
  logFrontend('error', 'fetch failed: http://192.168.0.12:8123/?t=0123456789abcdef0123456789abcdef&x=1 (timeout)');
  const [name, args] = invoke.mock.calls.at(-1)!;
  expect(name).toBe('log_frontend');
  expect(args.message).toBe('fetch failed: http://192.168.0.12:8123/?t=…&x=1 (timeout)');
});
