// The reader's typography and page layout: the `reader` member of the settings document, with
// every value held inside its range and on its step, and the values the readers keep in local
// storage.
import { defaultSettings, uiSettings, updateUiSettings, useUiSettings, type SettingsPatch, type UiSettings } from '../stores/settings';

export type ReaderSettings = UiSettings['reader'];

export interface Range {
  min: number;
  max: number;
  step: number;
}

export const RANGES = {
  fontSize: { min: 12, max: 40, step: 1 },
  lineHeight: { min: 1.2, max: 2.6, step: 0.05 },
  paragraphSpacing: { min: 0, max: 2, step: 0.1 },
  margin: { min: 8, max: 160, step: 4 },
  maxWidth: { min: 420, max: 1400, step: 20 },
} satisfies Record<string, Range>;

const CHOICES = {
  align: ['left', 'justify'],
  layout: ['paged', 'scroll'],
  spread: ['auto', 'single', 'double'],
  transition: ['slide', 'fade', 'none'],
  writingMode: ['auto', 'horizontal', 'vertical'],
} as const;

// The Windows fonts of the choices, each followed by the counterpart a Linux desktop has
// (Noto CJK comes with the program's dependencies), so that every label draws its kind of face.
export const FONT_FAMILIES = {
  malgun: "'Malgun Gothic', 'Noto Sans CJK KR', sans-serif",
  serif: "'Noto Serif KR', 'Noto Serif CJK KR', 'Nanum Myeongjo', 'MaruBuri', Batang, serif",
  batang: "Batang, BatangChe, 'Noto Serif CJK KR', serif",
  gungsuh: "Gungsuh, GungsuhChe, 'Noto Serif CJK KR', serif",
  segoe: "'Segoe UI', 'Noto Sans CJK KR', sans-serif",
  georgia: "Georgia, 'DejaVu Serif', 'Noto Serif CJK KR', serif",
} as const;

export const FONT_CHOICES = [
  { key: 'reader.font.pretendard', family: "'Pretendard Variable', Pretendard, 'Malgun Gothic', sans-serif" },
  { key: 'reader.font.malgun', family: FONT_FAMILIES.malgun },
  { key: 'reader.font.serif', family: FONT_FAMILIES.serif },
  { key: 'reader.font.batang', family: FONT_FAMILIES.batang },
  { key: 'reader.font.gungsuh', family: FONT_FAMILIES.gungsuh },
  { key: 'reader.font.segoe', family: FONT_FAMILIES.segoe },
  { key: 'reader.font.georgia', family: FONT_FAMILIES.georgia },
] as const;

// Font lists that earlier versions stored for the same choices.
const STORED_FAMILIES: Readonly<Record<string, string>> = {
  "'Malgun Gothic', sans-serif": FONT_FAMILIES.malgun,
  "'Noto Serif KR', 'Nanum Myeongjo', 'MaruBuri', Batang, serif": FONT_FAMILIES.serif,
  "'Noto Serif KR', Batang, serif": FONT_FAMILIES.serif,
  'Batang, BatangChe, serif': FONT_FAMILIES.batang,
  "Batang, 'Noto Serif KR', serif": FONT_FAMILIES.batang,
  'Gungsuh, GungsuhChe, serif': FONT_FAMILIES.gungsuh,
  'Gungsuh, serif': FONT_FAMILIES.gungsuh,
  "'Segoe UI', 'Malgun Gothic', sans-serif": FONT_FAMILIES.segoe,
  "Georgia, 'Noto Serif KR', Batang, serif": FONT_FAMILIES.georgia,
  "Georgia, 'Noto Serif KR', serif": FONT_FAMILIES.georgia,
};

/** A value limited to its range and rounded onto its step (counted from the minimum). */
export function onStep(value: unknown, range: Range, fallback: number): number {
  const v = typeof value === 'number' && Number.isFinite(value) ? value : fallback;
  const steps = Math.round((Math.min(range.max, Math.max(range.min, v)) - range.min) / range.step);
  const out = range.min + steps * range.step;
  // Decimal steps leave binary noise (1.2 + 11 × 0.05); keep as many decimals as the step has.
  const decimals = (String(range.step).split('.')[1] ?? '').length;
  return Number(Math.min(range.max, out).toFixed(decimals));
}

/** The reader settings in effect: the stored member over the defaults, every value checked. */
export function normalizeReader(stored: Partial<Record<keyof ReaderSettings, unknown>> | undefined): ReaderSettings {
  const d = defaultSettings().reader;
  const s = (stored ?? {}) as Record<string, unknown>;
  const pick = <K extends keyof typeof CHOICES>(k: K): string =>
    (CHOICES[k] as readonly string[]).includes(s[k] as string) ? (s[k] as string) : (d[k] as string);
  const bool = (k: 'showRuby' | 'rubyTts' | 'tocPinned') => (typeof s[k] === 'boolean' ? (s[k] as boolean) : d[k]);
  const family = typeof s.fontFamily === 'string' && s.fontFamily.trim() !== '' ? s.fontFamily : d.fontFamily;
  return {
    fontFamily: STORED_FAMILIES[family] ?? family,
    fontSize: onStep(s.fontSize, RANGES.fontSize, d.fontSize),
    lineHeight: onStep(s.lineHeight, RANGES.lineHeight, d.lineHeight),
    paragraphSpacing: onStep(s.paragraphSpacing, RANGES.paragraphSpacing, d.paragraphSpacing),
    margin: onStep(s.margin, RANGES.margin, d.margin),
    maxWidth: onStep(s.maxWidth, RANGES.maxWidth, d.maxWidth),
    align: pick('align'),
    layout: pick('layout'),
    spread: pick('spread'),
    transition: pick('transition'),
    writingMode: pick('writingMode'),
    showRuby: bool('showRuby'),
    rubyTts: bool('rubyTts'),
    tocPinned: bool('tocPinned'),
  };
}

export const readerSettings = (): ReaderSettings => normalizeReader(uiSettings().reader);
export function useReaderSettings(): ReaderSettings {
  const s = useUiSettings();
  return normalizeReader(s.reader);
}
export function updateReader(patch: Partial<ReaderSettings>) {
  updateUiSettings({ reader: patch });
}

/** The font size one step up or down, within its range. */
export function stepFontSize(current: number, delta: number): number {
  return onStep(current + delta, RANGES.fontSize, current);
}

/** The page effect in use: the curl of the annotation settings wins over the transition. */
export function pageEffect(settings: Pick<UiSettings, 'annotations'>, reader: ReaderSettings): 'curl' | 'slide' | 'fade' | 'none' {
  return settings.annotations?.pageEffect === 'curl' ? 'curl' : (reader.transition as 'slide' | 'fade' | 'none');
}

/** The settings a choice of page effect writes: curl lives with the annotations, the others are the transition. */
export function pageEffectPatch(effect: string): SettingsPatch {
  return effect === 'curl' ? { annotations: { pageEffect: 'curl' } } : { reader: { transition: effect }, annotations: { pageEffect: 'none' } };
}

/** Whether vertical writing is on for a book with the given layout. */
export function isVertical(reader: ReaderSettings, layout: { vertical?: boolean } | null | undefined): boolean {
  if (reader.writingMode === 'vertical') return true;
  if (reader.writingMode === 'horizontal') return false;
  return layout?.vertical === true;
}

/** A value the readers keep in local storage, as JSON (the fallback when none or unreadable). */
export function loadLocal<T>(key: string, fallback: T): T {
  try {
    const raw = localStorage.getItem(key);
    return raw === null ? fallback : (JSON.parse(raw) as T);
  } catch {
    return fallback;
  }
}

export function saveLocal(key: string, value: unknown) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or refused: the value lasts for this session only.
  }
}

/** A switch kept in local storage (off when none is stored). */
export const loadFlag = (key: string) => loadLocal<unknown>(key, false) === true;

export const BOOKCSS_EVENT = 'ov:bookcss';
export const TXT_RELOAD_EVENT = 'ov:txt-reload';

export const bookCssOn = (bookId: string) => loadFlag(`ov.bookcss.${bookId}`);
export function setBookCss(bookId: string, on: boolean) {
  saveLocal(`ov.bookcss.${bookId}`, on);
  window.dispatchEvent(new CustomEvent(BOOKCSS_EVENT, { detail: { bookId, on } }));
}
export const lastSearch = () => {
  const v = loadLocal<unknown>('ov.lastSearch', '');
  return typeof v === 'string' ? v : '';
};
export const saveLastSearch = (text: string) => saveLocal('ov.lastSearch', text);
