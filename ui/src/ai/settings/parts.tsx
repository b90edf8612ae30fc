// The pieces the settings screen and the setup card share: a service's monogram, its card in a
// radio group, and a labelled field.
import type { ReactNode } from 'react';
import { tabListKeys } from '../../controls/controls';
import { Icon } from '../../controls/icons';
import { useT } from '../../i18n';
import type { ProviderInfo } from '../types';
import { providerMark, providerName } from './display';

export function ProviderMark({ entry, large = false }: { entry: ProviderInfo; large?: boolean }) {
  return (
    <span className={`ai-mark${large ? ' large' : ''}${entry.local ? ' local' : ''}`} aria-hidden="true" data-provider={entry.id}>
      {providerMark(entry)}
    </span>
  );
}

export function ProviderCard({ entry, active, keyed, onPick, tabIndex }: {
  entry: ProviderInfo; active: boolean; keyed: boolean; onPick: () => void; tabIndex: number;
}) {
  const tr = useT();
  const state = entry.local ? tr('ai.provider.local') : entry.needsKey
    ? tr(keyed ? 'ai.provider.keySaved' : 'ai.provider.needsKey') : tr('ai.provider.noKey');
  return (
    <button type="button" role="radio" aria-checked={active} tabIndex={tabIndex} data-provider={entry.id}
      className={`ai-provider-card${active ? ' on' : ''}`} onClick={onPick}>
      <ProviderMark entry={entry} />
      <span className="ai-provider-text">
        <span className="ai-provider-name">
          <span className="ai-provider-title">{providerName(entry)}</span>
          {entry.id === 'gemini' ? <span className="ai-tag free">{tr('ai.setup.free')}</span> : null}
        </span>
        <span className={`ai-provider-state${entry.needsKey && keyed ? ' ok' : ''}`}>{state}</span>
      </span>
      {active ? <Icon name="check" size={16} className="ai-provider-check" /> : null}
    </button>
  );
}

/** A radio group of service cards; arrow keys move the choice. */
export function ProviderGroup({ label, entries, activeId, keyed, onPick }: {
  label: string; entries: ProviderInfo[]; activeId: string; keyed: Set<string>; onPick: (id: string) => void;
}) {
  const at = entries.findIndex((p) => p.id === activeId);
  return (
    <div className="ai-provider-grid" role="radiogroup" aria-label={label}
      onKeyDown={(e) => tabListKeys(e, entries.length, Math.max(0, at), (i) => onPick(entries[i].id))}>
      {entries.map((p, i) => (
        <ProviderCard key={p.id} entry={p} active={p.id === activeId} keyed={keyed.has(p.id)}
          tabIndex={i === (at < 0 ? 0 : at) ? 0 : -1} onPick={() => onPick(p.id)} />
      ))}
    </div>
  );
}

export function AiField({ label, hint, htmlFor, children }: { label: string; hint?: string; htmlFor?: string; children: ReactNode }) {
  return (
    <div className="ai-field">
      {htmlFor ? <label className="ai-field-label" htmlFor={htmlFor}>{label}</label> : <div className="ai-field-label">{label}</div>}
      {hint ? <div className="ai-field-hint">{hint}</div> : null}
      {children}
    </div>
  );
}
