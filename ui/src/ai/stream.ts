// Starting assistant runs and handing each `ai://stream` event to the screen that started its run.
// A run may report before `ai_run` has answered its id, so events of an id nobody holds yet are
// kept for a while; a detached run's remaining events are dropped.
import { listen } from '../api/bridge';
import { aiApi } from './api';
import { DEFAULT_PROVIDER, providerConfig } from './config';
import { refreshAiStatus } from './status';
import type { AiRequest, AiStreamEvent, ProviderConfig } from './types';

export const STREAM_EVENT = 'ai://stream';
/** How long events of an unclaimed id are kept, from its first one. */
export const UNCLAIMED_MS = 10_000;

export interface AiRunHandlers {
  onDelta?: (text: string) => void;
  onReset?: () => void;
  onProgress?: (done: number, total: number) => void;
  onResult?: (data: unknown, cached: boolean) => void;
  onDone?: (event: AiStreamEvent) => void;
  onError?: (text: string, event: AiStreamEvent) => void;
}

export interface AiRunHandle {
  id: string;
  /** Asks the back end to stop; the run still ends with its "error" event. */
  cancel: () => Promise<void>;
  /** Stops the run and forgets it: nothing more of it reaches the handlers. */
  detach: () => Promise<void>;
}

interface Unclaimed {
  events: AiStreamEvent[];
  timer: ReturnType<typeof setTimeout>;
}

const handlersById = new Map<string, AiRunHandlers>();
const unclaimed = new Map<string, Unclaimed>();
const detached = new Set<string>();
let subscription: Promise<void> | null = null;

const isEnd = (kind: string) => kind === 'done' || kind === 'error';

function isStreamEvent(v: unknown): v is AiStreamEvent {
  if (typeof v !== 'object' || v === null) return false;
  const e = v as Record<string, unknown>;
  return typeof e.id === 'string' && typeof e.kind === 'string';
}

function keep(event: AiStreamEvent) {
  let entry = unclaimed.get(event.id);
  if (!entry) {
    const id = event.id;
    entry = { events: [], timer: setTimeout(() => unclaimed.delete(id), UNCLAIMED_MS) };
    unclaimed.set(id, entry);
  }
  entry.events.push(event);
}

/** Hands one event to its run's handlers, keeps it for a run not claimed yet, or drops it. */
export function routeAiEvent(payload: unknown) {
  if (!isStreamEvent(payload)) return;
  const event = payload;
  if (detached.has(event.id)) {
    if (isEnd(event.kind)) detached.delete(event.id);
    return;
  }
  const h = handlersById.get(event.id);
  if (!h) {
    keep(event);
    return;
  }
  switch (event.kind) {
    case 'delta':
      h.onDelta?.(event.text ?? '');
      break;
    case 'reset':
      h.onReset?.();
      break;
    case 'progress':
      h.onProgress?.(event.done ?? 0, event.total ?? 0);
      break;
    case 'result':
      h.onResult?.(event.data, event.cached ?? false);
      break;
    case 'done':
      handlersById.delete(event.id);
      try {
        h.onDone?.(event);
      } finally {
        void refreshAiStatus();
      }
      break;
    case 'error':
      handlersById.delete(event.id);
      try {
        h.onError?.(event.text ?? '', event);
      } finally {
        void refreshAiStatus();
      }
      break;
  }
}

/** Listens to the stream once for the program's life; a failed subscription is tried again next time. */
function ensureSubscribed(): Promise<void> {
  if (!subscription) {
    subscription = listen<unknown>(STREAM_EVENT, (e) => routeAiEvent(e.payload)).then(
      () => undefined,
      (err: unknown) => {
        subscription = null;
        throw err;
      },
    );
  }
  return subscription;
}

/**
 * The model a task is sent with: the vision model for bubbles, else the saved one. The screens
 * pass the settings' `model`, which is a model of "anthropic"; another service without a saved
 * model gets none, and the back end sends its catalogue default.
 */
export function modelForTask(task: string, config: ProviderConfig, requested: string): string {
  if (task === 'bubbles' && config.visionModel) return config.visionModel;
  if (config.model) return config.model;
  return config.id === DEFAULT_PROVIDER ? requested : '';
}

/** The request as sent: the chosen service, its address (left out for the default) and the model. */
export function runRequest(request: AiRequest, config: ProviderConfig = providerConfig()): AiRequest {
  const { baseUrl: _ignored, ...rest } = request;
  const out: AiRequest = { ...rest, provider: config.id, model: modelForTask(request.task, config, request.model) };
  if (config.baseUrl) out.baseUrl = config.baseUrl;
  return out;
}

const quietCancel = (id: string): Promise<void> =>
  aiApi.cancel(id).then(
    () => undefined,
    () => undefined,
  );

/** Starts a run; rejects with the failure of `ai_run` or of listening to the stream. */
export async function runAiTask(request: AiRequest, handlers: AiRunHandlers): Promise<AiRunHandle> {
  await ensureSubscribed();
  const id = await aiApi.run(runRequest(request));
  handlersById.set(id, handlers);
  const early = unclaimed.get(id);
  if (early) {
    clearTimeout(early.timer);
    unclaimed.delete(id);
    for (const event of early.events) routeAiEvent(event);
  }
  return {
    id,
    cancel: () => quietCancel(id),
    detach: () => {
      if (handlersById.get(id) === handlers) {
        handlersById.delete(id);
        detached.add(id);
      }
      return quietCancel(id);
    },
  };
}

/** Test hook: no handlers, kept events, detached ids or subscription. */
export function resetAiStreamForTests() {
  for (const entry of unclaimed.values()) clearTimeout(entry.timer);
  unclaimed.clear();
  handlersById.clear();
  detached.clear();
  subscription = null;
}

/** Test hook: the ids whose events are being kept, and the detached ids. */
export function aiStreamStateForTests() {
  return { unclaimed: [...unclaimed.keys()], detached: [...detached], handled: [...handlersById.keys()] };
}
