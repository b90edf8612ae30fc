// The connect area in the frame: the sync, devices and update settings sections, the palette
// commands, the schedule and dialogs mounted with the frame, and the area's keys.
import { lazy } from 'react';
import { showToast } from '../controls/toasts';
import type { FeatureBookAction, FeatureCommand, FeatureDefinition, FeatureSettingsSection } from '../frame/features';
import { t } from '../i18n';
import { appState, nav } from '../stores/appState';
import { toggleMiniMode } from './mini';
import { connectAppKey } from './tabs';
import { openPhoneDialog } from './phone';
import { manualSyncWithToasts } from './sync';

const sections = () => import('./settingsSections');
const SyncSettings = lazy(() => sections().then((m) => ({ default: m.SyncSettings })));
const DeviceSettings = lazy(() => sections().then((m) => ({ default: m.DeviceSettings })));
const UpdateSettings = lazy(() => sections().then((m) => ({ default: m.UpdateSettings })));

export const connectSettingsSections: FeatureSettingsSection[] = [
  { id: 'connect-sync', icon: 'cloud', title: 'connect.sec.sync', desc: 'connect.sec.syncDesc', Component: SyncSettings },
  { id: 'connect-devices', icon: 'phone', title: 'connect.sec.devices', desc: 'connect.sec.devicesDesc', Component: DeviceSettings },
  { id: 'connect-update', icon: 'sparkle', title: 'connect.sec.update', Component: UpdateSettings },
];

/** The palette's and the settings page's "Sync now", with its toasts. */
export const manualSync = () =>
  manualSyncWithToasts({ toast: showToast, t, openSettings: () => nav.go('settings') });

export const connectCommands: FeatureCommand[] = [
  {
    id: 'phone',
    icon: 'phone',
    label: 'connect.cmd.phone',
    keywords: 'phone remote qr mobile 폰 리모컨',
    run: openPhoneDialog,
  },
  {
    id: 'mini',
    icon: 'mini',
    label: 'connect.cmd.mini',
    keywords: 'mini compact always on top 미니',
    run: () => void toggleMiniMode(),
  },
  {
    id: 'sync',
    icon: 'cloud',
    label: 'connect.cmd.sync',
    keywords: 'sync cloud onedrive dropbox 동기화',
    run: () => void manualSync(),
  },
  {
    id: 'tabs',
    icon: 'tabs',
    label: 'connect.cmd.resumeTabs',
    keywords: 'tabs 탭',
    run: () => nav.resumeTabs(),
  },
];

export const connectBookActions: FeatureBookAction[] = [
  {
    id: 'new-tab',
    icon: 'tabs',
    label: 'connect.tabs.openNew',
    when: () => appState().tabs.length > 0,
    run: (book) => nav.openInNewTab(book.id),
  },
];

/** The area's keys on the application side; true when one was handled. */
export function connectKeys(e: KeyboardEvent): boolean {
  return connectAppKey(e);
}

export const connectFeature: FeatureDefinition = {
  id: 'connect',
  settings: connectSettingsSections,
  commands: connectCommands,
  bookActions: connectBookActions,
  Mount: lazy(() => import('./ConnectMount')),
  onKey: connectKeys,
};
