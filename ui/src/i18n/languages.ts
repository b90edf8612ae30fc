/** The interface languages, in the order pickers show them, with their own names. */
export const LANGUAGES = [
  { code: 'ko', name: '한국어' },
  { code: 'en', name: 'English' },
  { code: 'ja', name: '日本語' },
  { code: 'zh-CN', name: '简体中文' },
  { code: 'zh-TW', name: '繁體中文' },
  { code: 'es', name: 'Español' },
  { code: 'de', name: 'Deutsch' },
  { code: 'fr', name: 'Français' },
  { code: 'vi', name: 'Tiếng Việt' },
] as const;

export type Language = (typeof LANGUAGES)[number]['code'];
export const LANGUAGE_CODES: readonly Language[] = LANGUAGES.map((l) => l.code);

export function isLanguage(value: unknown): value is Language {
  return typeof value === 'string' && (LANGUAGE_CODES as readonly string[]).includes(value);
}

/** The native name of a language code (the code itself when unknown). */
export function languageName(code: string): string {
  return LANGUAGES.find((l) => l.code === code)?.name ?? code;
}

function browserLanguages(): readonly string[] {
  if (typeof navigator === 'undefined') return [];
  if (navigator.languages && navigator.languages.length > 0) return navigator.languages;
  return navigator.language ? [navigator.language] : [];
}

/**
 * The language for a `locale` setting: one of the nine codes is taken as it is; "system" (or
 * anything else) follows the web view's preferred languages, and falls back to English.
 */
export function resolveLanguage(preference: unknown, preferred: readonly string[] = browserLanguages()): Language {
  if (preference !== 'system' && isLanguage(preference)) return preference;
  for (const raw of preferred) {
    const tag = raw.toLowerCase();
    if (tag.startsWith('zh')) {
      return /hant|tw|hk|mo/.test(tag) ? 'zh-TW' : 'zh-CN';
    }
    const primary = tag.split(/[-_]/)[0];
    if (primary !== 'zh' && isLanguage(primary)) return primary;
  }
  return 'en';
}

/** The interface font stacks of the languages whose scripts need their own system fonts. */
export const UI_FONT_STACKS: Partial<Record<Language, string>> = {
  ja: "'Pretendard Variable', Pretendard, 'Yu Gothic UI', Meiryo, system-ui, sans-serif",
  'zh-CN': "'Pretendard Variable', Pretendard, 'Microsoft YaHei UI', 'Microsoft YaHei', system-ui, sans-serif",
  'zh-TW': "'Pretendard Variable', Pretendard, 'Microsoft JhengHei UI', 'Microsoft JhengHei', system-ui, sans-serif",
};
