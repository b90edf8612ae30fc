// The read-aloud options that are not about choosing a voice: the pronunciation dictionary, the
// dialogue voice, background playback, pausing on a device change and the global shortcuts.
import { FieldRow, Slider, Switch } from '../controls/controls';
import { useT } from '../i18n';
import { updateUiSettings, useUiSettings, type SettingsPatch } from '../stores/settings';
import { PronunciationEditor } from './PronunciationEditor';
import { ShortcutInput } from './ShortcutInput';
import './advanced.css';

type AudioPatch = NonNullable<SettingsPatch['audio']>;
const set = (patch: AudioPatch) => updateUiSettings({ audio: patch });

const KEYS = ['toggle', 'next', 'prev'] as const;
const PITCH_MIN = 0.7;
const PITCH_MAX = 1.5;

const pitchOf = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(PITCH_MAX, Math.max(PITCH_MIN, v)) : 1.15);

export function AudioAdvancedSection() {
  const tr = useT();
  const audio = useUiSettings().audio;
  const { dialogue, shortcuts } = audio;
  return (
    <div className="aa-section">
      <div className="field-block aa-block">
        <div className="field-text">
          <div className="field-label">{tr('audio.pronDict')}</div>
          <div className="field-hint">{tr('audio.pronDictHint')}</div>
        </div>
        <PronunciationEditor />
      </div>
      <div className="field-block aa-block">
        <div className="field-text">
          <div className="field-label">{tr('audio.dialogueVoice')}</div>
          <div className="field-hint">{tr('audio.dialogueHint')}</div>
        </div>
        <div className="aa-line">
          <span>{tr('audio.enabled')}</span>
          <Switch checked={dialogue.enabled === true} label={tr('audio.dialogueVoice')}
            onChange={(v) => set({ dialogue: { enabled: v } })} />
        </div>
        {dialogue.enabled === true ? (
          <div className="aa-line">
            <span>{tr('audio.dialoguePitch')}</span>
            <Slider value={pitchOf(dialogue.pitch)} min={PITCH_MIN} max={PITCH_MAX} step={0.05} label={tr('audio.dialoguePitch')}
              format={(v) => `${v.toFixed(2)}×`} onChange={(v) => set({ dialogue: { pitch: Math.round(v * 100) / 100 } })} />
          </div>
        ) : null}
      </div>
      <FieldRow label={tr('audio.background')} hint={tr('audio.backgroundHint')}>
        <Switch checked={audio.backgroundPlayback !== false} label={tr('audio.background')}
          onChange={(v) => set({ backgroundPlayback: v })} />
      </FieldRow>
      <FieldRow label={tr('audio.deviceChange')} hint={tr('audio.deviceChangeHint')}>
        <Switch checked={audio.pauseOnDeviceChange !== false} label={tr('audio.deviceChange')}
          onChange={(v) => set({ pauseOnDeviceChange: v })} />
      </FieldRow>
      <div className="field-block aa-block">
        <div className="field-text">
          <div className="field-label">{tr('audio.globalKeys')}</div>
          <div className="field-hint">{tr('audio.globalKeysHint')}</div>
        </div>
        <div className="aa-line">
          <span>{tr('audio.enabled')}</span>
          <Switch checked={shortcuts.enabled !== false} label={tr('audio.globalKeys')}
            onChange={(v) => set({ shortcuts: { enabled: v } })} />
        </div>
        {shortcuts.enabled !== false ? KEYS.map((name) => (
          <div key={name} className="aa-line">
            <span>{tr(`audio.key.${name}`)}</span>
            <ShortcutInput value={typeof shortcuts[name] === 'string' ? shortcuts[name] : ''} label={tr(`audio.key.${name}`)}
              onChange={(combo) => set({ shortcuts: { [name]: combo } })} />
          </div>
        )) : null}
      </div>
    </div>
  );
}

export default AudioAdvancedSection;
