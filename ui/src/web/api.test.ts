import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { webApi } = await import('./api');

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
});

describe('webApi', () => {
  it('passes the argument keys of the commands', async () => {
    await webApi.gutendexSearch('moby', 2);
    expect(invoke.mock.calls).toEqual([['gutendex_search', { query: 'moby', filter: '', page: 2 }]]);
  });
});
