import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../../api/bridge', () => ({
  invoke: (...a: unknown[]) => invoke(...a),
  listen: async () => () => {},
}));

const { defaultBackupName, restoreErrorText, restoreReportLines } = await import('./flows');
const { ToolsSection } = await import('./ToolsSection');
const { DialogHost } = await import('../../controls/dialogs');
const { toasts } = await import('../../controls/toasts');
const { appState, resetAppStateForTests } = await import('../../stores/appState');
const { resetUiSettingsForTests, uiSettings } = await import('../../stores/settings');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const counts = { books: 3, unmatched: 0, bookmarks: 1, collections: 0, sessions: 5, settings: 4, rows: 0 };

describe('backup flows', () => {
  it('names the file by the local date', () => {
    expect(defaultBackupName(new Date(2026, 0, 5, 23, 59))).toBe('orvel-20260105.orvelbackup');
    expect(defaultBackupName(new Date(2031, 11, 31))).toBe('orvel-20311231.orvelbackup');
  });

  it.each([
    [counts, ['lib.set.rBooks', 'lib.set.rBookmarks', 'lib.set.rCollections', 'lib.set.rSessions']],
    [{ ...counts, unmatched: 2, rows: 7 },
      ['lib.set.rBooks', 'lib.set.rUnmatched', 'lib.set.rBookmarks', 'lib.set.rCollections', 'lib.set.rSessions', 'lib.set.rRows']],
    [{ ...counts, passwordKept: true },
      ['lib.set.rBooks', 'lib.set.rBookmarks', 'lib.set.rCollections', 'lib.set.rSessions', 'lib.set.rPasswordKept']],
  ])('reports unmatched books, other records and a kept password only when there are some', (result, keys) => {
    const lines = restoreReportLines(result);
    expect(lines.map((l) => l.key)).toEqual(keys);
    expect(lines.filter((l) => l.muted).map((l) => l.key)).toEqual(result.unmatched > 0 ? ['lib.set.rUnmatched'] : []);
  });

  it.each([
    ['not a Orvel Reader backup', 'Orvel Reader 백업 파일이 아니에요'],
    ['Error: This isn’t a Orvel Reader backup file', 'This isn’t a Orvel Reader backup file'],
    ['Error:   FOREIGN KEY constraint failed', 'FOREIGN KEY constraint failed'],
    [new Error('invalid Zip archive: Not a zip archive'), 'invalid Zip archive: Not a zip archive'],
  ])('shows %s as %s', (error, shown) => {
    expect(restoreErrorText(error)).toBe(shown);
  });
});

describe('the library tools section', () => {
  let el: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    invoke.mockReset();
    resetAppStateForTests();
    resetUiSettingsForTests();
    el = document.createElement('div');
    document.body.append(el);
    root = createRoot(el);
    act(() => root.render(<><ToolsSection /><DialogHost /></>));
  });
  afterEach(() => {
    act(() => root.unmount());
    el.remove();
  });

  const buttons = () => [...el.querySelectorAll<HTMLButtonElement>('.backup-actions button')];
  const settle = () => act(async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); });

  it('creates a backup at the chosen path and tells its size and books', async () => {
    invoke.mockImplementation(async (name: string) => {
      if (name === 'plugin:dialog|save') return '/home/u/b.orvelbackup';
      if (name === 'lib_backup_export') return { path: '/home/u/b.orvelbackup', bytes: 2048, books: 12 };
      return null;
    });
    await act(async () => buttons()[0].click());
    await settle();
    const save = invoke.mock.calls.find((c) => c[0] === 'plugin:dialog|save')!;
    expect(save[1]).toMatchObject({ options: { filters: [{ name: 'Orvel 백업', extensions: ['orvelbackup'] }] } });
    expect((save[1] as { options: { defaultPath: string } }).options.defaultPath).toMatch(/^orvel-\d{8}\.orvelbackup$/);
    expect(invoke).toHaveBeenCalledWith('lib_backup_export', { path: '/home/u/b.orvelbackup' });
    expect(toasts().at(-1)).toMatchObject({ kind: 'success', message: '백업했어요 · 2 KB, 책 12권' });
    expect(buttons().every((b) => !b.disabled)).toBe(true);
  });

  it('does nothing when the dialog is cancelled', async () => {
    invoke.mockResolvedValue(null);
    await act(async () => buttons()[0].click());
    await act(async () => buttons()[1].click());
    await settle();
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['plugin:dialog|save', 'plugin:dialog|open']);
  });

  it('restores, reloads settings, collections and lists, and shows the report', async () => {
    let finish: (v: unknown) => void = () => {};
    invoke.mockImplementation(async (name: string) => {
      if (name === 'plugin:dialog|open') return '/home/u/b.orvelbackup';
      if (name === 'lib_backup_import') return new Promise((r) => { finish = r; });
      if (name === 'get_settings') return { theme: 'dark' };
      if (name === 'lib_collections') return [];
      return null;
    });
    const version = appState().libraryVersion;
    await act(async () => buttons()[1].click());
    await settle();
    // While it runs both buttons are off and the pressed one says so.
    expect(buttons().map((b) => b.disabled)).toEqual([true, true]);
    expect(buttons()[1].textContent).toBe('처리하는 중…');
    await act(async () => finish({ ...counts, unmatched: 1 }));
    await settle();
    expect(invoke).toHaveBeenCalledWith('lib_backup_import', { path: '/home/u/b.orvelbackup' });
    const order = invoke.mock.calls.map((c) => c[0]);
    expect(order.indexOf('get_settings')).toBeGreaterThan(order.indexOf('lib_backup_import'));
    expect(order).toContain('lib_collections');
    expect(uiSettings().theme).toBe('dark');
    expect(appState().libraryVersion).toBe(version + 1);
    const dialog = document.querySelector('[role=dialog]')!;
    expect(dialog.getAttribute('aria-label')).toBe('복원했어요');
    expect([...dialog.querySelectorAll('li')].map((li) => li.textContent)).toEqual([
      '책 3권의 읽기 기록을 합쳤어요', '서재에 없는 책 1권은 건너뛰었어요', '북마크 1개 추가', '컬렉션 0개 추가', '독서 기록 5건 합침',
    ]);
    expect(buttons().every((b) => !b.disabled)).toBe(true);
    await act(async () => dialog.querySelector<HTMLButtonElement>('.btn-primary')!.click());
    expect(document.querySelector('[role=dialog]')).toBeNull();
  });

  it('shows the refusal of a file that is no backup', async () => {
    invoke.mockImplementation(async (name: string) => {
      if (name === 'plugin:dialog|open') return ['/home/u/x.zip'];
      if (name === 'lib_backup_import') throw new Error('not a Orvel Reader backup');
      return null;
    });
    await act(async () => buttons()[1].click());
    await settle();
    expect(toasts().at(-1)).toMatchObject({ kind: 'error', message: 'Orvel Reader 백업 파일이 아니에요' });
    expect(invoke.mock.calls.map((c) => c[0])).not.toContain('get_settings');
    expect(document.querySelector('[role=dialog]')).toBeNull();
  });
});
