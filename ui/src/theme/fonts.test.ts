// Every character of the texts in the Latin and Hangul languages is drawn by the embedded
// interface font (Japanese and Chinese take their system fonts after it).
import { expect, test } from 'vitest';

// The test runner hands style sheets to tests as empty modules, so they are read as files
// (paths from the interface's folder, where the tests run).
const fs = (await import('node:' + 'fs')) as { readFileSync(path: string, encoding: 'utf8'): string };
const css =
  fs.readFileSync('node_modules/pretendard/dist/web/variable/pretendardvariable-dynamic-subset.css', 'utf8') +
  fs.readFileSync('src/theme/fonts.css', 'utf8');

const ranges: [number, number][] = [];
for (const m of css.matchAll(/unicode-range:([^;}]*)/g)) {
  for (const part of m[1].split(',')) {
    const r = /U\+([0-9a-f]+)(?:-([0-9a-f]+))?/i.exec(part.trim());
    if (r) ranges.push([parseInt(r[1], 16), parseInt(r[2] ?? r[1], 16)]);
  }
}
// Each code point is looked up once; the texts repeat the same few hundred characters.
const known = new Map<number, boolean>();
const covered = (cp: number) => {
  let v = known.get(cp);
  if (v === undefined) known.set(cp, (v = ranges.some(([a, b]) => cp >= a && cp <= b)));
  return v;
};

const texts = import.meta.glob<Record<string, string>>('../*/locales/{ko,en,es,de,fr,vi}.json', {
  eager: true,
  import: 'default',
});

test('the interface font covers the texts of Korean and the Latin-script languages', () => {
  expect(ranges.length).toBeGreaterThan(92);
  const missing = new Map<string, string>();
  for (const [path, dict] of Object.entries(texts)) {
    for (const text of Object.values(dict)) {
      for (const ch of text) {
        const cp = ch.codePointAt(0)!;
        if (cp > 0x20 && !covered(cp)) missing.set(ch, path);
      }
    }
  }
  expect([...missing].map(([ch, path]) => `${ch} U+${ch.codePointAt(0)!.toString(16)} in ${path}`)).toEqual([]);
});

test('Japanese and Chinese characters fall back to the Noto Sans CJK families before the system font', () => {
  const theme = fs.readFileSync('src/theme/theme.css', 'utf8');
  const stack = /--font-ui:([^;]*);/.exec(theme)![1].replace(/\s+/g, ' ');
  const order = ['Pretendard Variable', 'Noto Sans CJK JP', 'Noto Sans CJK SC', 'Noto Sans CJK TC', 'Noto Sans CJK KR', 'system-ui'];
  const at = order.map((f) => stack.indexOf(f));
  expect(at.every((i) => i >= 0)).toBe(true);
  expect([...at].sort((a, b) => a - b)).toEqual(at);
});
