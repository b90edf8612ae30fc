// The AI area's commands. Each wrapper only names its command and its argument keys; the promise
// rejects with the back end's error text unchanged (already translated). An absent optional value
// is sent as null, and so is an empty base address or model: the back end then uses the
// provider's own. A key passes straight from the caller's field to `ai_set_key`; nothing here
// keeps or logs it.
import { invoke } from '../api/bridge';
import type { AiRequest, AiStatus, LocalServer, ModelCaps, ModelInfo, ProviderConfig, ProviderInfo } from './types';

const orNull = (v: string | null | undefined) => (v ? v : null);

/** A stored result as the panels read it back; null when nothing is stored. */
export type CachedResult = Record<string, unknown> | null;

export const aiApi = {
  status: (provider?: string | null) => invoke<AiStatus>('ai_status', { provider: provider ?? null }),
  /** A null or empty key removes the stored one; answers the new status. */
  setKey: (key: string | null, provider?: string | null) =>
    invoke<AiStatus>('ai_set_key', { key: key ?? null, provider: provider ?? null }),
  /** Answers the translated success text ("Connected · Models found: 1"). */
  testKey: (provider: string, baseUrl?: string | null) => invoke<string>('ai_test_key', { provider, baseUrl: orNull(baseUrl) }),
  providers: () => invoke<ProviderInfo[]>('ai_providers', {}),
  /** One translation per line, in order (read-aloud's learning mode). */
  translateLines: (lines: string[], to: string, config: ProviderConfig) =>
    invoke<string[]>('ai_translate_lines', {
      lines,
      to,
      provider: config.id,
      model: orNull(config.model),
      baseUrl: orNull(config.baseUrl),
    }),
  listModels: (provider: string, baseUrl?: string | null) =>
    invoke<ModelInfo[]>('ai_list_models', { provider, baseUrl: orNull(baseUrl) }),
  probeLocal: () => invoke<LocalServer[]>('ai_probe_local', {}),
  modelCaps: (provider: string, model: string, baseUrl?: string | null) =>
    invoke<ModelCaps>('ai_model_caps', { provider, model, baseUrl: orNull(baseUrl) }),
  /** Answers the run's id at once; the run reports on `ai://stream`. */
  run: (req: AiRequest) => invoke<string>('ai_run', { req }),
  cancel: (id: string) => invoke<null>('ai_cancel', { id }),
  cachedBubbles: (bookId: string, pageIndex: number) => invoke<CachedResult>('ai_cached_bubbles', { bookId, pageIndex }),
  /** The character list stored for a reading position (chapter, ratio). */
  cachedCharacters: (bookId: string, chapter: number, ratio: number) =>
    invoke<CachedResult>('ai_cached_characters', { bookId, chapter, ratio }),
  /** Null clears the results of every book. */
  clearCache: (bookId: string | null) => invoke<unknown>('ai_clear_cache', { bookId }),
};
