import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { annotationsApi } = await import('./api');

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
});

describe('annotationsApi', () => {
  it('passes the argument keys of the commands', async () => {
    await annotationsApi.addHighlight({ bookId: 'b', text: 't' });
    await annotationsApi.addHighlight({ bookId: 'b', text: 't', note: 'n' });
    expect(invoke.mock.calls).toEqual([
      ['annot_add_highlight', { input: { bookId: 'b', text: 't', note: '' } }],
      ['annot_add_highlight', { input: { bookId: 'b', text: 't', note: 'n' } }],
    ]);
  });
});
