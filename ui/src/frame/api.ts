// The application-wide commands: settings, interface language, logs and diagnostics, files handed
// over at launch and the window. Each function only names its command and its argument keys; the
// promise rejects with the back end's error text unchanged.
import { invoke } from '../api/bridge';

export const appApi = {
  getSettings: () => invoke<Record<string, unknown> | null>('get_settings', {}),
  setSettings: (value: unknown) => invoke('set_settings', { value }),
  setAppLocale: (locale: string) => invoke('set_app_locale', { locale }),
  logFrontend: (level: string, message: string) => invoke('log_frontend', { level, message }),
  diagnostics: () => invoke<Record<string, unknown>>('diagnostics', { lines: 200 }),
  openLogFolder: () => invoke('open_log_folder', {}),
  takeLaunchFiles: () => invoke<string[]>('take_launch_files', {}),
  setWindowOpacity: (opacity: number) => invoke('set_window_opacity', { opacity }),
};
