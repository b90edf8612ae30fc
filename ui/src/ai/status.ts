// The latest usage and key status of the chosen service, shared by every assistant screen, and
// the way costs are written.
import { useSyncExternalStore } from 'react';
import { uiSettings } from '../stores/settings';
import { createStore } from '../stores/store';
import { aiApi } from './api';
import type { AiStatus } from './types';

const store = createStore<AiStatus | null>(null);
// Each refresh and each set takes the next number; an answer that arrives after a newer one was
// asked for or set would show another service's status, so it is dropped.
let generation = 0;
let subscribers = 0;
let inFlight = 0;

export const aiStatus = (): AiStatus | null => store.get();

/** Asks for the status of the chosen service; a failure keeps the previous one. Never rejects. */
export async function refreshAiStatus(): Promise<AiStatus | null> {
  const mine = ++generation;
  const provider = uiSettings().ai.provider || 'anthropic';
  inFlight++;
  try {
    const next = await aiApi.status(provider);
    if (mine === generation) store.set(next);
    else store.set(store.get());
  } catch {
    store.set(store.get());
  } finally {
    inFlight--;
  }
  return store.get();
}

/** Replaces the kept status (with the answer of `ai_set_key`, say). */
export function setAiStatus(status: AiStatus) {
  generation++;
  store.set(status);
}

function subscribe(listener: () => void) {
  const stop = store.subscribe(listener);
  if (subscribers++ === 0 && store.get() === null && inFlight === 0) void refreshAiStatus();
  return () => {
    subscribers--;
    stop();
  };
}

/** The kept status, or null until the first answer. */
export const useAiStatus = (): AiStatus | null => useSyncExternalStore(subscribe, store.get, store.get);

/** "$0", "<$0.01", three decimals below one dollar, two from there on. */
export function formatUsd(amount: number): string {
  if (amount === 0) return '$0';
  if (amount > 0 && amount < 0.01) return '<$0.01';
  return `$${amount.toFixed(Math.abs(amount) < 1 ? 3 : 2)}`;
}

/** Test hook: no status, no subscribers. */
export function resetAiStatusForTests() {
  generation++;
  subscribers = 0;
  inFlight = 0;
  store.set(null);
}

/** Test hook: listens to the kept status without counting as a subscriber of the hook. */
export const subscribeAiStatusForTests = (listener: () => void) => store.subscribe(listener);
