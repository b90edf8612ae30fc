import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { aiApi } = await import('./api');

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
});

describe('aiApi', () => {
  it('passes the argument keys of the commands', async () => {
    await aiApi.testKey('openai', '');
    expect(invoke.mock.calls).toEqual([['ai_test_key', { provider: 'openai', baseUrl: null }]]);
  });
});
