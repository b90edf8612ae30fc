// The annotation area's sections of the settings page: dictionary and translation, reading aids.
import { FieldRow, Segmented, Slider, Switch } from '../controls/controls';
import { useT } from '../i18n';
import { updateUiSettings, useUiSettings } from '../stores/settings';
import './layer.css';

export { DictionarySettings } from './dictSettings';

const EYE_REST = ['0', '20', '30', '45', '60'] as const;
type Patch = Parameters<typeof updateUiSettings>[0]['annotations'];
const set = (patch: Patch) => updateUiSettings({ annotations: patch });

export function ReadingAidsSettings() {
  const t = useT();
  const a = useUiSettings().annotations;
  const eye = String(a.eyeRestMinutes ?? 0);
  return (
    <div className="an-settings an-aids-settings">
      <FieldRow label={t('annotations.selectionToolbarSetting')} hint={t('annotations.selectionToolbarHint')}>
        <Switch checked={a.selectionToolbar !== false} label={t('annotations.selectionToolbarSetting')}
          onChange={(v) => set({ selectionToolbar: v })} />
      </FieldRow>
      <FieldRow label={t('annotations.pageEffect')} hint={t('annotations.pageEffectHint')}>
        <Segmented value={a.pageEffect === 'curl' ? 'curl' : 'none'} label={t('annotations.pageEffect')}
          onChange={(v) => set({ pageEffect: v })}
          options={[{ value: 'none', label: t('annotations.pageEffect.default') }, { value: 'curl', label: t('annotations.pageEffect.curl') }]} />
      </FieldRow>
      <FieldRow label={t('annotations.ruler')} hint={t('annotations.rulerHint')}>
        <Switch checked={!!a.ruler} label={t('annotations.ruler')} onChange={(v) => set({ ruler: v })} />
      </FieldRow>
      {a.ruler ? (
        <FieldRow label={t('annotations.rulerLines')}>
          <Slider value={Number(a.rulerLines) || 2} min={1} max={6} step={1} label={t('annotations.rulerLines')}
            format={(v) => t('annotations.linesValue', { v })} onChange={(v) => set({ rulerLines: v })} />
        </FieldRow>
      ) : null}
      <FieldRow label={t('annotations.autoScrollSpeed')} hint={t('annotations.autoScrollHint')}>
        <Slider value={Number(a.autoScrollSpeed) || 40} min={5} max={300} step={5} label={t('annotations.autoScrollSpeed')}
          format={(v) => t('annotations.speedValue', { v })} onChange={(v) => set({ autoScrollSpeed: v })} />
      </FieldRow>
      <FieldRow label={t('annotations.eyeRestSetting')} hint={t('annotations.eyeRestHint')}>
        <Segmented value={(EYE_REST as readonly string[]).includes(eye) ? eye : '0'} label={t('annotations.eyeRestSetting')}
          onChange={(v) => set({ eyeRestMinutes: Number(v) })}
          options={EYE_REST.map((m) => ({ value: m, label: m === '0' ? t('annotations.off') : t('annotations.minutes', { m }) }))} />
      </FieldRow>
    </div>
  );
}
