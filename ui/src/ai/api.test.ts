import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { aiApi } = await import('./api');

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
});

const config = (model: string, baseUrl: string) => ({ id: 'ollama', model, visionModel: 'llava', baseUrl });

describe('aiApi', () => {
  it.each([
    ['status', () => aiApi.status('openai'), 'ai_status', { provider: 'openai' }],
    ['status without a provider', () => aiApi.status(), 'ai_status', { provider: null }],
    ['setKey', () => aiApi.setKey('sk-1', 'openai'), 'ai_set_key', { key: 'sk-1', provider: 'openai' }],
    ['setKey removing', () => aiApi.setKey(null, 'groq'), 'ai_set_key', { key: null, provider: 'groq' }],
    ['testKey, empty base address', () => aiApi.testKey('openai', ''), 'ai_test_key', { provider: 'openai', baseUrl: null }],
    ['testKey with a base address', () => aiApi.testKey('custom', 'https://h/v1'), 'ai_test_key', { provider: 'custom', baseUrl: 'https://h/v1' }],
    ['providers', () => aiApi.providers(), 'ai_providers', {}],
    ['translateLines, nothing chosen', () => aiApi.translateLines(['a', 'b'], 'ko', config('', '')), 'ai_translate_lines',
      { lines: ['a', 'b'], to: 'ko', provider: 'ollama', model: null, baseUrl: null }],
    ['translateLines with model and address', () => aiApi.translateLines(['a'], 'de', config('qwen', 'http://127.0.0.1:9/')),
      'ai_translate_lines', { lines: ['a'], to: 'de', provider: 'ollama', model: 'qwen', baseUrl: 'http://127.0.0.1:9/' }],
    ['listModels', () => aiApi.listModels('ollama', undefined), 'ai_list_models', { provider: 'ollama', baseUrl: null }],
    ['probeLocal', () => aiApi.probeLocal(), 'ai_probe_local', {}],
    ['modelCaps', () => aiApi.modelCaps('lmstudio', 'm', 'http://127.0.0.1:1234'), 'ai_model_caps',
      { provider: 'lmstudio', model: 'm', baseUrl: 'http://127.0.0.1:1234' }],
    ['run', () => aiApi.run({ task: 'recap', bookId: 'b', model: 'x' }), 'ai_run', { req: { task: 'recap', bookId: 'b', model: 'x' } }],
    ['cancel', () => aiApi.cancel('ai-1-1'), 'ai_cancel', { id: 'ai-1-1' }],
    ['cachedBubbles', () => aiApi.cachedBubbles('b', 3), 'ai_cached_bubbles', { bookId: 'b', pageIndex: 3 }],
    ['cachedCharacters', () => aiApi.cachedCharacters('b', 2, 0.25), 'ai_cached_characters', { bookId: 'b', chapter: 2, ratio: 0.25 }],
    ['clearCache of a book', () => aiApi.clearCache('b'), 'ai_clear_cache', { bookId: 'b' }],
    ['clearCache of every book', () => aiApi.clearCache(null), 'ai_clear_cache', { bookId: null }],
  ] as const)('%s sends its command and argument keys', async (_name, call, command, args) => {
    await call();
    expect(invoke.mock.calls).toEqual([[command, args]]);
  });

  it('rejects with the back end text unchanged', async () => {
    invoke.mockRejectedValue('Der API-Schlüssel ist ungültig.');
    await expect(aiApi.testKey('openai')).rejects.toBe('Der API-Schlüssel ist ungültig.');
  });
});
