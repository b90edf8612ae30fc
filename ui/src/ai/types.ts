// The shapes of the assistant's commands and events, as the back end writes them.

/** US dollars per million tokens. */
export interface Price {
  input: number;
  output: number;
  cacheRead: number;
}

export interface Usage {
  input: number;
  output: number;
  cacheRead: number;
  cacheWrite: number;
}

export type JsonMode = 'schema' | 'object' | 'prompt';

/** One service or local server of the catalogue. */
export interface ProviderInfo {
  id: string;
  name: string;
  protocol: 'anthropic' | 'openai' | 'gemini' | 'ollama';
  baseUrl: string;
  needsKey: boolean;
  local: boolean;
  editBase: boolean;
  keyUrl: string;
  keyPlaceholder: string;
  defaultModel: string;
  vision: boolean;
  json: JsonMode;
  streamUsage: boolean;
  listModels: boolean;
  suggested: string[];
  busyFallback: string[];
}

/** One model of a service's list. */
export interface ModelInfo {
  id: string;
  label: string;
  context?: number;
  vision?: boolean;
  price?: Price;
}

export interface ModelCaps {
  vision: boolean;
  context: number | null;
  structured: JsonMode;
  streaming: boolean;
  local: boolean;
  price: Price | null;
}

/** A local model server that answered the probe. */
export interface LocalServer {
  provider: string;
  name: string;
  baseUrl: string;
  models: ModelInfo[];
}

export interface UsageRow {
  model: string;
  provider: string;
  modelId: string;
  usage: Usage;
  requests: number;
  costUsd: number;
  priced: boolean;
}

export interface AiStatus {
  provider: string;
  hasKey: boolean;
  keyHint: string | null;
  secure: boolean;
  keys: { provider: string; hint: string }[];
  month: string;
  usage: UsageRow[];
  totalCostUsd: number;
  models: { id: string; label: string; input: number; output: number }[];
}

export interface Upto {
  chapter: number;
  ratio: number;
}

export interface QaTurn {
  q: string;
  a: string;
}

/** What a screen asks of a run; the client adds the service, its address and the model. */
export interface AiRequest {
  task: string;
  bookId: string;
  model: string;
  provider?: string;
  baseUrl?: string;
  upto?: Upto;
  question?: string;
  history?: QaTurn[];
  wholeBook?: boolean;
  selection?: string;
  context?: string;
  pages?: string[];
  pageIndex?: number;
  imageBase64?: string;
  imageMime?: string;
  refresh?: boolean;
}

export type AiStreamKind = 'delta' | 'reset' | 'progress' | 'result' | 'done' | 'error';

export interface AiStreamEvent {
  id: string;
  kind: AiStreamKind;
  text?: string;
  done?: number;
  total?: number;
  data?: unknown;
  usage?: Usage;
  costUsd?: number;
  cached?: boolean;
}

/** The user's settings for one service; an empty text means not chosen (the default). */
export interface ProviderConfig {
  id: string;
  model: string;
  visionModel: string;
  baseUrl: string;
}
