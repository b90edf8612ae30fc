// The read-aloud bar's popovers: the ambient sound, the read-aloud options (engine, dialogue voice,
// language learning) and the quick pronunciation fix of the sentence being read.
import { useEffect, useRef, useState } from 'react';
import { Button, Segmented, Slider, Switch } from '../controls/controls';
import { formatters, uiLanguage, useT } from '../i18n';
import { updateUiSettings, useUiSettings } from '../stores/settings';
import { ambientPlayer, AMBIENT_KINDS, type AmbientKind } from './ambient';
import { MAX_SPEAKERS, REPEATS, systemVoiceLabel, TRANSLATION_TARGETS } from './barParts';
import type { ReadAloudEngine } from './engine';
import { canAddRule, pronunciationWords, withQuickRule } from './pronunciation';
import type { VoiceStatus } from './types';
import { chooseNeuralVoice } from './voices';

export function AmbientPopover() {
  const t = useT();
  const { kind, volume } = useUiSettings().audio.ambient;
  return (
    <div className="rab-pop rab-ambient" role="dialog" aria-label={t('audio.ambient')}>
      <h3>{t('audio.ambient')}</h3>
      <div className="rab-chips" role="group" aria-label={t('audio.ambient')}>
        {AMBIENT_KINDS.map((k: AmbientKind) => (
          <button key={k} type="button" className={`rab-chip${kind === k ? ' on' : ''}`} aria-pressed={kind === k}
            onClick={() => {
              updateUiSettings({ audio: { ambient: { kind: k, volume } } });
              ambientPlayer.play(k, volume);
            }}>
            {t(`audio.amb.${k}`)}
          </button>
        ))}
      </div>
      <div className="rab-row">
        <span className="rab-label">{t('audio.ambientVolume')}</span>
        <Slider value={volume} min={0} max={1} step={0.05} label={t('audio.ambientVolume')} format={(v) => formatters.percent(v)}
          onChange={(v) => {
            updateUiSettings({ audio: { ambient: { volume: v } } });
            ambientPlayer.setVolume(v);
          }} />
      </div>
      <p className="rab-note">{t('audio.ambientNote')}</p>
    </div>
  );
}

const seconds = (ms: number) => {
  const s = ms / 1000;
  if (Number.isInteger(s)) return formatters.number(s);
  return new Intl.NumberFormat(uiLanguage(), { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(s);
};

export function OptionsPopover({ engine, installed, systemVoices, canFix, onFix }: {
  engine: ReadAloudEngine;
  installed: VoiceStatus[];
  systemVoices: SpeechSynthesisVoice[];
  canFix: boolean;
  onFix: () => void;
}) {
  const t = useT();
  const s = useUiSettings();
  const backend = s.audio.backend;
  const dialogue = s.audio.dialogue;
  const learning = s.audio.learning;
  const refreshWith = (patch: Parameters<typeof updateUiSettings>[0]) => {
    updateUiSettings(patch);
    engine.refresh();
  };
  const current = chooseNeuralVoice('ko', s)?.voice ?? s.audio.neuralVoice;
  const speakers = Math.min(MAX_SPEAKERS, installed.find((v) => v.id === current)?.speakers ?? 1);
  const mode = learning.translate ? (learning.only ? 'only' : 'both') : 'off';

  return (
    <div className="rab-pop rab-options" role="dialog" aria-label={t('audio.more')}>
      <section>
        <h3>{t('audio.engine')}</h3>
        <Segmented value={backend as 'system' | 'neural' | 'cloud'} label={t('audio.engine')}
          options={(['system', 'neural', 'cloud'] as const).map((k) => ({ value: k, label: t(`audio.backend.${k}`) }))}
          onChange={(v) => refreshWith({ audio: { backend: v } })} />
        {backend === 'neural' && installed.length === 0 ? <p className="rab-note is-warning">{t('audio.noNeuralInstalled')}</p> : null}
        {backend === 'cloud' ? <p className="rab-note">{t('audio.cloudBarNote')}</p> : null}
      </section>

      <section>
        <div className="rab-row">
          <span className="rab-label">{t('audio.dialogueVoice')}</span>
          <Switch checked={dialogue.enabled} label={t('audio.dialogueVoice')}
            onChange={(v) => refreshWith({ audio: { dialogue: { enabled: v } } })} />
        </div>
        {dialogue.enabled ? (
          <div className="rab-row">
            <span className="rab-label">{t('audio.dialogueWith')}</span>
            {backend === 'neural' && speakers > 1 ? (
              <select className="rab-select" aria-label={t('audio.dialogueWith')} value={String(Math.min(dialogue.neuralSid, speakers - 1))}
                onChange={(e) => refreshWith({ audio: { dialogue: { neuralSid: Number(e.target.value) } } })}>
                {Array.from({ length: speakers }, (_, i) => <option key={i} value={String(i)}>{t('audio.speakerN', { n: i + 1 })}</option>)}
              </select>
            ) : (
              <select className="rab-select" aria-label={t('audio.dialogueWith')} value={dialogue.systemVoice ?? ''}
                onChange={(e) => refreshWith({ audio: { dialogue: { systemVoice: e.target.value === '' ? null : e.target.value } } })}>
                <option value="">{t('audio.dialogueSameVoice')}</option>
                {systemVoices.map((v) => <option key={v.voiceURI} value={v.voiceURI}>{systemVoiceLabel(v)}</option>)}
              </select>
            )}
          </div>
        ) : null}
      </section>

      <section>
        <h3>{t('audio.learning')}</h3>
        <div className="rab-row">
          <span className="rab-label">{t('audio.repeat')}</span>
          <Segmented value={String(learning.repeat)} label={t('audio.repeat')}
            options={REPEATS.map((n) => ({ value: String(n), label: t('audio.times', { n }) }))}
            onChange={(v) => updateUiSettings({ audio: { learning: { repeat: Number(v) } } })} />
        </div>
        <div className="rab-row">
          <span className="rab-label">{t('audio.gap')}</span>
          <Slider value={learning.gapMs} min={0} max={3000} step={250} label={t('audio.gap')}
            format={(v) => (v === 0 ? t('audio.gapNone') : t('audio.seconds', { s: seconds(v) }))}
            onChange={(v) => updateUiSettings({ audio: { learning: { gapMs: v } } })} />
        </div>
        <div className="rab-row">
          <span className="rab-label">{t('audio.interleave')}</span>
          <Segmented value={mode} label={t('audio.interleave')}
            options={[
              { value: 'off' as const, label: t('audio.trOff') },
              { value: 'both' as const, label: t('audio.trBoth') },
              { value: 'only' as const, label: t('audio.trOnly') },
            ]}
            onChange={(v) => updateUiSettings({ audio: { learning: { translate: v !== 'off', only: v === 'only' } } })} />
        </div>
        {learning.translate ? (
          <>
            <div className="rab-row">
              <span className="rab-label">{t('audio.target')}</span>
              <select className="rab-select" aria-label={t('audio.target')} value={learning.target}
                onChange={(e) => updateUiSettings({ audio: { learning: { target: e.target.value } } })}>
                {TRANSLATION_TARGETS.map((c) => <option key={c} value={c}>{t(`audio.lang.${c}`)}</option>)}
              </select>
            </div>
            <p className="rab-note">{t('audio.trHint')}</p>
          </>
        ) : null}
      </section>

      <Button icon="text" className="rab-fix" disabled={!canFix} onClick={onFix}>{t('audio.fixPron')}</Button>
    </div>
  );
}

const SELECTION_LIMIT = 40;

export function PronunciationForm({ sentence, engine, onDone }: { sentence: string; engine: ReadAloudEngine; onDone: () => void }) {
  const t = useT();
  const rules = useUiSettings().audio.pronunciations;
  const [from, setFrom] = useState(() => {
    const sel = document.getSelection()?.toString().trim() ?? '';
    return sel.length < SELECTION_LIMIT ? sel : '';
  });
  const [to, setTo] = useState('');
  const toField = useRef<HTMLInputElement>(null);
  useEffect(() => toField.current?.focus(), []);
  const ok = canAddRule(from, to);
  const add = () => {
    if (!ok) return;
    updateUiSettings({ audio: { pronunciations: withQuickRule(Array.isArray(rules) ? rules : [], from, to) } });
    onDone();
    engine.refresh();
  };
  // Typing here is not the reader's keys.
  const keep = (e: React.KeyboardEvent) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      add();
    }
    if (e.key !== 'Escape') e.stopPropagation();
  };
  return (
    <form className="rab-pop rab-pron" aria-label={t('audio.fixPron')} onSubmit={(e) => {
      e.preventDefault();
      add();
    }}>
      <h3>{t('audio.fixPron')}</h3>
      <blockquote className="rab-sentence">{sentence}</blockquote>
      <div className="rab-chips">
        {pronunciationWords(sentence).map((w) => (
          <button key={w} type="button" className={`rab-chip${from === w ? ' on' : ''}`} onClick={() => setFrom(w)}>{w}</button>
        ))}
      </div>
      <div className="rab-pron-fields">
        <input className="rab-input" value={from} placeholder={t('audio.pronFrom')} aria-label={t('audio.pronFrom')}
          onChange={(e) => setFrom(e.target.value)} onKeyDown={keep} />
        <span aria-hidden="true">→</span>
        <input ref={toField} className="rab-input" value={to} placeholder={t('audio.pronTo')} aria-label={t('audio.pronTo')}
          onChange={(e) => setTo(e.target.value)} onKeyDown={keep} />
        <button type="submit" className="btn btn-primary" disabled={!ok}>{t('audio.pronAdd')}</button>
      </div>
      <p className="rab-note">{t('audio.pronNote')}</p>
    </form>
  );
}
