// The user's choice of service and each service's saved model, vision model and base address,
// kept in the settings section "ai".
import { uiSettings, updateUiSettings, type UiSettings } from '../stores/settings';
import { refreshAiStatus } from './status';
import type { AiStatus, ProviderConfig } from './types';

export const DEFAULT_PROVIDER = 'anthropic';

export type AiSettings = Omit<UiSettings['ai'], 'providers'> & { providers: ProviderConfig[] };

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** A stored element as a configuration; null when it is not one (no id). */
function readConfig(v: unknown): ProviderConfig | null {
  if (!isRecord(v) || typeof v.id !== 'string' || v.id === '') return null;
  return { id: v.id, model: text(v.model), visionModel: text(v.visionModel), baseUrl: text(v.baseUrl) };
}

/** The section "ai" with its list read as configurations (elements without an id left out). */
export function aiSettings(s: UiSettings = uiSettings()): AiSettings {
  const providers: ProviderConfig[] = [];
  for (const p of s.ai.providers) {
    const c = readConfig(p);
    if (c) providers.push(c);
  }
  return { ...s.ai, providers };
}

/** The chosen service's id: the settings' `provider`, else "anthropic". */
export const activeProviderId = (s: UiSettings = uiSettings()): string => s.ai.provider || DEFAULT_PROVIDER;

/**
 * The configuration of a service (the chosen one without an id). An unsaved model of "anthropic"
 * is the settings' `model`, which predates the per-service list.
 */
export function providerConfig(id?: string | null, s: UiSettings = uiSettings()): ProviderConfig {
  const which = id || activeProviderId(s);
  const saved = aiSettings(s).providers.find((p) => p.id === which);
  const model = saved?.model || (which === DEFAULT_PROVIDER ? text(s.ai.model) : '');
  return { id: which, model, visionModel: saved?.visionModel ?? '', baseUrl: saved?.baseUrl ?? '' };
}

export type ProviderConfigPatch = Partial<Omit<ProviderConfig, 'id'>>;

/** Lays the patch over the service's configuration and keeps it as the list's last element. */
export function saveProviderConfig(id: string, patch: ProviderConfigPatch) {
  const s = uiSettings();
  const next = providerConfig(id, s);
  for (const key of ['model', 'visionModel', 'baseUrl'] as const) {
    const v = patch[key];
    if (typeof v === 'string') next[key] = v;
  }
  const others = s.ai.providers.filter((p) => !(isRecord(p) && p.id === id));
  const model = id === DEFAULT_PROVIDER && patch.model ? { model: patch.model } : {};
  updateUiSettings({ ai: { providers: [...others, next], ...model } });
}

/** Makes the service the chosen one and asks for its status. */
export function selectProvider(id: string): Promise<AiStatus | null> {
  updateUiSettings({ ai: { provider: id } });
  return refreshAiStatus();
}
