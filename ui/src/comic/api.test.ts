import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { comicApi, cachedAnalysis, hqPageUrl } = await import('./api');

beforeEach(() => {
  invoke.mockClear();
  invoke.mockImplementation(async () => null);
});

describe('comic command wrappers', () => {
  it.each([
    ['analyze', ['b1', 3], 'comic_analyze', { id: 'b1', page: 3 }],
    ['savePage', ['b1', 0, '/tmp/p.png'], 'comic_save_page', { id: 'b1', page: 0, path: '/tmp/p.png' }],
    ['copyPage', ['b1', 2], 'comic_copy_page', { id: 'b1', page: 2 }],
    ['setCover', ['b1', 4], 'comic_set_cover', { id: 'b1', page: 4 }],
    ['convert', ['b1', 'webp'], 'comic_convert', { id: 'b1', mode: 'webp' }],
    ['cancel', ['job-1'], 'comic_convert_cancel', { jobId: 'job-1' }],
    ['replaceOriginal', ['b1', '/x.cbz'], 'comic_replace_original', { bookId: 'b1', newPath: '/x.cbz' }],
    ['keepBoth', ['/x.cbz'], 'comic_keep_both', { newPath: '/x.cbz' }],
  ] as const)('%s sends its command and keys', async (method, args, command, sent) => {
    invoke.mockResolvedValueOnce(null);
    await (comicApi[method] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(invoke).toHaveBeenCalledWith(command, sent);
  });
});

describe('cachedAnalysis', () => {
  it('asks once per page and shares the request', async () => {
    const analysis = { width: 100, height: 200, crop: null, panelsLtr: [], panelsRtl: [] };
    invoke.mockResolvedValue(analysis);
    const [a, b] = await Promise.all([cachedAnalysis('bk', 1), cachedAnalysis('bk', 1)]);
    expect(a).toEqual(analysis);
    expect(b).toBe(a);
    expect(invoke).toHaveBeenCalledTimes(1);
    await cachedAnalysis('bk', 2);
    expect(invoke).toHaveBeenCalledTimes(2);
    expect(invoke).toHaveBeenLastCalledWith('comic_analyze', { id: 'bk', page: 2 });
  });

  it('keeps a failed analysis as null without asking again', async () => {
    invoke.mockRejectedValue('page out of range');
    expect(await cachedAnalysis('other', 9)).toBeNull();
    expect(await cachedAnalysis('other', 9)).toBeNull();
    expect(invoke).toHaveBeenCalledTimes(1);
  });
});

describe('hqPageUrl', () => {
  it('names the hq route with page and width', () => {
    expect(hqPageUrl('ab12', 3, 1536)).toMatch(/hq\/ab12\/3\/1536$/);
  });
});
