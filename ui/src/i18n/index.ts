// The interface's texts: `t(key, params)` in the current language, falling back to English and
// then Korean. Each area has one namespace (ui/src/<area>/locales/<lang>.json). Korean of every
// namespace is bundled; each other language loads one chunk per namespace the first time it is
// chosen.
import { useSyncExternalStore } from 'react';
import { createFormatters } from './format';
import { LANGUAGE_CODES, UI_FONT_STACKS, type Language } from './languages';
import { createTextStore, type Dict, type NamespaceLoader, type TextParams } from './store';

export { LANGUAGES, LANGUAGE_CODES, isLanguage, languageName, resolveLanguage, UI_FONT_STACKS } from './languages';
export type { Language } from './languages';
export type { TextParams } from './store';

const bundled = import.meta.glob<Dict>('../*/locales/ko.json', { eager: true, import: 'default' });
const onDemand = import.meta.glob<Dict>(['../*/locales/*.json', '!../*/locales/ko.json'], { import: 'default' });

function loadersByLanguage(): Partial<Record<Language, NamespaceLoader[]>> {
  const out: Partial<Record<Language, NamespaceLoader[]>> = {};
  for (const [path, load] of Object.entries(onDemand)) {
    const lang = /\/([^/]+)\.json$/.exec(path)?.[1] as Language | undefined;
    if (!lang || !LANGUAGE_CODES.includes(lang)) continue;
    (out[lang] ??= []).push(load);
  }
  return out;
}

/** Writes the language onto the root element: `lang`, and the font stack its script needs. */
function applyLanguageToRoot(lang: Language) {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  root.lang = lang;
  const stack = UI_FONT_STACKS[lang];
  if (stack) root.style.setProperty('--font-ui', stack);
  else root.style.removeProperty('--font-ui');
}

const store = createTextStore({
  korean: Object.values(bundled),
  loaders: loadersByLanguage(),
  onLanguage: applyLanguageToRoot,
});

/** The text of a key in the current language; `count` picks the plural form, params fill `{name}`. */
export const t = (key: string, params?: TextParams): string => store.t(key, params);
/** The Korean text of a key (the key itself when it has none), whatever the current language. */
export const koreanText = (key: string): string => store.koreanText(key);
/** Loads a language's texts and makes it current; a newer call wins over an older one. */
export const setUiLanguage = (lang: Language): Promise<void> => store.setLanguage(lang);
export const setLanguage = setUiLanguage;
/** The current language code. */
export const uiLanguage = (): Language => store.language();
export const subscribeLanguage = (listener: () => void) => store.subscribe(listener);
/** Every text of the current language. */
export const uiTexts = (): string[] => store.texts();
export const languageVersion = (): number => store.version();

/** A counter that changes with every change of language; the component re-renders with it. */
export function useLanguageVersion(): number {
  return useSyncExternalStore(store.subscribe, store.version, store.version);
}

/** `t` for components: the component re-renders when the language changes. */
export function useT(): typeof t {
  useLanguageVersion();
  return t;
}

/** Number, percent, date, relative-time, byte-size and duration formatting in the current language. */
export const formatters = createFormatters(store.language, t);
