// How the settings screen names, groups and sums what the assistant client hands it: service
// names and monograms, the three groups of services, the model choices' labels, base addresses
// as they are saved, and this month's usage figures.
import { formatters, t } from '../../i18n';
import type { AiStatus, ModelInfo, ProviderInfo } from '../types';

const MARKS: Record<string, string> = {
  anthropic: 'Cl', openai: 'GP', gemini: 'Ge', openrouter: 'OR', deepseek: 'DS', groq: 'Gq', mistral: 'Mi',
  xai: 'xA', together: 'To', perplexity: 'Px', compatible: 'API', ollama: 'Ol', lmstudio: 'LM', llamacpp: 'll',
  vllm: 'vL', jan: 'Jn',
};

export const CLOUD_IDS = ['anthropic', 'openai', 'gemini'] as const;
export const LOCAL_IDS = ['ollama', 'lmstudio', 'llamacpp', 'vllm', 'jan'] as const;
/** The services whose key instructions the screen carries, in the setup card's order. */
export const SETUP_IDS = ['gemini', 'anthropic', 'openai'] as const;

/** The interface's own name of a service where it has one, else the catalogue's. */
export function providerName(entry: Pick<ProviderInfo, 'id' | 'name'> | null | undefined): string {
  if (!entry) return 'API';
  const key = `ai.provider.name.${entry.id}`;
  const own = t(key);
  return own !== key ? own : entry.name;
}

/**
 * The key page's link text. English puts "an" before a name said with a vowel first: one that
 * starts with a vowel, or with a spelled-out letter such as the x of xAI or the L of LM Studio.
 */
export function getKeyText(name: string): string {
  const an = /^[aeiou]/i.test(name) || /^[fhlmnrsxFHLMNRSX][A-Z]/.test(name);
  return t(an ? 'ai.key.getKeyAn' : 'ai.key.getKey', { provider: name });
}

export function providerMark(entry: Pick<ProviderInfo, 'id' | 'name'>): string {
  return MARKS[entry.id] ?? [...entry.name].slice(0, 2).join('');
}

export interface ProviderGroups {
  cloud: ProviderInfo[];
  more: ProviderInfo[];
  local: ProviderInfo[];
}

export function providerGroups(catalogue: ProviderInfo[]): ProviderGroups {
  const cloud = catalogue.filter((p) => (CLOUD_IDS as readonly string[]).includes(p.id));
  const more = catalogue.filter((p) => !p.local && !(CLOUD_IDS as readonly string[]).includes(p.id));
  const local = LOCAL_IDS.map((id) => catalogue.find((p) => p.id === id)).filter((p): p is ProviderInfo => !!p);
  return { cloud, more, local };
}

/** The models the catalogue suggests, as list entries. */
export const suggestedModels = (entry: ProviderInfo): ModelInfo[] => entry.suggested.map((id) => ({ id, label: id }));

/** A choice of the model list: its label, its context in thousands of tokens, and a vision mark. */
export function modelChoiceLabel(m: ModelInfo): string {
  let out = m.label || m.id;
  if (typeof m.context === 'number' && m.context > 0) out += ` · ${Math.round(m.context / 1000)}K`;
  if (m.vision === true) out += ` · ${t('ai.model.visionTag')}`;
  return out;
}

const stripSlashes = (s: string) => s.replace(/\/+$/, '');

/** A typed base address as it is saved: trimmed, without trailing slashes, empty for the default. */
export function savedBaseUrl(typed: string, catalogueDefault: string): string {
  const text = stripSlashes(typed.trim());
  return text === stripSlashes(catalogueDefault) ? '' : text;
}

export interface UsageFigures {
  total: number;
  tokens: number;
  requests: number;
  unpriced: boolean;
}

export function usageFigures(status: AiStatus | null): UsageFigures {
  const rows = status?.usage ?? [];
  let tokens = 0;
  let requests = 0;
  for (const r of rows) {
    tokens += r.usage.input + r.usage.output + r.usage.cacheRead + r.usage.cacheWrite;
    requests += r.requests;
  }
  return {
    total: status?.totalCostUsd ?? 0,
    tokens,
    requests,
    unpriced: rows.some((r) => !r.priced && r.requests > 0),
  };
}

/** The share of the budget used, at most 1; null without a budget. */
export function budgetShare(total: number, budget: number): number | null {
  if (!(budget > 0)) return null;
  return Math.min(1, total / budget);
}

/** The status month ("2026-12") in the interface language; any other text as it is. */
export function monthName(month: string, lang: string): string {
  const m = /^(\d{4})-(\d{2})$/.exec(month);
  if (!m) return month;
  const date = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, 1));
  return new Intl.DateTimeFormat(lang, { year: 'numeric', month: 'long', timeZone: 'UTC' }).format(date);
}

/** The context badge's number: thousands of tokens, rounded, in the interface's number format. */
export const contextThousands = (context: number) => formatters.number(Math.round(context / 1000));
