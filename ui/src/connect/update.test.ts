import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { resetUiSettingsForTests, updateUiSettings } from '../stores/settings';
import { connectStore } from './store';
import {
  autoCheckForUpdate, bannerNotes, checkForUpdate, compareVersions, LAST_CHECK_KEY, LAST_TRY_KEY,
  MANIFEST_LIMIT, openUpdateUrl, parseUpdateManifest, type TimeStore, type UpdateDeps,
} from './update';

describe('compareVersions', () => {
  test.each([
    ['1.3.6', 'v1.3.6', 0],
    ['V2.0', '2.0.0', 0],
    ['1.4', '1.3.10', 1],
    ['1.3.10', '1.4', -1],
    ['1.3.6', '1.3.6-beta', 1],
    ['1.3.6-beta', '1.3.6', -1],
    ['1.3.6-beta', '1.3.6-alpha', 1],
    ['1.3.6-alpha', '1.3.6-beta', -1],
    ['1.3.6-rc', '1.3.6-rc', 0],
    ['1.10.0', '1.9.9', 1],
    ['2', '1.99.99.99', 1],
    ['1.2.3-beta-2', '1.2.3-beta-1', 0],
    ['1.x.3', '1.0.3', 0],
    [' 1.2 ', '1.2.0', 0],
    ['0.9.9', '1.0.0-alpha', -1],
  ] as const)('%s vs %s is %d', (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
  });
});

describe('parseUpdateManifest', () => {
  const ok = (m: unknown, fallback = '') => parseUpdateManifest(JSON.stringify(m), fallback);

  test.each([
    ['too large', ' '.repeat(MANIFEST_LIMIT + 1), 'manifest too large'],
    ['null', 'null', 'invalid manifest'],
    ['an array', '[{"version":"1.0"}]', 'invalid manifest'],
    ['a string', '"1.0"', 'invalid manifest'],
    ['a number', '2', 'invalid manifest'],
    ['a syntax error', '{"version":', 'invalid manifest'],
    ['no version', '{"url":"https://x.example/"}', 'invalid manifest'],
    ['five numbers', '{"version":"1.2.3.4.5"}', 'invalid manifest'],
    ['an empty tag', '{"version":"1.2-"}', 'invalid manifest'],
    ['a long first number', '{"version":"12345.0"}', 'invalid manifest'],
    ['a non-string version', '{"version":2}', 'invalid manifest'],
    ['markup as version', '{"version":"1.0<b>"}', 'invalid manifest'],
  ])('%s fails', (_name, text, message) => {
    expect(() => parseUpdateManifest(text, '')).toThrow(message);
  });

  test('a manifest at the size limit still parses', () => {
    const body = JSON.stringify({ version: '1.0' });
    expect(parseUpdateManifest(body + ' '.repeat(MANIFEST_LIMIT - body.length), '').version).toBe('1.0');
  });

  test.each([
    ['latestVersion with an ftp page', { latestVersion: 'v2.0.0', pageUrl: 'ftp://files.example/' }, '', '2.0.0', ''],
    ['version wins over latestVersion', { version: '1.5', latestVersion: '9.0' }, '', '1.5', ''],
    ['blank version falls to latestVersion', { version: '  ', latestVersion: '3.1' }, '', '3.1', ''],
    ['first web address in order', { version: '1', pageUrl: 'https://p.example/', openUrl: 'http://o.example/' }, '', '1', 'http://o.example/'],
    ['script address skipped', { version: '1', url: 'javascript:alert(1)', downloadPage: 'https://d.example/' }, '', '1', 'https://d.example/'],
    ['non-string address ignored', { version: '1', url: 5 }, 'https://fallback.example/', '1', 'https://fallback.example/'],
    ['fallback must be a web address', { version: '1' }, 'file:///etc/passwd', '1', ''],
    ['pre-release tag kept', { version: 'v1.2.3-beta.1' }, '', '1.2.3-beta.1', ''],
  ])('%s', (_name, manifest, fallback, version, url) => {
    const info = ok(manifest, fallback);
    expect(info.version).toBe(version);
    expect(info.url).toBe(url);
  });

  test('notes are trimmed text, cut at 4,000 characters, markup untouched', () => {
    const notes = '<img src=x onerror=alert(1)>' + 'n'.repeat(5000);
    const info = ok({ version: '1.0', notes: `  ${notes}  ` });
    expect(info.notes).toHaveLength(4000);
    expect(info.notes.startsWith('<img src=x')).toBe(true);
    expect(ok({ version: '1.0', notes: ['x'] }).notes).toBe('');
  });

  test('banner notes cut at 180 characters with an ellipsis', () => {
    expect(bannerNotes('a'.repeat(180))).toBe('a'.repeat(180));
    expect(bannerNotes('a'.repeat(181))).toBe('a'.repeat(180) + '…');
  });
});

const HOUR = 3_600_000;

function memoryStore(init: Record<string, string> = {}): TimeStore & { data: Record<string, string> } {
  const data = { ...init };
  return { data, getItem: (k) => data[k] ?? null, setItem: (k, v) => void (data[k] = v) };
}

function deps(over: Partial<UpdateDeps> & { storage: TimeStore | null }): UpdateDeps & { fetchText: ReturnType<typeof vi.fn> } {
  return {
    now: () => 1_000 * HOUR,
    currentVersion: async () => '1.3.6',
    fetchText: vi.fn(async () => JSON.stringify({ version: '1.4.0', notes: 'new', url: 'https://get.example/' })),
    ...over,
  } as UpdateDeps & { fetchText: ReturnType<typeof vi.fn> };
}

describe('checkForUpdate', () => {
  beforeEach(() => {
    resetUiSettingsForTests();
    connectStore.resetForTests();
  });

  test('a blank address is disabled and fetches nothing', async () => {
    updateUiSettings({ connect: { updateUrl: '   ' } });
    const d = deps({ storage: memoryStore() });
    expect(await checkForUpdate(d)).toEqual({ status: 'disabled' });
    expect(d.fetchText).not.toHaveBeenCalled();
  });

  test('a newer version is stored and both times are written', async () => {
    updateUiSettings({ connect: { updateUrl: ' https://m.example/update.json ' } });
    const storage = memoryStore();
    const d = deps({ storage });
    const r = await checkForUpdate(d);
    expect(r.status).toBe('available');
    expect(d.fetchText).toHaveBeenCalledWith('https://m.example/update.json');
    expect(connectStore.get().update).toEqual({ version: '1.4.0', notes: 'new', url: 'https://get.example/' });
    expect(storage.data).toEqual({ [LAST_TRY_KEY]: String(1000 * HOUR), [LAST_CHECK_KEY]: String(1000 * HOUR) });
  });

  test('the same version is "latest"; an invalid manifest records the try only', async () => {
    updateUiSettings({ connect: { updateUrl: 'https://m.example/u' } });
    const storage = memoryStore();
    expect(await checkForUpdate(deps({ storage, currentVersion: async () => 'v1.4.0' }))).toEqual({ status: 'latest', current: 'v1.4.0' });
    const bad = memoryStore();
    await expect(checkForUpdate(deps({ storage: bad, fetchText: vi.fn(async () => '[]') }))).rejects.toThrow('invalid manifest');
    expect(Object.keys(bad.data)).toEqual([LAST_TRY_KEY]);
    expect(connectStore.get().update).toBeNull();
  });

  test.each([
    ['the built-in address gets the version', 'https://upd.example/m.json', 'https://upd.example/m.json?version=1.3.6%2Bw'],
    ['another address is fetched as given', 'https://mine.example/m.json', 'https://mine.example/m.json'],
  ])('%s', async (_n, address, fetched) => {
    updateUiSettings({ connect: { updateUrl: address } });
    const d = deps({ storage: memoryStore(), builtInUrl: 'https://upd.example/m.json', currentVersion: async () => '1.3.6+w' });
    await checkForUpdate(d);
    expect(d.fetchText).toHaveBeenCalledWith(fetched);
  });

  test('storage that refuses writes does not stop the check', async () => {
    updateUiSettings({ connect: { updateUrl: 'https://m.example/u' } });
    const storage: TimeStore = { getItem: () => null, setItem: () => { throw new Error('quota'); } };
    expect((await checkForUpdate(deps({ storage }))).status).toBe('available');
  });
});

describe('autoCheckForUpdate gates', () => {
  beforeEach(() => {
    resetUiSettingsForTests();
    updateUiSettings({ connect: { updateUrl: 'https://m.example/u' } });
  });
  afterEach(() => connectStore.resetForTests());

  const now = 1_000 * HOUR;
  test.each([
    ['never checked', {}, true],
    ['success 23 h ago', { check: 23, tried: 23 }, false],
    ['success 25 h ago, try 5 h ago', { check: 25, tried: 5 }, false],
    ['success 25 h ago, try 7 h ago', { check: 25, tried: 7 }, true],
    ['success 25 h ago, try just as long', { check: 25, tried: 25 }, true],
    ['try exactly 6 h ago', { check: 48, tried: 6 }, true],
    ['unreadable times count as 0', { raw: 'soon' }, true],
  ])('%s', async (_name, when: { check?: number; tried?: number; raw?: string }, runs) => {
    const init: Record<string, string> = {};
    if (when.check !== undefined) init[LAST_CHECK_KEY] = String(now - when.check * HOUR);
    if (when.tried !== undefined) init[LAST_TRY_KEY] = String(now - when.tried * HOUR);
    if (when.raw !== undefined) init[LAST_CHECK_KEY] = init[LAST_TRY_KEY] = when.raw;
    const d = deps({ storage: memoryStore(init), now: () => now });
    await autoCheckForUpdate(d);
    expect(d.fetchText).toHaveBeenCalledTimes(runs ? 1 : 0);
  });

  test('a blank address never runs; a failure is swallowed and delays by the try time', async () => {
    updateUiSettings({ connect: { updateUrl: '' } });
    const blank = deps({ storage: memoryStore() });
    await autoCheckForUpdate(blank);
    expect(blank.fetchText).not.toHaveBeenCalled();

    updateUiSettings({ connect: { updateUrl: 'https://m.example/u' } });
    const storage = memoryStore();
    let t = now;
    const failing = deps({ storage, now: () => t, fetchText: vi.fn(async () => { throw new Error('offline'); }) });
    await expect(autoCheckForUpdate(failing)).resolves.toBeUndefined();
    t += 5 * HOUR;
    await autoCheckForUpdate(failing);
    expect(failing.fetchText).toHaveBeenCalledTimes(1);
    t += 2 * HOUR;
    await autoCheckForUpdate(failing);
    expect(failing.fetchText).toHaveBeenCalledTimes(2);
  });
});

describe('openUpdateUrl', () => {
  test.each([
    ['https://get.example/v2', true],
    ['http://get.example/', true],
    ['javascript:alert(1)', false],
    ['file:///C:/Windows/system32/calc.exe', false],
    ['ftp://get.example/', false],
    ['', false],
  ])('%s opens: %s', async (url, opens) => {
    const open = vi.fn(async () => null);
    if (opens) await openUpdateUrl(url, open);
    else await expect(openUpdateUrl(url, open)).rejects.toThrow('invalid address');
    expect(open).toHaveBeenCalledTimes(opens ? 1 : 0);
  });
});
