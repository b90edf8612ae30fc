import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

const s = await import('./settings');

beforeEach(() => {
  vi.useFakeTimers();
  invoke.mockReset();
  s.resetUiSettingsForTests();
});
afterEach(() => {
  vi.useRealTimers();
});

const saves = () => invoke.mock.calls.filter((c) => c[0] === 'set_settings');

describe('mergeSettings', () => {
  it.each([
    ['absent patch keeps base', 1, undefined, 1],
    ['array over array', [1], [2, 3], [2, 3]],
    ['non-array over array', [1], { a: 1 }, [1]],
    ['wrong type is ignored', 19, '20', 19],
    ['same type replaces', 19, 21, 21],
    ['null patch overrides', 'x', null, null],
    ['null base takes anything', null, 'dir', 'dir'],
    ['object base, scalar patch', { a: 1 }, 3, { a: 1 }],
    ['empty object takes the patch whole', {}, { 'app.palette': ['Ctrl+P'] }, { 'app.palette': ['Ctrl+P'] }],
    ['empty object refuses an array', {}, [1], {}],
    ['unknown members dropped, known merged', { a: 1, b: { c: 2 } }, { a: 5, x: 1, b: { c: 'no', d: 1 } }, { a: 5, b: { c: 2 } }],
  ])('%s', (_name, base, patch, want) => {
    expect(s.mergeSettings(base, patch)).toEqual(want);
  });
});

describe('loading', () => {
  it('keeps good members, drops wrongly typed and unknown ones, and saves the merged document', async () => {
    invoke.mockImplementation(async (name: string) =>
      name === 'get_settings'
        ? { theme: 'dark', reader: { fontSize: 'big' }, extra: 1, shortcuts: { 'app.palette': ['Ctrl+P'], 'app.search': [] } }
        : null);
    const loaded = await s.loadUiSettings();
    expect(loaded.theme).toBe('dark');
    expect(loaded.reader.fontSize).toBe(19);
    expect(loaded.shortcuts).toEqual({ 'app.palette': ['Ctrl+P'], 'app.search': [] });
    expect(s.isUiSettingsLoaded()).toBe(true);
    await vi.advanceTimersByTimeAsync(400);
    expect(saves()).toHaveLength(1);
    const saved = saves()[0][1].value;
    expect(saved).not.toHaveProperty('extra');
    expect(saved.theme).toBe('dark');
    expect(saved.connect.updateUrlRev).toBe(1);
  });

  it('retries once after 300 ms and, when both attempts fail, never saves the defaults', async () => {
    invoke.mockRejectedValue('database is locked');
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const done = s.loadUiSettings();
    await vi.advanceTimersByTimeAsync(299);
    expect(invoke).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(invoke).toHaveBeenCalledTimes(2);
    expect(err).toHaveBeenCalledWith('[settings] load failed', 'database is locked');
    expect(s.isUiSettingsLoaded()).toBe(false);
    s.updateUiSettings({ theme: 'sepia' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(saves()).toHaveLength(0);
    expect(s.uiSettings().theme).toBe('sepia');
    err.mockRestore();
  });

  it.each([
    ['an old document with a blank address', { connect: { updateUrl: '  ' } }, '', 1],
    ['an old document with its own address', { connect: { updateUrl: 'https://u.example/x' } }, 'https://u.example/x', 1],
    ['a migrated document', { connect: { updateUrl: 'https://u.example/y', updateUrlRev: 1 } }, 'https://u.example/y', 1],
  ])('migrates the update address of %s', async (_name, stored, url, rev) => {
    invoke.mockResolvedValue(stored);
    const loaded = await s.loadUiSettings();
    expect(loaded.connect.updateUrl).toBe(url);
    expect(loaded.connect.updateUrlRev).toBe(rev);
  });

  it('succeeds on the second attempt', async () => {
    invoke.mockRejectedValueOnce('busy').mockResolvedValue({ locale: 'de' });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const done = s.loadUiSettings();
    await vi.advanceTimersByTimeAsync(300);
    expect((await done).locale).toBe('de');
    expect(s.isUiSettingsLoaded()).toBe(true);
  });
});

describe('changes and saving', () => {
  beforeEach(async () => {
    invoke.mockResolvedValue({});
    await s.loadUiSettings();
    await vi.advanceTimersByTimeAsync(400);
    invoke.mockClear();
  });

  it('writes a burst of changes once, 400 ms after the last one', async () => {
    for (let i = 0; i < 5; i++) {
      s.updateUiSettings({ reader: { fontSize: 20 + i } });
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(saves()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(300);
    expect(saves()).toHaveLength(1);
    expect(saves()[0][1].value.reader.fontSize).toBe(24);
  });

  it('tells the listeners of every change', () => {
    const seen: string[] = [];
    const stop = s.subscribeUiSettings(() => seen.push(s.uiSettings().theme));
    s.updateUiSettings({ theme: 'black' });
    s.setUiSettingsKey('theme', 'light');
    stop();
    s.updateUiSettings({ theme: 'sepia' });
    expect(seen).toEqual(['black', 'light']);
  });

  it('ignores a member the settings lack, and setUiSettingsKey replaces a member whole', () => {
    const before = s.uiSettings();
    s.updateUiSettings({ nonsense: true } as never);
    expect(s.uiSettings()).toEqual(before);
    s.updateUiSettings({ shortcuts: { 'app.palette': ['Ctrl+P'] } });
    s.setUiSettingsKey('shortcuts', { 'app.search': ['Ctrl+G'] });
    expect(s.uiSettings().shortcuts).toEqual({ 'app.search': ['Ctrl+G'] });
  });

  it('sends a pending save at once when the page unloads, and ignores a failed save', async () => {
    invoke.mockRejectedValue('disk full');
    s.updateUiSettings({ accent: '#6d5ce8' });
    window.dispatchEvent(new Event('beforeunload'));
    expect(saves()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(saves()).toHaveLength(1);
  });
});
