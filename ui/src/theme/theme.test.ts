import { describe, expect, test, vi } from 'vitest';
import { applyAppearance, contrastColor, loadInterfaceFont, resolveTheme, scrollBehavior, setZoomHandler, textHue, uiScale } from './index';

const at = (h: number, m: number) => new Date(2026, 5, 1, h, m);

describe('theme resolution', () => {
  test.each([
    ['light', true, at(18, 59), 'light'],
    ['light', true, at(19, 0), 'dark'],
    ['light', true, at(6, 59), 'dark'],
    ['light', true, at(7, 0), 'light'],
    ['sepia', true, at(23, 30), 'dark'],
    ['sepia', false, at(23, 30), 'sepia'],
    ['black', true, at(23, 30), 'black'],
    ['dark', true, at(12, 0), 'dark'],
    ['system', true, at(23, 30), 'light'],
    ['neon', false, at(12, 0), 'light'],
  ] as const)('%s with the night rule %s', (theme, autoNightTheme, now, expected) => {
    expect(resolveTheme({ theme, autoNightTheme }, now)).toBe(expected);
  });
});

test.each([
  ['#3b6cf6', '#ffffff'],
  ['#ffd54f', '#111111'],
  ['FFFFFF', '#111111'],
  ['#000000', '#ffffff'],
  ['yellow', '#ffffff'],
  ['#fff', '#ffffff'],
  [undefined, '#ffffff'],
])('contrast colour of %s is %s', (color, expected) => {
  expect(contrastColor(color)).toBe(expected);
});

test.each([
  [2, 1.5],
  [0.5, 0.9],
  [0, 1],
  [undefined, 1],
  [1.25, 1.25],
  [Number.NaN, 1],
])('interface size %s gives %s', (scale, expected) => {
  expect(uiScale({ ui: { scale } })).toBe(expected);
});

test('the hue of a text is FNV-1a over its UTF-16 units, from 0 to 359', () => {
  // FNV-1a of "" is the offset basis 2166136261, -2128831035 as a signed 32-bit value.
  expect(textHue('')).toBe(2128831035 % 360);
  // "a": (2166136261 ^ 97) * 16777619 mod 2^32 = 0xe40c292c, -468965076 signed.
  expect(textHue('a')).toBe(468965076 % 360);
  for (const s of ['한국어', 'Émile Zola', '😀']) {
    const h = textHue(s);
    expect(Number.isInteger(h) && h >= 0 && h < 360).toBe(true);
  }
});

describe('applying the appearance', () => {
  const root = document.documentElement;

  test('writes the attributes and variables of the root element', () => {
    applyAppearance({ theme: 'sepia', accent: '#ffd54f', ui: { reduceMotion: true }, tts: { mark: 'underline' } });
    expect(root.dataset.theme).toBe('sepia');
    expect(root.dataset.contrast).toBe('normal');
    expect(root.dataset.motion).toBe('reduced');
    expect(root.dataset.ttsMark).toBe('underline');
    expect(root.style.getPropertyValue('--accent')).toBe('#ffd54f');
    expect(root.style.getPropertyValue('--accent-contrast')).toBe('#111111');
    expect(scrollBehavior()).toBe('auto');

    applyAppearance({ theme: 'dark', accent: '#3b6cf6', tts: { mark: 'karaoke' } });
    expect(root.dataset.theme).toBe('dark');
    expect(root.dataset.motion).toBe('normal');
    expect(root.dataset.ttsMark).toBe('sweep');
    expect(scrollBehavior()).toBe('smooth');
  });

  test.each([
    ['dark', '#9cc3ff', '#111111'],
    ['black', '#9cc3ff', '#111111'],
    ['light', '#0030a8', '#ffffff'],
    ['sepia', '#0030a8', '#ffffff'],
  ])('high contrast with %s replaces the accent by %s', (theme, accent, contrast) => {
    applyAppearance({ theme, accent: '#d0336c', ui: { highContrast: true } });
    expect(root.dataset.contrast).toBe('high');
    expect(root.style.getPropertyValue('--accent')).toBe(accent);
    expect(root.style.getPropertyValue('--accent-contrast')).toBe(contrast);
  });

  test('sets the zoom factor only when the size changes, and survives a refusing shell', () => {
    const zooms: number[] = [];
    setZoomHandler(async (f) => {
      zooms.push(f);
      throw new Error('not available');
    });
    applyAppearance({ theme: 'light', ui: { scale: 1 } });
    applyAppearance({ theme: 'light', ui: { scale: 2 } });
    applyAppearance({ theme: 'light', ui: { scale: 1.5 } });
    applyAppearance({ theme: 'light', ui: { scale: 0 } });
    expect(zooms).toEqual([1.5, 1]);
    expect(root.style.getPropertyValue('--ui-scale')).toBe('1');
  });
});

describe('the interface font before the first screen', () => {
  // Two hundred texts: "Book" in all of them, "don’t" in two, the arrow in one only; Hangul and
  // kana however often they come.
  const texts = Array.from({ length: 200 }, (_, i) => `Book ${i < 2 ? 'don’t' : ''}${i === 5 ? '→' : ''} 책 かな`);

  test('loads the subsets of the letters most texts use, Hangul and CJK aside', async () => {
    const load = vi.fn(async () => []);
    Object.defineProperty(document, 'fonts', { value: { load }, configurable: true });
    try {
      await loadInterfaceFont(texts);
      expect(load).toHaveBeenCalledTimes(1);
      const [font, text] = load.mock.calls[0] as unknown as [string, string];
      expect(font).toBe("16px 'Pretendard Variable'");
      expect([...text].sort()).toEqual([...new Set('Book don’t')].sort());
    } finally {
      delete (document as { fonts?: unknown }).fonts;
    }
  });

  test('waits no longer than it is given, nor for a font that fails', async () => {
    for (const load of [() => new Promise(() => {}), async () => Promise.reject(new Error('gone'))]) {
      Object.defineProperty(document, 'fonts', { value: { load }, configurable: true });
      try {
        await expect(loadInterfaceFont(texts, 20)).resolves.toBeUndefined();
      } finally {
        delete (document as { fonts?: unknown }).fonts;
      }
    }
    await expect(loadInterfaceFont(texts)).resolves.toBeUndefined();
  });
});
