// The assistant client: everything the assistant's screens and read-aloud's learning mode share.
export { aiApi, type CachedResult } from './api';
export {
  activeProviderId,
  aiSettings,
  DEFAULT_PROVIDER,
  providerConfig,
  saveProviderConfig,
  selectProvider,
  type AiSettings,
  type ProviderConfigPatch,
} from './config';
export { loadProviders, useProviders } from './providers';
export { aiStatus, formatUsd, refreshAiStatus, setAiStatus, useAiStatus } from './status';
export { modelForTask, runAiTask, runRequest, STREAM_EVENT, UNCLAIMED_MS, type AiRunHandle, type AiRunHandlers } from './stream';
export type * from './types';
