// The "Devices & windows" settings section: the phone remote, the mini window, tablet mode,
// gamepad paging and the progress coupling of side-by-side reading.
import { Button, FieldRow, Slider, Switch } from '../controls/controls';
import { formatters, useT } from '../i18n';
import { useAppState } from '../stores/appState';
import { useUiSettings } from '../stores/settings';
import { openPhoneDialog } from './phone';
import { applyMiniOpacity, clampOpacity, enterMiniMode } from './mini';
import { MINI_OPACITY_MAX, MINI_OPACITY_MIN, saveConnectSettings } from './settings';
import { connectStore } from './store';

export function DeviceSettings() {
  const tr = useT();
  const c = useUiSettings().connect;
  const { mini } = useAppState();
  const { remote } = connectStore.use();

  const setOpacity = (v: number) => {
    const opacity = clampOpacity(Math.round(v * 100) / 100);
    saveConnectSettings({ miniOpacity: opacity });
    if (mini) void applyMiniOpacity(opacity);
  };

  return (
    <>
      <FieldRow label={tr('connect.phone.title')}
        hint={remote ? tr('connect.phone.on', { url: remote.url }) : tr('connect.phone.hint')}>
        <Button icon="phone" onClick={openPhoneDialog}>
          {tr(remote ? 'connect.phone.show' : 'connect.phone.open')}
        </Button>
      </FieldRow>
      <FieldRow label={tr('connect.mini.title')} hint={tr('connect.mini.hint')}>
        <Button icon="mini" onClick={() => void enterMiniMode()}>{tr('connect.mini.open')}</Button>
      </FieldRow>
      <FieldRow label={tr('connect.mini.opacity')} hint={tr('connect.mini.opacityHint')}>
        <Slider value={c.miniOpacity} min={MINI_OPACITY_MIN} max={MINI_OPACITY_MAX} step={0.05}
          label={tr('connect.mini.opacity')} format={(v) => formatters.percent(v)} onChange={setOpacity} />
      </FieldRow>
      <FieldRow label={tr('connect.tablet.title')} hint={tr('connect.tablet.hint')}>
        <Switch checked={c.tablet} label={tr('connect.tablet.title')} onChange={(v) => saveConnectSettings({ tablet: v })} />
      </FieldRow>
      <FieldRow label={tr('connect.gamepad.title')} hint={tr('connect.gamepad.hint')}>
        <Switch checked={c.gamepad} label={tr('connect.gamepad.title')} onChange={(v) => saveConnectSettings({ gamepad: v })} />
      </FieldRow>
      <FieldRow label={tr('connect.split.title')} hint={tr('connect.split.settingsHint')}>
        <Switch checked={c.splitSync} label={tr('connect.split.sync')} onChange={(v) => saveConnectSettings({ splitSync: v })} />
      </FieldRow>
      <p className="settings-help connect-help">{tr('connect.portable.help')}</p>
    </>
  );
}
