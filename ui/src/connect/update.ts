// The quiet update check against a manifest address the user sets. The manifest is outside
// input: only its string members are read, sizes are bounded and only web addresses are kept.
import { appVersion, openUrl } from '../api/shell';
import { connectApi } from './api';
import { connectSettings } from './settings';
import { connectStore } from './store';

export interface UpdateInfo {
  version: string;
  notes: string;
  url: string;
}

export type UpdateCheck =
  | { status: 'disabled' }
  | { status: 'available'; info: UpdateInfo }
  | { status: 'latest'; current: string };

export const MANIFEST_LIMIT = 256 * 1024;
export const NOTES_LIMIT = 4_000;
export const BANNER_NOTES_LIMIT = 180;
export const CHECK_EVERY_MS = 86_400_000;
export const RETRY_AFTER_MS = 21_600_000;
export const LAST_TRY_KEY = 'orvel.connect.lastUpdateTry';
export const LAST_CHECK_KEY = 'orvel.connect.lastUpdateCheck';

const VERSION_PATTERN = /^v?\d{1,4}(\.\d{1,6}){0,3}(-[0-9A-Za-z.-]{1,32})?$/;

const isWebAddress = (text: string) => {
  try {
    const u = new URL(text);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
};

export function parseUpdateManifest(text: string, fallbackUrl: string): UpdateInfo {
  if (text.length > MANIFEST_LIMIT) throw new Error('manifest too large');
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    throw new Error('invalid manifest');
  }
  if (typeof data !== 'object' || data === null || Array.isArray(data)) throw new Error('invalid manifest');
  const obj = data as Record<string, unknown>;
  const str = (key: string) => (typeof obj[key] === 'string' ? (obj[key] as string).trim() : '');
  const version = str('version') || str('latestVersion');
  if (!VERSION_PATTERN.test(version)) throw new Error('invalid manifest');
  const candidates = ['url', 'openUrl', 'downloadPage', 'pageUrl'].map(str);
  const url = candidates.find(isWebAddress) ?? (isWebAddress(fallbackUrl) ? fallbackUrl : '');
  return { version: version.replace(/^[vV]/, ''), notes: [...str('notes')].slice(0, NOTES_LIMIT).join(''), url };
}

function splitVersion(text: string) {
  const [numbers = '', pre = ''] = text.trim().replace(/^[vV]/, '').split('-');
  return { nums: numbers.split('.').map((p) => Number.parseInt(/^\d*/.exec(p)![0] || '0', 10)), pre };
}

/** 1 when a is newer, -1 when older, 0 when equal; a release is newer than its pre-releases. */
export function compareVersions(a: string, b: string): 1 | 0 | -1 {
  const x = splitVersion(a);
  const y = splitVersion(b);
  for (let i = 0; i < Math.max(x.nums.length, y.nums.length); i++) {
    const d = (x.nums[i] ?? 0) - (y.nums[i] ?? 0);
    if (d !== 0) return d > 0 ? 1 : -1;
  }
  if (x.pre === y.pre) return 0;
  if (x.pre) return y.pre && x.pre > y.pre ? 1 : -1;
  return 1;
}

/** Browser storage, or nothing (the check still runs; its times are just not kept). */
export interface TimeStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface UpdateDeps {
  /** The build's own manifest address (empty when the build has none). */
  builtInUrl?: string;
  now: () => number;
  storage: TimeStore | null;
  currentVersion: () => Promise<string>;
  fetchText: (url: string) => Promise<string>;
}

const localStore = (): TimeStore | null => {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
};

const BUILT_IN_URL: string = (import.meta.env?.VITE_ORVEL_UPDATE_URL as string | undefined) ?? '';

const defaultDeps = (): UpdateDeps => ({
  builtInUrl: BUILT_IN_URL,
  now: () => Date.now(),
  storage: localStore(),
  currentVersion: () => appVersion(),
  fetchText: (url) => connectApi.fetchText(url),
});

function readTime(storage: TimeStore | null, key: string): number {
  try {
    const n = Number(storage?.getItem(key) ?? '');
    return Number.isFinite(n) ? n : 0;
  } catch {
    return 0;
  }
}

function writeTime(storage: TimeStore | null, key: string, value: number) {
  try {
    storage?.setItem(key, String(value));
  } catch {
    /* storage full or refused: the next check just comes sooner */
  }
}

export async function checkForUpdate(deps: UpdateDeps = defaultDeps()): Promise<UpdateCheck> {
  const address = connectSettings().updateUrl.trim();
  if (!address) return { status: 'disabled' };
  writeTime(deps.storage, LAST_TRY_KEY, deps.now());
  const current = await deps.currentVersion();
  // The build's own service is told which version asks; a user's address is fetched as given.
  const builtIn = deps.builtInUrl?.trim() ?? '';
  const request = builtIn !== '' && address === builtIn ? `${address}?version=${encodeURIComponent(current)}` : address;
  const body = await deps.fetchText(request);
  const info = parseUpdateManifest(body, '');
  writeTime(deps.storage, LAST_CHECK_KEY, deps.now());
  if (compareVersions(info.version, current) > 0) {
    connectStore.set({ update: info });
    return { status: 'available', info };
  }
  return { status: 'latest', current };
}

/** The quiet daily check: 24 h after the last success and 6 h after the last try; never throws. */
export async function autoCheckForUpdate(deps: UpdateDeps = defaultDeps()): Promise<void> {
  try {
    if (!connectSettings().updateUrl.trim()) return;
    const now = deps.now();
    if (now - readTime(deps.storage, LAST_CHECK_KEY) < CHECK_EVERY_MS) return;
    if (now - readTime(deps.storage, LAST_TRY_KEY) < RETRY_AFTER_MS) return;
    await checkForUpdate(deps);
  } catch {
    /* quiet by design: only the attempt time is kept */
  }
}

/** The banner's notes: the first 180 characters, with "…" when cut. */
export function bannerNotes(notes: string): string {
  const chars = [...notes];
  return chars.length > BANNER_NOTES_LIMIT ? chars.slice(0, BANNER_NOTES_LIMIT).join('') + '…' : notes;
}

/** Only web addresses are handed to the system browser. */
export const canOpenUpdateUrl = isWebAddress;

/** Opens the download page; rejects for anything but an http or https address. */
export async function openUpdateUrl(url: string, open: (url: string) => Promise<unknown> = openUrl): Promise<void> {
  if (!isWebAddress(url)) throw new Error('invalid address');
  await open(url);
}
