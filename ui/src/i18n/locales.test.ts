// Every namespace ships the same keys in all nine languages, with the plural forms each
// language's rules need and the placeholders the English text has.
import { describe, expect, test } from 'vitest';
import { LANGUAGE_CODES } from './languages';

const files = import.meta.glob<Record<string, unknown>>('../*/locales/*.json', { eager: true, import: 'default' });

const byNamespace = new Map<string, Map<string, Record<string, unknown>>>();
for (const [path, dict] of Object.entries(files)) {
  const [, ns, lang] = /^\.\.\/([^/]+)\/locales\/([^/]+)\.json$/.exec(path)!;
  if (!byNamespace.has(ns)) byNamespace.set(ns, new Map());
  byNamespace.get(ns)!.set(lang, dict);
}

const CATEGORIES = ['zero', 'one', 'two', 'few', 'many', 'other'];
const pluralSuffix = new RegExp(`_(${CATEGORIES.join('|')})$`);
const baseKey = (key: string) => key.replace(pluralSuffix, '');
const placeholders = (text: string) => [...new Set(text.match(/\{[A-Za-z0-9_]+\}/g) ?? [])].sort();

// Texts that are the same as in English because they are names or codes, or the same word
// ("lang:key" for one language).
const SAME_AS_ENGLISH = new Set([
  'app.name',
  'nav.pdf',
  ...['es', 'de', 'fr'].flatMap((l) => [`${l}:time.m`, `${l}:theme.sepia`, `${l}:settings.group.audio`]),
  'es:settings.group.general',
  'es:annotations.csv.color',
  // Calibre is a program's name; German says "Cover" too.
  'lib.set.secCalibre', 'de:lib.fCover',
  // Auto-scroll and reminder words these languages spell as English does.
  'es:annotations.minutes', 'fr:annotations.minutes', 'fr:annotations.pause',
  ...['es', 'fr'].flatMap((l) => [`${l}:lib.set.minutes`, `${l}:lib.st.barTip`]),
  ...['annotations.memo', 'annotations.csv.memo'].map((k) => `fr:${k}`),
  ...['settings.version', 'settings.layoutPaged'].map((k) => `fr:${k}`),
  // Collections: format names, and words these languages spell as English does.
  'lib.choice.mobi', 'lib.choice.md', 'es:lib.manual', 'de:lib.collectionName', 'de:lib.choice.comic', 'de:lib.field.format',
  ...['lib.collections', 'lib.ruleOp', 'lib.collectionType', 'lib.field.kind', 'lib.field.format'].map((k) => `fr:${k}`),
  // Font names, and reader words that these languages spell as English does.
  ...['pretendard', 'malgun', 'batang', 'gungsuh', 'georgia'].map((f) => `reader.font.${f}`),
  ...['es', 'de', 'fr', 'vi'].map((l) => `${l}:reader.fontSample`),
  ...['es', 'de'].map((l) => `${l}:reader.theme.sepia`),
  ...['es', 'fr'].flatMap((l) => [`${l}:reader.dirHorizontal`, `${l}:reader.dirVertical`]),
  'fr:reader.fxlPageN', 'fr:reader.pageN',
  'fr:reader.pages', 'de:reader.typography', 'de:reader.layoutSection',
  // The minutes abbreviation, which these languages write as English does.
  'es:lib.set.minutes', 'fr:lib.set.minutes',
  ...['titlebar.downloads', 'nav.comic', 'settings.sec.comic', 'shortcut.scope.comic', 'theme.system', 'settings.version'].map(
    (k) => `de:${k}`,
  ),
  // Comic words that French spells as English does.
  'fr:comic.imageFilter', 'fr:comic.saturation',
  // Voice samples stay in the language of the voice that reads them, whatever the interface's.
  'audio.sample.ko', 'audio.sample.en',
]);

test('the frame namespace exists', () => {
  expect(byNamespace.has('frame')).toBe(true);
});

test('the sidebar’s two headings, browsing by kind and the user’s collections, differ in every language', () => {
  for (const lang of LANGUAGE_CODES) {
    const kinds = byNamespace.get('frame')!.get(lang)!['nav.collections'];
    expect(kinds, lang).not.toBe(byNamespace.get('library')!.get(lang)!['lib.collections']);
  }
});

describe.each([...byNamespace.keys()])('namespace %s', (ns) => {
  const langs = byNamespace.get(ns)!;
  const en = langs.get('en')!;
  const enBase = new Set(Object.keys(en).map(baseKey));
  const pluralKeys = [...new Set(Object.keys(en).filter((k) => pluralSuffix.test(k)).map(baseKey))];

  test('has a file for each of the nine languages and no other', () => {
    expect([...langs.keys()].sort()).toEqual([...LANGUAGE_CODES].sort());
  });

  describe.each([...LANGUAGE_CODES])('%s', (lang) => {
    const dict = langs.get(lang) ?? {};
    const categories = new Intl.PluralRules(lang).resolvedOptions().pluralCategories as string[];

    test('every text is a non-empty string', () => {
      for (const [key, value] of Object.entries(dict)) {
        expect(typeof value === 'string' && value.trim() !== '', `${key}`).toBe(true);
      }
    });

    test('has the keys of English', () => {
      const base = new Set(Object.keys(dict).map(baseKey));
      expect([...base].filter((k) => !enBase.has(k)), 'keys English lacks').toEqual([]);
      expect([...enBase].filter((k) => !base.has(k)), 'keys missing').toEqual([]);
    });

    test('has exactly the plural forms its rules use', () => {
      for (const key of pluralKeys) {
        const needed = categories.filter((c) => c !== 'other').map((c) => `${key}_${c}`);
        const present = Object.keys(dict).filter((k) => pluralSuffix.test(k) && baseKey(k) === key);
        expect(present.sort(), key).toEqual(needed.sort());
      }
      for (const key of Object.keys(dict).filter((k) => pluralSuffix.test(k))) {
        expect(pluralKeys, `${key} is plural only here`).toContain(baseKey(key));
      }
    });

    test('keeps the placeholders of English', () => {
      for (const [key, value] of Object.entries(dict)) {
        if (typeof value !== 'string') continue;
        const english = en[key] ?? en[baseKey(key)];
        if (typeof english !== 'string') continue;
        if (pluralSuffix.test(key)) {
          // A singular form may spell the number out, but may not invent a placeholder.
          const allowed = placeholders(en[baseKey(key)] as string);
          for (const p of placeholders(value)) expect(allowed, `${key}`).toContain(p);
        } else {
          expect(placeholders(value), key).toEqual(placeholders(english));
        }
      }
    });

    if (lang !== 'en') {
      test('is translated, not copied from English', () => {
        const copied = Object.keys(dict).filter(
          (k) => dict[k] === en[k] && !SAME_AS_ENGLISH.has(k) && !SAME_AS_ENGLISH.has(`${lang}:${k}`) && !/^[A-Z0-9 .+,-]{1,4}$/.test(en[k] as string),
        );
        expect(copied).toEqual([]);
      });
    }
  });
});
