// A comic's viewing options: the global comic groups overlaid with what was changed for the book,
// and the window events by which the viewer and its panels exchange them.
import { updateUiSettings, uiSettings, type UiSettings } from '../../stores/settings';
import { loadLocal, saveLocal } from '../settings';
import type { Direction, Fit } from './layout';

export interface ComicOptions {
  direction: Direction;
  spread: 'single' | 'double';
  fit: Fit;
  coverAlone: boolean;
  autoNext: boolean;
  gap: number;
  crop: boolean;
  split: boolean;
  upscale: boolean;
  brightness: number;
  contrast: number;
  saturation: number;
  sharpness: number;
  grayscale: boolean;
  offset: boolean;
  panelView: boolean;
}

export const OPT_EVENT = 'ov:comic-opt';
export const STATE_EVENT = 'ov:comic-state';
const SPEED_KEY = 'ov.comic.speed';
export const DEFAULT_SPEED = 80;
export const bookKey = (bookId: string) => `ov.comic.${bookId}`;

const COMIC_KEYS = ['direction', 'spread', 'fit', 'coverAlone', 'autoNext', 'gap'] as const;
const EXT_KEYS = ['crop', 'split', 'upscale'] as const;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

const CHOICES: Partial<Record<keyof ComicOptions, readonly string[]>> = {
  direction: ['ltr', 'rtl', 'vertical'],
  spread: ['single', 'double'],
  fit: ['screen', 'width', 'height', 'original'],
};

/** Keeps only known options of the right type (stored objects may be old or edited by hand). */
export function cleanOptions(raw: unknown, base: ComicOptions): Partial<ComicOptions> {
  if (!isObject(raw)) return {};
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(raw)) {
    if (!(k in base)) continue;
    const want = typeof base[k as keyof ComicOptions];
    if (typeof v !== want) continue;
    if (want === 'number' && !Number.isFinite(v)) continue;
    const choices = CHOICES[k as keyof ComicOptions];
    if (choices && !choices.includes(v as string)) continue;
    out[k] = v;
  }
  return out as Partial<ComicOptions>;
}

function globalOptions(s: UiSettings): ComicOptions {
  const base: ComicOptions = {
    direction: 'ltr', spread: 'double', fit: 'screen', coverAlone: true, autoNext: true, gap: 0,
    crop: false, split: false, upscale: false, brightness: 1, contrast: 1, saturation: 1, sharpness: 0, grayscale: false,
    offset: false, panelView: false,
  };
  return { ...base, ...cleanOptions(s.comic, base), ...cleanOptions(s.comicExt, base), offset: false, panelView: false };
}

/** The comic groups, then the book's own changes. */
export function effectiveComicOptions(bookId: string, settings: UiSettings = uiSettings()): ComicOptions {
  const base = globalOptions(settings);
  return { ...base, ...cleanOptions(loadLocal(bookKey(bookId), {}), base) };
}

/**
 * Saves changed options for the book at once; the layout choices also become the defaults of
 * other books, while the image adjustments, the pairing offset and panel view stay with the book.
 */
export function applyComicOptions(bookId: string, patch: Partial<ComicOptions>) {
  const base = globalOptions(uiSettings());
  const clean = cleanOptions(patch, base);
  if (Object.keys(clean).length === 0) return;
  const own = cleanOptions(loadLocal(bookKey(bookId), {}), base);
  saveLocal(bookKey(bookId), { ...own, ...clean });
  const comic: Record<string, unknown> = {};
  const ext: Record<string, unknown> = {};
  for (const k of COMIC_KEYS) if (k in clean) comic[k] = clean[k];
  for (const k of EXT_KEYS) if (k in clean) ext[k] = clean[k];
  if (Object.keys(comic).length || Object.keys(ext).length) {
    updateUiSettings({ ...(Object.keys(comic).length ? { comic } : {}), ...(Object.keys(ext).length ? { comicExt: ext } : {}) });
  }
}

/** Asks the open viewer to change options of the current book. */
export const sendComicOptions = (patch: Partial<ComicOptions>) =>
  window.dispatchEvent(new CustomEvent(OPT_EVENT, { detail: patch }));

export const NEUTRAL_IMAGE = { brightness: 1, contrast: 1, saturation: 1, sharpness: 0, grayscale: false };
export const imageAdjusted = (o: ComicOptions) =>
  o.brightness !== 1 || o.contrast !== 1 || o.saturation !== 1 || o.sharpness > 0 || o.grayscale;

export function readSpeed(): number {
  const v = loadLocal<unknown>(SPEED_KEY, DEFAULT_SPEED);
  return typeof v === 'number' && Number.isFinite(v) ? Math.min(400, Math.max(20, v)) : DEFAULT_SPEED;
}

export const saveSpeed = (speed: number) => saveLocal(SPEED_KEY, speed);
