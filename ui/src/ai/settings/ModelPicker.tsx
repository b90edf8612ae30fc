// A model choice: a list of the service's models, or a text field for a name the list lacks (or
// while there is no list).
import { useEffect, useId, useState } from 'react';
import { useT } from '../../i18n';
import type { ModelInfo } from '../types';
import { modelChoiceLabel } from './display';

export type PickerMode = 'list' | 'text';

/** The mode a picker starts in. */
export function initialPickerMode(value: string, models: ModelInfo[]): PickerMode {
  if (models.length === 0) return 'text';
  if (value && !models.some((m) => m.id === value)) return 'text';
  return 'list';
}

export interface ModelPickerProps {
  label: string;
  hint?: string;
  value: string;
  models: ModelInfo[];
  loading?: boolean;
  /** An optional picker offers "same as above" as its empty choice. */
  optional?: boolean;
  onChange: (model: string) => void;
}

export function ModelPicker({ label, hint, value, models, loading = false, optional = false, onChange }: ModelPickerProps) {
  const tr = useT();
  const id = useId();
  const [mode, setMode] = useState<PickerMode>(() => initialPickerMode(value, models));
  const [draft, setDraft] = useState(value);
  const listed = models.some((m) => m.id === value);

  useEffect(() => {
    if (models.length > 0 && (listed || value === '')) setMode('list');
  }, [models, listed, value]);

  // The field follows a value changed elsewhere, but keeps what is being typed around it.
  useEffect(() => {
    setDraft((d) => (d.trim() === value ? d : value));
  }, [value]);

  // Without models there is nothing to choose from, whatever the mode was.
  const shown: PickerMode = models.length === 0 ? 'text' : mode;

  return (
    <div className="ai-field ai-model-picker" data-mode={shown}>
      <label className="ai-field-label" htmlFor={id}>{label}</label>
      {hint ? <div className="ai-field-hint">{hint}</div> : null}
      <div className="ai-model-row">
        {shown === 'list' ? (
          <select id={id} className="set-select ai-model-select" value={listed ? value : ''}
            onChange={(e) => onChange(e.target.value)}>
            {optional ? <option value="">{tr('ai.vision.same')}</option> : null}
            {!optional && !listed ? <option value="">{tr('ai.model.pick')}</option> : null}
            {models.map((m) => <option key={m.id} value={m.id}>{modelChoiceLabel(m)}</option>)}
          </select>
        ) : (
          <input id={id} className="set-input ai-model-input" type="text" value={draft} spellCheck={false}
            autoComplete="off" placeholder={tr(loading ? 'ai.model.loading' : 'ai.model.manualPlaceholder')}
            onKeyDown={(e) => e.stopPropagation()}
            onChange={(e) => {
              setDraft(e.target.value);
              onChange(e.target.value.trim());
            }} />
        )}
        {models.length > 0 ? (
          <button type="button" className="link-btn ai-model-mode" onClick={() => setMode(shown === 'list' ? 'text' : 'list')}>
            {tr(shown === 'list' ? 'ai.model.manual' : 'ai.model.fromList')}
          </button>
        ) : null}
      </div>
    </div>
  );
}
