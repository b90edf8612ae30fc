// The text store: one dictionary per language, laid together from the namespace files; Korean is
// always present, the other languages arrive on demand.
import { LANGUAGE_CODES, type Language } from './languages';

export type Dict = Record<string, string>;
export type TextParams = Record<string, unknown>;
/** Loads one namespace file of one language. */
export type NamespaceLoader = () => Promise<Dict>;

export interface TextStoreOptions {
  /** The Korean texts of every namespace (they ship with the main bundle). */
  korean: Dict[];
  /** For each other language, the loaders of its namespace files. */
  loaders: Partial<Record<Language, NamespaceLoader[]>>;
  /** Called after the language became current (root attributes, fonts). */
  onLanguage?: (lang: Language) => void;
}

const placeholder = /\{([A-Za-z0-9_]+)\}/g;

/** Fills `{name}` placeholders from params; names without a value stay as they are. */
export function fillPlaceholders(text: string, params?: TextParams): string {
  if (!params) return text;
  return text.replace(placeholder, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) && params[name] !== undefined ? String(params[name]) : whole,
  );
}

export function createTextStore(options: TextStoreOptions) {
  const korean: Dict = Object.assign({}, ...options.korean);
  const dicts = new Map<Language, Dict>([['ko', korean]]);
  const loaded = new Set<Language>(['ko']);
  const failed = new Set<Language>();
  const pending = new Map<Language, Promise<void>>();
  const pluralRules = new Map<Language, Intl.PluralRules>();
  const listeners = new Set<() => void>();
  let current: Language = 'ko';
  let version = 0;
  let request = 0;

  function load(lang: Language): Promise<void> {
    if (loaded.has(lang) && !failed.has(lang)) return Promise.resolve();
    const running = pending.get(lang);
    if (running) return running;
    const loaders = options.loaders[lang] ?? [];
    const job = Promise.all(
      loaders.map((load) =>
        load().then(
          (dict) => dict,
          () => null,
        ),
      ),
    ).then((parts) => {
      const merged: Dict = { ...(dicts.get(lang) ?? {}) };
      let anyFailed = false;
      for (const part of parts) {
        if (part === null) anyFailed = true;
        else Object.assign(merged, part);
      }
      dicts.set(lang, merged);
      loaded.add(lang);
      if (anyFailed) failed.add(lang);
      else failed.delete(lang);
      pending.delete(lang);
    });
    pending.set(lang, job);
    return job;
  }

  function rules(lang: Language) {
    let r = pluralRules.get(lang);
    if (!r) {
      r = new Intl.PluralRules(lang);
      pluralRules.set(lang, r);
    }
    return r;
  }

  function find(key: string): string | undefined {
    const own = dicts.get(current)?.[key];
    if (own !== undefined) return own;
    if (current !== 'ko') {
      const en = dicts.get('en')?.[key];
      if (en !== undefined) return en;
    }
    return korean[key];
  }

  const store = {
    /** Loads a language's texts (and English beside it) and makes it current. */
    async setLanguage(lang: Language): Promise<void> {
      if (!LANGUAGE_CODES.includes(lang)) lang = 'en';
      const mine = ++request;
      await Promise.all([load(lang), lang !== 'ko' && lang !== 'en' ? load('en') : undefined]);
      if (mine !== request) return;
      current = lang;
      version++;
      options.onLanguage?.(lang);
      for (const l of [...listeners]) l();
    },
    language: (): Language => current,
    /** Changes with every change of language; components key or re-render on it. */
    version: () => version,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    t(key: string, params?: TextParams): string {
      let text: string | undefined;
      const count = params?.count;
      if (typeof count === 'number') {
        text = find(`${key}_${rules(current).select(count)}`) ?? find(`${key}_other`);
      }
      text ??= find(key);
      return text === undefined ? key : fillPlaceholders(text, params);
    },
    koreanText: (key: string): string => korean[key] ?? key,
    /** Every text of the current language. */
    texts: (): string[] => Object.values(dicts.get(current) ?? korean),
    /** The plural category of a count in the current language. */
    pluralCategory: (count: number) => rules(current).select(count),
  };
  return store;
}

export type TextStore = ReturnType<typeof createTextStore>;
