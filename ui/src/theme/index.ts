// The look of the interface: the settings become attributes and variables of the root element,
// which the design tokens of theme.css switch on.
import { setWebviewZoom } from '../api/shell';
import './fonts.css';
import './theme.css';

export type ThemeName = 'light' | 'sepia' | 'dark' | 'black';
const THEMES: readonly string[] = ['light', 'sepia', 'dark', 'black'];
export const DEFAULT_ACCENT = '#3b6cf6';

/** The members of the settings document that the appearance reads. */
export interface AppearanceSettings {
  theme?: string;
  autoNightTheme?: boolean;
  accent?: string;
  ui?: { scale?: number; highContrast?: boolean; reduceMotion?: boolean };
  tts?: { mark?: string | null };
}

function systemPrefersDark(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
}

/** The theme in effect: the system's choice, the night rule, or the chosen theme. */
export function resolveTheme(settings: AppearanceSettings, now: Date = new Date()): ThemeName {
  const theme = settings.theme ?? 'system';
  if (theme === 'system') return systemPrefersDark() ? 'dark' : 'light';
  if (settings.autoNightTheme && (theme === 'light' || theme === 'sepia')) {
    const hour = now.getHours();
    if (hour >= 19 || hour < 7) return 'dark';
  }
  return THEMES.includes(theme) ? (theme as ThemeName) : 'light';
}

/** "#111111" or "#ffffff": the readable text colour on the given colour. */
export function contrastColor(color: unknown): '#111111' | '#ffffff' {
  const m = typeof color === 'string' ? /^#?([0-9a-f]{6})$/i.exec(color.trim()) : null;
  if (!m) return '#ffffff';
  const hex = m[1];
  const channel = (i: number) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const luminance = 0.2126 * channel(0) + 0.7152 * channel(2) + 0.0722 * channel(4);
  return luminance > 0.45 ? '#111111' : '#ffffff';
}

/** A stable hue (0 to 359) for a text, from 32-bit FNV-1a over its UTF-16 code units. */
export function textHue(text: string): number {
  let hash = 2166136261 | 0;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619);
  }
  return Math.abs(hash) % 360;
}

/** The interface size from `ui.scale`: 0 or absent counts as 1, clamped to 0.9 .. 1.5. */
export function uiScale(settings: AppearanceSettings): number {
  const raw = settings.ui?.scale;
  const scale = typeof raw === 'number' && Number.isFinite(raw) && raw !== 0 ? raw : 1;
  return Math.min(1.5, Math.max(0.9, scale));
}

let zoomApplied = 1;
let setZoom: (factor: number) => Promise<unknown> = setWebviewZoom;

/** Replaces how the web view's zoom factor is set (the frame's shell wrapper, or tests). */
export function setZoomHandler(handler: (factor: number) => Promise<unknown>) {
  setZoom = handler;
}

/** Writes the root element's appearance attributes and variables from the settings. */
export function applyAppearance(settings: AppearanceSettings, now: Date = new Date()): void {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  const theme = resolveTheme(settings, now);
  if (root.dataset.theme !== theme) root.dataset.theme = theme;

  const high = settings.ui?.highContrast === true;
  let accent = typeof settings.accent === 'string' && settings.accent ? settings.accent : DEFAULT_ACCENT;
  if (high) accent = theme === 'dark' || theme === 'black' ? '#9cc3ff' : '#0030a8';
  root.style.setProperty('--accent', accent);
  root.style.setProperty('--accent-contrast', contrastColor(accent));
  root.dataset.contrast = high ? 'high' : 'normal';

  const mark = settings.tts?.mark;
  root.dataset.ttsMark = mark === 'sentence' || mark === 'underline' ? mark : 'sweep';
  root.dataset.motion = settings.ui?.reduceMotion === true ? 'reduced' : 'normal';

  const scale = uiScale(settings);
  root.style.setProperty('--ui-scale', String(scale));
  if (scale !== zoomApplied) {
    zoomApplied = scale;
    try {
      setZoom(scale).catch(() => {});
    } catch {
      // A shell without zoom leaves the size at 100 %.
    }
  }
}

/**
 * Keeps the appearance current between settings changes: on a change of the system's colour
 * scheme and once a minute (so the night rule turns at 19:00 and 07:00). Answers the stop function.
 */
export function watchAppearance(current: () => AppearanceSettings): () => void {
  const apply = () => applyAppearance(current());
  const media = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
  media?.addEventListener('change', apply);
  const timer = setInterval(apply, 60_000);
  return () => {
    media?.removeEventListener('change', apply);
    clearInterval(timer);
  };
}

// Hangul and the CJK scripts, whose subsets are many and load as their letters are met.
const CJK = /[\u1100-\u11ff\u2e80-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]+/g;

/**
 * Loads the interface font's subsets for the letters most of the interface's texts are written
 * with (those met at least once per hundred texts, Hangul and CJK aside), waiting at most `wait`
 * ms, so that the first screen is drawn with them. A subset still on its way is stood in for by
 * the next font of the stack, a Noto CJK collection, which then stays mapped for the page's life
 * (about 2 MB) for the sake of a frame or two. The letters are counted by the engine's own string
 * functions: a script loop over every letter of the texts would bring in its optimising compiler
 * (some 4 MB of the renderer's code) before the first screen.
 */
export async function loadInterfaceFont(texts: readonly string[], wait = 300): Promise<void> {
  if (typeof document === 'undefined' || typeof document.fonts?.load !== 'function') return;
  const all = texts.join('').replace(CJK, '');
  let common = '';
  for (const ch of new Set(all)) if ((all.split(ch).length - 1) * 100 >= texts.length) common += ch;
  if (!common.trim()) return;
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([
    document.fonts.load(`16px 'Pretendard Variable'`, common).catch(() => []),
    new Promise((resolve) => (timer = setTimeout(resolve, wait))),
  ]);
  clearTimeout(timer);
}

/** True while the settings or the system ask for reduced motion. */
export function prefersReducedMotion(): boolean {
  if (typeof document !== 'undefined' && document.documentElement.dataset.motion === 'reduced') return true;
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export function scrollBehavior(): ScrollBehavior {
  return prefersReducedMotion() ? 'auto' : 'smooth';
}
