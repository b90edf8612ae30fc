// The assistant panel's first-use card: one of three services to pick, the steps to get its key,
// and the key field. A saved key makes the picked service the chosen one.
import { useId, useState } from 'react';
import { tabListKeys } from '../../controls/controls';
import { useT } from '../../i18n';
import { useUiSettings } from '../../stores/settings';
import { activeProviderId, selectProvider } from '../config';
import { useProviders } from '../providers';
import type { ProviderInfo } from '../types';
import { providerName, SETUP_IDS } from './display';
import { KeyForm, KeySteps } from './KeyForm';
import { ProviderMark } from './parts';
import './settings.css';

/** The card's first pick: the chosen service when it is Gemini or OpenAI, else Gemini. */
export const initialSetupPick = (activeId: string) => (activeId === 'gemini' || activeId === 'openai' ? activeId : 'gemini');

export function AiSetup({ onSaved }: { onSaved?: () => void }) {
  const tr = useT();
  const settings = useUiSettings();
  const catalogue = useProviders();
  const labelId = useId();
  const [pick, setPick] = useState(() => initialSetupPick(activeProviderId(settings)));
  if (!catalogue) return null;
  const entries = SETUP_IDS.map((id) => catalogue.find((p) => p.id === id)).filter((p): p is ProviderInfo => !!p);
  const entry = entries.find((p) => p.id === pick) ?? entries[0];
  if (!entry) return null;
  const at = entries.indexOf(entry);

  return (
    <div className="ai-setup">
      <div className="ai-field-label" id={labelId}>{tr('ai.setup.pick')}</div>
      <div className="ai-setup-picks" role="radiogroup" aria-labelledby={labelId}
        onKeyDown={(e) => tabListKeys(e, entries.length, at, (i) => setPick(entries[i].id))}>
        {entries.map((p, i) => (
          <button key={p.id} type="button" role="radio" aria-checked={p === entry} tabIndex={i === at ? 0 : -1}
            data-provider={p.id} className={`ai-setup-pick${p === entry ? ' on' : ''}`} onClick={() => setPick(p.id)}>
            <ProviderMark entry={p} />
            <span className="ai-setup-name">{providerName(p)}</span>
            <span className={`ai-tag${p.id === 'gemini' ? ' free' : ''}`}>{tr(p.id === 'gemini' ? 'ai.setup.free' : 'ai.setup.paid')}</span>
          </button>
        ))}
      </div>
      <KeySteps entry={entry} />
      <KeyForm key={entry.id} compact provider={entry} onSaved={() => {
        void selectProvider(entry.id);
        onSaved?.();
      }} />
      <p className="ai-note">{tr('ai.setup.more')}</p>
    </div>
  );
}
