// What the interface sets before its first render: the look and the language of the settings.
import { applyAppearance, type AppearanceSettings } from '../theme';
import { resolveLanguage, setUiLanguage } from './index';

export async function applyStartSettings(settings: (AppearanceSettings & { locale?: unknown }) | null | undefined) {
  const s = settings && typeof settings === 'object' ? settings : {};
  applyAppearance(s);
  await setUiLanguage(resolveLanguage(s.locale ?? 'system'));
}
