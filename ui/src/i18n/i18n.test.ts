import { describe, expect, test } from 'vitest';
import { createFormatters } from './format';
import { formatters, koreanText, LANGUAGES, resolveLanguage, setUiLanguage, t, uiLanguage } from './index';
import { createTextStore, fillPlaceholders, type Dict } from './store';

describe('language resolution', () => {
  test.each([
    ['de', ['fr-FR'], 'de'],
    ['zh-TW', [], 'zh-TW'],
    ['system', ['zh-HK', 'en-US'], 'zh-TW'],
    ['system', ['zh-Hant-CN'], 'zh-TW'],
    ['system', ['zh-MO'], 'zh-TW'],
    ['system', ['zh'], 'zh-CN'],
    ['system', ['zh-SG', 'en'], 'zh-CN'],
    ['system', ['pt-BR', 'de-DE'], 'de'],
    ['system', ['pt-BR'], 'en'],
    ['system', ['KO-kr'], 'ko'],
    ['system', [], 'en'],
    ['pt', ['vi-VN'], 'vi'],
    [42, ['ja-JP'], 'ja'],
  ] as const)('%j with preferred %j gives %s', (pref, preferred, expected) => {
    expect(resolveLanguage(pref, preferred)).toBe(expected);
  });

  test('the languages are listed in picker order with their own names', () => {
    expect(LANGUAGES.map((l) => `${l.code} ${l.name}`)).toEqual([
      'ko 한국어',
      'en English',
      'ja 日本語',
      'zh-CN 简体中文',
      'zh-TW 繁體中文',
      'es Español',
      'de Deutsch',
      'fr Français',
      'vi Tiếng Việt',
    ]);
  });
});

describe('placeholders', () => {
  test.each([
    ['{h} hr {m} min', { h: 2, m: 15 }, '2 hr 15 min'],
    ['Remove {key}', { key: 'Ctrl + K' }, 'Remove Ctrl + K'],
    ['{a}{a}{b}', { a: 'x' }, 'xx{b}'],
    ['{name} and {other}', { name: 0, other: false }, '0 and false'],
    ['{missing}', { missing: undefined }, '{missing}'],
    ['{toString}', {}, '{toString}'],
    ['no {place holder}', { 'place holder': 'x' }, 'no {place holder}'],
  ])('%s', (text, params, expected) => {
    expect(fillPlaceholders(text, params)).toBe(expected);
  });
});

function storeWith(dicts: Record<string, Dict>, failing: string[] = []) {
  const calls: string[] = [];
  const loaders: Record<string, (() => Promise<Dict>)[]> = {};
  for (const [lang, dict] of Object.entries(dicts)) {
    if (lang === 'ko') continue;
    loaders[lang] = [
      async () => {
        calls.push(lang);
        if (failing.includes(lang)) throw new Error('unreachable');
        return dict;
      },
    ];
  }
  const store = createTextStore({ korean: [dicts.ko ?? {}], loaders });
  return { store, calls, failing };
}

describe('lookup', () => {
  const dicts = {
    ko: { only_ko: '한국어만', both: '둘 다', 'n.books': '책 {count}권' },
    en: { both: 'both', en_only: 'English only', 'n.books': '{count} books', 'n.books_one': 'one book' },
    de: { 'n.books': '{count} Bücher', 'n.books_one': 'ein Buch' },
    fr: { 'n.books': '{count} livres', 'n.books_one': '{count} livre', 'n.books_many': '{count} de livres' },
    ja: { 'n.books': '{count}冊' },
  };

  test('current language, then English (not for Korean), then Korean, then the key', async () => {
    const { store } = storeWith(dicts);
    expect(store.language()).toBe('ko');
    expect(store.t('en_only')).toBe('en_only');
    expect(store.t('both')).toBe('둘 다');
    await store.setLanguage('de');
    expect(store.t('en_only')).toBe('English only');
    expect(store.t('only_ko')).toBe('한국어만');
    expect(store.t('nowhere.at.all')).toBe('nowhere.at.all');
    expect(store.koreanText('both')).toBe('둘 다');
    expect(store.koreanText('en_only')).toBe('en_only');
  });

  // Categories of the Unicode plural rules: French counts 0 and 1 as "one" and millions as "many".
  test.each([
    ['en', 1, 'one book'],
    ['en', 0, '0 books'],
    ['en', 3, '3 books'],
    ['de', 1, 'ein Buch'],
    ['de', 2, '2 Bücher'],
    ['fr', 0, '0 livre'],
    ['fr', 1, '1 livre'],
    ['fr', 2, '2 livres'],
    ['fr', 1000000, '1000000 de livres'],
    ['ja', 1, '1冊'],
    ['ko', 1, '책 1권'],
  ] as const)('%s with count %d', async (lang, count, expected) => {
    const { store } = storeWith(dicts);
    await store.setLanguage(lang);
    expect(store.t('n.books', { count })).toBe(expected);
  });

  test('a count that is not a number chooses no plural form', async () => {
    const { store } = storeWith(dicts);
    await store.setLanguage('en');
    expect(store.t('n.books', { count: '1' })).toBe('1 books');
  });

  test('a newer language request wins over an older one that finishes later', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const store = createTextStore({
      korean: [{}],
      loaders: {
        en: [async () => ({ x: 'en' })],
        ja: [async () => (await gate, { x: 'ja' })],
        de: [async () => ({ x: 'de' })],
      },
    });
    const slow = store.setLanguage('ja');
    await store.setLanguage('de');
    release();
    await slow;
    expect(store.language()).toBe('de');
    expect(store.t('x')).toBe('de');
  });

  test('a file that failed leaves English and Korean in its place and is tried again next time', async () => {
    let fail = true;
    const store = createTextStore({
      korean: [{ a: '가', b: '나' }],
      loaders: {
        en: [async () => ({ a: 'A' })],
        vi: [
          async () => ({ b: 'Bê' }),
          async () => {
            if (fail) throw new Error('gone');
            return { a: 'Á' };
          },
        ],
      },
    });
    await store.setLanguage('vi');
    expect(store.language()).toBe('vi');
    expect(store.t('a')).toBe('A');
    expect(store.t('b')).toBe('Bê');
    fail = false;
    await store.setLanguage('en');
    await store.setLanguage('vi');
    expect(store.t('a')).toBe('Á');
    expect(store.t('b')).toBe('Bê');
  });

  test('a loaded language is not fetched again', async () => {
    const { store, calls } = storeWith(dicts);
    await store.setLanguage('de');
    await store.setLanguage('ko');
    await store.setLanguage('de');
    expect(calls.filter((c) => c === 'de')).toHaveLength(1);
  });
});

describe('the shipped store', () => {
  test('starts in Korean and switches language with its texts', async () => {
    expect(uiLanguage()).toBe('ko');
    expect(t('welcome.folderAdded', { count: 3 })).toBe('책 3권을 찾았습니다');
    await setUiLanguage('en');
    expect(document.documentElement.lang).toBe('en');
    expect(t('welcome.folderAdded', { count: 1 })).toBe('Found 1 book');
    expect(t('welcome.folderAdded', { count: 3 })).toBe('Found 3 books');
    expect(t('no.such.key')).toBe('no.such.key');
    expect(koreanText('palette.goHome')).toBe('홈으로 가기');
    expect(formatters.duration(135)).toBe('2 hr 15 min');
    expect(formatters.duration(45)).toBe('45 min');
    expect(formatters.duration(119.6)).toBe('2 hr 0 min');
  });

  test('Japanese and Chinese set their own interface font; other languages use the default', async () => {
    const root = document.documentElement;
    await setUiLanguage('ja');
    expect(root.style.getPropertyValue('--font-ui')).toContain("'Yu Gothic UI'");
    await setUiLanguage('zh-TW');
    expect(root.style.getPropertyValue('--font-ui')).toContain("'Microsoft JhengHei UI'");
    await setUiLanguage('fr');
    expect(root.style.getPropertyValue('--font-ui')).toBe('');
    expect(root.lang).toBe('fr');
  });
});

describe('formatters', () => {
  const make = (lang: 'en' | 'de' | 'ko') =>
    createFormatters(
      () => lang,
      (key, p) => `${key}:${JSON.stringify(p)}`,
    );

  test.each([
    ['en', 0, '0 B'],
    ['en', 1023, '1,023 B'],
    ['en', 1536, '1.5 KB'],
    ['de', 1536, '1,5 KB'],
    ['en', 5 * 1024 * 1024, '5 MB'],
    ['en', 3.25 * 1024 ** 3, '3.3 GB'],
    ['en', 2048 * 1024 ** 3, '2,048 GB'],
  ] as const)('bytes in %s of %d', (lang, size, expected) => {
    expect(make(lang).bytes(size)).toBe(expected);
  });

  test('duration picks the hour form only from 60 minutes on', () => {
    const f = make('en');
    expect(f.duration(135)).toBe('time.hm:{"h":2,"m":15}');
    expect(f.duration(59.4)).toBe('time.m:{"m":59}');
  });

  test.each([
    [-30_000, '30 seconds ago'],
    [-5 * 60_000, '5 minutes ago'],
    [-3 * 3_600_000, '3 hours ago'],
    [-86_400_000, 'yesterday'],
    [-45 * 86_400_000, '2 months ago'],
    [-400 * 86_400_000, 'last year'],
    [2 * 86_400_000, 'in 2 days'],
  ])('relative %d ms', (delta, expected) => {
    const now = Date.UTC(2026, 0, 15);
    expect(make('en').relative(now + delta, now)).toBe(expected);
  });

  test('numbers, percentages and dates follow the language', () => {
    expect(make('de').number(1234.5)).toBe('1.234,5');
    expect(make('en').percent(0.426)).toBe('43%');
    expect(make('ko').date(new Date(2026, 2, 5))).toBe('2026. 3. 5.');
  });
});
