// The pronunciation dictionary: the rules that change how a text is read before it is spoken,
// each editable in place, and a line that adds one. Rules are stored as typed; the back end
// decides what to do with a pattern that was later edited into an invalid one.
import { useRef, useState, type FormEvent } from 'react';
import { Button, IconButton, Switch } from '../controls/controls';
import { useT } from '../i18n';
import { updateUiSettings, useUiSettings } from '../stores/settings';
import type { PronunciationRule } from './types';
import './advanced.css';

/** Whether the web view's script engine compiles `source` as a regular expression without flags. */
export function patternCompiles(source: string): boolean {
  try {
    new RegExp(source);
    return true;
  } catch {
    return false;
  }
}

export interface RuleCheck {
  /** The regular expression does not compile (the from text as typed). */
  invalidPattern: boolean;
  /** Both texts are there and the pattern is valid: the rule may be added. */
  ok: boolean;
}

/** The check of a rule about to be added. */
export function validateRule(from: string, to: string, regex: boolean): RuleCheck {
  const invalidPattern = regex && from !== '' && !patternCompiles(from);
  return { invalidPattern, ok: !invalidPattern && from.trim() !== '' && to.trim() !== '' };
}

/** A new rule's id: "p" and the time in milliseconds in base 36. */
export const newRuleId = (now: number = Date.now()): string => `p${now.toString(36)}`;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

/** The rules of the settings as stored (malformed elements are kept but not shown). */
const storedRules = (raw: unknown): unknown[] => (Array.isArray(raw) ? raw : []);
const writeRules = (list: unknown[]) => updateUiSettings({ audio: { pronunciations: list } });

export function PronunciationEditor() {
  const tr = useT();
  const list = storedRules(useUiSettings().audio.pronunciations);
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [regex, setRegex] = useState(false);
  const fromField = useRef<HTMLInputElement>(null);
  const check = validateRule(from, to, regex);

  const change = (index: number, patch: Partial<PronunciationRule>) =>
    writeRules(list.map((r, i) => (i === index && isRecord(r) ? { ...r, ...patch } : r)));
  const remove = (index: number) => writeRules(list.filter((_, i) => i !== index));

  const add = (e: FormEvent) => {
    e.preventDefault();
    if (!check.ok) return;
    const rule: PronunciationRule = { id: newRuleId(), from: from.trim(), to: to.trim(), regex, enabled: true };
    writeRules([...list, rule]);
    setFrom('');
    setTo('');
    fromField.current?.focus();
  };

  const shown = list.flatMap((r, index) => (isRecord(r) ? [{ r, index }] : []));
  return (
    <div className="aa-pron">
      <div className="aa-pron-grid">
        {shown.length === 0 ? <p className="aa-pron-empty">{tr('audio.pronEmpty')}</p> : (
          <ul className="aa-pron-rules">
            {shown.map(({ r, index }) => (
              <li key={typeof r.id === 'string' && r.id !== '' ? r.id : `at-${index}`} className="aa-pron-rule">
                <input className="set-input aa-pron-text" value={text(r.from)} aria-label={tr('audio.pronFrom')}
                  spellCheck={false} onChange={(e) => change(index, { from: e.target.value })} />
                <span className="aa-arrow" aria-hidden="true">→</span>
                <input className="set-input aa-pron-text" value={text(r.to)} aria-label={tr('audio.pronTo')}
                  spellCheck={false} onChange={(e) => change(index, { to: e.target.value })} />
                <span className="aa-pron-tail">
                  {r.regex === true ? <span className="aa-tag">{tr('audio.regex')}</span> : null}
                  <Switch checked={r.enabled !== false} label={tr('audio.enabled')} onChange={(v) => change(index, { enabled: v })} />
                  <IconButton icon="trash" label={tr('audio.delete')} onClick={() => remove(index)} />
                </span>
              </li>
            ))}
          </ul>
        )}
        {shown.length > 0 ? <div className="aa-pron-sep" aria-hidden="true" /> : null}
        <form className="aa-pron-add" onSubmit={add}>
          <input ref={fromField} className={`set-input aa-pron-text${check.invalidPattern ? ' invalid' : ''}`} value={from}
            placeholder={tr('audio.pronFrom')} aria-label={tr('audio.pronFrom')} aria-invalid={check.invalidPattern || undefined}
            spellCheck={false} onChange={(e) => setFrom(e.target.value)} />
          <span className="aa-arrow" aria-hidden="true">→</span>
          <input className="set-input aa-pron-text" value={to} placeholder={tr('audio.pronTo')} aria-label={tr('audio.pronTo')}
            spellCheck={false} onChange={(e) => setTo(e.target.value)} />
          <span className="aa-pron-tail">
            <label className="aa-check">
              <input type="checkbox" checked={regex} onChange={(e) => setRegex(e.target.checked)} />
              <span>{tr('audio.regex')}</span>
            </label>
            <Button type="submit" variant="primary" icon="plus" disabled={!check.ok}>{tr('audio.pronAdd')}</Button>
          </span>
        </form>
      </div>
      {check.invalidPattern ? <p className="aa-error" role="alert">{tr('audio.regexInvalid')}</p> : null}
    </div>
  );
}
