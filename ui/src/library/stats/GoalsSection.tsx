// The settings section for the reading goals and the year recap.
import { Button, FieldRow, Slider } from '../../controls/controls';
import { useT } from '../../i18n';
import { updateUiSettings, useUiSettings } from '../../stores/settings';
import { openRecap } from './recap';

export function GoalsSection() {
  const t = useT();
  const settings = useUiSettings();
  const daily = Number(settings.library?.dailyGoalMinutes ?? 30);
  const yearly = Number(settings.library?.yearlyGoalBooks ?? 24);
  return (
    <div className="settings-rows">
      <FieldRow label={t('lib.set.dailyGoal')} hint={t('lib.set.dailyGoalHint')}>
        <Slider value={daily} min={0} max={180} step={5} label={t('lib.set.dailyGoal')}
          format={(v) => (v === 0 ? t('lib.set.off') : t('lib.set.minutes', { m: v }))}
          onChange={(v) => updateUiSettings({ library: { dailyGoalMinutes: v } })} />
      </FieldRow>
      <FieldRow label={t('lib.set.yearGoal')} hint={t('lib.set.yearGoalHint')}>
        <Slider value={yearly} min={0} max={200} step={1} label={t('lib.set.yearGoal')}
          format={(v) => (v === 0 ? t('lib.set.off') : t('lib.set.booksN', { count: v }))}
          onChange={(v) => updateUiSettings({ library: { yearlyGoalBooks: v } })} />
      </FieldRow>
      <FieldRow label={t('lib.set.recap')} hint={t('lib.set.recapHint')}>
        <Button icon="sparkle" onClick={() => openRecap(new Date().getFullYear())}>{t('lib.set.recapOpen')}</Button>
      </FieldRow>
    </div>
  );
}
