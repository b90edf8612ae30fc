// The small always-on-top reading window. The normal window's geometry is remembered in memory
// while mini mode lasts; one transition runs at a time.
import { invoke } from '../api/bridge';
import { appState, setAppState } from '../stores/appState';
import { uiSettings } from '../stores/settings';
import { connectApi } from './api';
import { MINI_OPACITY_MAX, MINI_OPACITY_MIN } from './settings';

export interface Point {
  x: number;
  y: number;
}
export interface Size {
  width: number;
  height: number;
}

/** The window operations mini mode needs. Positions and sizes read are physical pixels. */
export interface MiniWindow {
  isFullscreen(): Promise<boolean>;
  setFullscreen(on: boolean): Promise<unknown>;
  isMaximized(): Promise<boolean>;
  maximize(): Promise<unknown>;
  unmaximize(): Promise<unknown>;
  outerPosition(): Promise<Point>;
  outerSize(): Promise<Size>;
  scaleFactor(): Promise<number>;
  /** Logical pixels. */
  setMinSize(size: Size): Promise<unknown>;
  /** Logical pixels. */
  setSize(size: Size): Promise<unknown>;
  /** Physical pixels, as read. */
  setPhysicalSize(size: Size): Promise<unknown>;
  setPhysicalPosition(point: Point): Promise<unknown>;
  center(): Promise<unknown>;
  setAlwaysOnTop(on: boolean): Promise<unknown>;
  setOpacity(opacity: number): Promise<unknown>;
}

const w = <T = unknown>(command: string, args: Record<string, unknown> = {}) =>
  invoke<T>(`plugin:window|${command}`, { label: 'main', ...args });

export const shellWindow: MiniWindow = {
  isFullscreen: () => w<boolean>('is_fullscreen').then((v) => v === true),
  setFullscreen: (value) => w('set_fullscreen', { value }),
  isMaximized: () => w<boolean>('is_maximized').then((v) => v === true),
  maximize: () => w('maximize'),
  unmaximize: () => w('unmaximize'),
  outerPosition: () => w<Point>('outer_position'),
  outerSize: () => w<Size>('outer_size'),
  scaleFactor: () => w<number>('scale_factor'),
  setMinSize: (size) => w('set_min_size', { value: { Logical: size } }),
  setSize: (size) => w('set_size', { value: { Logical: size } }),
  setPhysicalSize: (size) => w('set_size', { value: { Physical: size } }),
  setPhysicalPosition: (point) => w('set_position', { value: { Physical: point } }),
  center: () => w('center'),
  setAlwaysOnTop: (value) => w('set_always_on_top', { value }),
  setOpacity: (opacity) => connectApi.setWindowOpacity(opacity),
};

export const MINI_SIZE: Size = { width: 420, height: 560 };
export const MINI_MIN_SIZE: Size = { width: 300, height: 360 };
export const NORMAL_MIN_SIZE: Size = { width: 900, height: 600 };
export const FALLBACK_SIZE: Size = { width: 1280, height: 820 };
export const MINI_CLASS = 'mini-mode';
export const TABLET_CLASS = 'tablet-mode';

let win: MiniWindow = shellWindow;
let busy = false;
let remembered: { position: Point; size: Size; maximized: boolean } | null = null;

/** Tests hand in a fake window; `null` puts the shell's back. */
export function setMiniWindowForTests(fake: MiniWindow | null) {
  win = fake ?? shellWindow;
  busy = false;
  remembered = null;
}

const quietly = async (op: () => Promise<unknown>) => {
  try {
    await op();
  } catch {
    /* best effort while falling back */
  }
};

const rootClass = (name: string, on: boolean) => {
  if (typeof document !== 'undefined') document.documentElement.classList.toggle(name, on);
};

export const clampOpacity = (v: number) =>
  Math.min(MINI_OPACITY_MAX, Math.max(MINI_OPACITY_MIN, Number.isFinite(v) ? v : MINI_OPACITY_MAX));

export async function applyMiniOpacity(opacity: number): Promise<void> {
  await quietly(() => win.setOpacity(clampOpacity(opacity)));
}

export async function enterMiniMode(): Promise<void> {
  if (busy || appState().mini) return;
  busy = true;
  try {
    if (await win.isFullscreen()) await win.setFullscreen(false);
    const maximized = await win.isMaximized();
    if (maximized) await win.unmaximize();
    remembered = { position: await win.outerPosition(), size: await win.outerSize(), maximized };
    await win.setMinSize(MINI_MIN_SIZE);
    await win.setSize(MINI_SIZE);
    await win.setAlwaysOnTop(true);
    await applyMiniOpacity(uiSettings().connect.miniOpacity);
    rootClass(MINI_CLASS, true);
    setAppState({ mini: true, palette: false, downloadsOpen: false });
  } catch (e) {
    console.warn('[mini] enter failed', e);
    await quietly(() => win.setOpacity(1));
    await quietly(() => win.setAlwaysOnTop(uiSettings().alwaysOnTop));
    await quietly(() => win.setMinSize(NORMAL_MIN_SIZE));
    const back = remembered;
    if (back) {
      await quietly(() => win.setPhysicalSize(back.size));
      await quietly(() => win.setPhysicalPosition(back.position));
      if (back.maximized) await quietly(() => win.maximize());
    }
    rootClass(MINI_CLASS, false);
    remembered = null;
  } finally {
    busy = false;
  }
}

export async function exitMiniMode(): Promise<void> {
  if (busy || !appState().mini) return;
  busy = true;
  try {
    await quietly(() => win.setOpacity(1));
    await win.setAlwaysOnTop(uiSettings().alwaysOnTop);
    await win.setMinSize(NORMAL_MIN_SIZE);
    if (remembered) {
      await win.setPhysicalSize(remembered.size);
      await win.setPhysicalPosition(remembered.position);
      if (remembered.maximized) await win.maximize();
    } else {
      await win.setSize(FALLBACK_SIZE);
      await win.center();
    }
  } catch (e) {
    console.warn('[mini] exit failed', e);
  } finally {
    rootClass(MINI_CLASS, false);
    setAppState({ mini: false });
    remembered = null;
    busy = false;
  }
}

export function toggleMiniMode(): Promise<void> {
  return appState().mini ? exitMiniMode() : enterMiniMode();
}

/** Repairs a window that came back at the mini size after closing in mini mode. */
export async function restoreWindowSize(): Promise<void> {
  try {
    const [size, scale] = await Promise.all([win.outerSize(), win.scaleFactor()]);
    const s = scale > 0 ? scale : 1;
    if (size.width / s < NORMAL_MIN_SIZE.width - 1 || size.height / s < NORMAL_MIN_SIZE.height - 1) {
      await win.setSize(FALLBACK_SIZE);
      await win.center();
    }
  } catch {
    /* the window stays as it is */
  }
}

/** The `tablet` setting's look. */
export const applyTabletMode = (on: boolean) => rootClass(TABLET_CLASS, on);
