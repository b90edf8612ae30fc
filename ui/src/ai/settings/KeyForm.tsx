// Entering a service's key, and the steps to get one. The key lives only in the password field
// until `ai_set_key` takes it: it is never kept in settings, storage or component state beyond the
// field, and never written to the log.
import { useRef, useState, type FormEvent } from 'react';
import { Button } from '../../controls/controls';
import { showToast } from '../../controls/toasts';
import { useT } from '../../i18n';
import { openExternal } from '../../reader/links';
import { useUiSettings } from '../../stores/settings';
import { aiApi } from '../api';
import { activeProviderId, providerConfig } from '../config';
import { useProviders } from '../providers';
import { setAiStatus } from '../status';
import type { ProviderInfo } from '../types';
import { getKeyText, providerName, SETUP_IDS } from './display';

/** Anthropic's keys all begin with this; anything else is a mistyped or foreign key. */
export const ANTHROPIC_KEY_PREFIX = 'sk-ant-';

const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export interface KeyFormProps {
  compact?: boolean;
  provider?: ProviderInfo | null;
  onSaved?: () => void;
}

export function KeyForm({ compact = false, provider, onSaved }: KeyFormProps) {
  const tr = useT();
  const settings = useUiSettings();
  const catalogue = useProviders();
  const activeId = activeProviderId(settings);
  const entry = provider ?? catalogue?.find((p) => p.id === activeId) ?? null;
  const id = entry?.id ?? activeId;
  const field = useRef<HTMLInputElement>(null);
  const [blank, setBlank] = useState(true);
  const [saving, setSaving] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const input = field.current;
    if (!input || saving) return;
    const key = input.value.trim();
    if (!key) return;
    if (id === 'anthropic' && !key.startsWith(ANTHROPIC_KEY_PREFIX)) {
      showToast(tr('ai.key.format'), 'error');
      return;
    }
    setSaving(true);
    try {
      const status = await aiApi.setKey(key, id);
      if (id === activeProviderId()) setAiStatus(status);
      input.value = '';
      setBlank(true);
    } catch (err) {
      setSaving(false);
      showToast(errorText(err), 'error');
      return;
    }
    try {
      showToast(await aiApi.testKey(id, providerConfig(id).baseUrl), 'success');
    } catch (err) {
      showToast(errorText(err), 'error');
    }
    setSaving(false);
    onSaved?.();
  };

  const name = providerName(entry);
  return (
    <form className={`ai-key-form${compact ? ' compact' : ''}`} onSubmit={(e) => void submit(e)}>
      <input ref={field} className="set-input ai-key-input" type="password" autoComplete="off" spellCheck={false}
        autoCapitalize="off" autoCorrect="off" data-lpignore="true"
        placeholder={entry?.keyPlaceholder || tr('ai.key.placeholder')}
        aria-label={tr('ai.key.labelFor', { provider: name })}
        onChange={(e) => setBlank(e.target.value.trim() === '')}
        onKeyDown={(e) => {
          if (e.key !== 'Escape') e.stopPropagation();
        }} />
      <Button type="submit" variant="primary" disabled={blank || saving}>
        {tr(saving ? 'ai.key.saving' : 'ai.key.save')}
      </Button>
    </form>
  );
}

export function KeySteps({ entry }: { entry: ProviderInfo }) {
  const tr = useT();
  if (!(SETUP_IDS as readonly string[]).includes(entry.id)) return null;
  const free = entry.id === 'gemini';
  return (
    <div className="ai-key-steps">
      <ol className="ai-steps">
        {[1, 2, 3].map((n) => <li key={n}>{tr(`ai.setup.step.${entry.id}.${n}`)}</li>)}
      </ol>
      <p className={`ai-steps-note${free ? ' free' : ''}`}>{tr(free ? 'ai.setup.note.gemini' : 'ai.setup.note.paid')}</p>
      {entry.keyUrl ? (
        <Button icon="external" className="ai-get-key" onClick={() => openExternal(entry.keyUrl)}>
          {getKeyText(providerName(entry))}
        </Button>
      ) : null}
    </div>
  );
}
