// The `connect` section of the interface settings (defaults live with the settings store).
import { uiSettings, updateUiSettings, type UiSettings } from '../stores/settings';

export type ConnectSettings = UiSettings['connect'];

export const connectSettings = (): ConnectSettings => uiSettings().connect;

export function saveConnectSettings(patch: Partial<ConnectSettings>) {
  updateUiSettings({ connect: patch });
}

export const MINI_OPACITY_MIN = 0.3;
export const MINI_OPACITY_MAX = 1;
