// Writing the library to a backup file and merging one back, as the settings page starts them.
import { libraryApi } from '../api';
import { openDialog, saveDialog } from '../../api/shell';
import { showToast } from '../../controls/toasts';
import { formatters, t } from '../../i18n';
import { nav } from '../../stores/appState';
import { flushUiSettings, loadUiSettings } from '../../stores/settings';
import { reloadCollections } from '../collections/store';

export const BACKUP_EXTENSION = 'orvelbackup';

export interface BackupExportResult {
  path: string;
  bytes: number;
  books: number;
}

export interface BackupImportResult {
  books: number;
  unmatched: number;
  bookmarks: number;
  collections: number;
  sessions: number;
  settings: number;
  rows: number;
  /** Present when this library kept its own private-shelf password over the backup's. */
  passwordKept?: boolean;
}

const two = (n: number) => String(n).padStart(2, '0');

/** "orvel-" and the local date as eight digits. */
export function defaultBackupName(now = new Date()): string {
  return `orvel-${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}.${BACKUP_EXTENSION}`;
}

const filters = () => [{ name: t('lib.set.backupFile'), extensions: [BACKUP_EXTENSION] }];

/** The path the user chose to save the backup at, or null when the dialog was cancelled. */
export async function pickBackupTarget(): Promise<string | null> {
  try {
    return (await saveDialog({ defaultPath: defaultBackupName(), filters: filters() })) || null;
  } catch {
    return null;
  }
}

/** The backup file the user chose to restore, or null when the dialog was cancelled. */
export async function pickBackupSource(): Promise<string | null> {
  try {
    const picked = await openDialog({ multiple: false, filters: filters() });
    const path = Array.isArray(picked) ? picked[0] : picked;
    return path || null;
  } catch {
    return null;
  }
}

/** The error text as the back end sent it, less a leading "Error:". */
export function restoreErrorText(e: unknown): string {
  const text = String(e instanceof Error ? e.message : e);
  if (text.includes('not a Orvel')) return t('lib.set.notBackup');
  return text.replace(/^Error:\s*/, '');
}

export async function createBackup(path: string): Promise<boolean> {
  try {
    const r = await libraryApi.backupExport(path) as BackupExportResult;
    showToast(t('lib.set.backupDone', { size: formatters.bytes(Number(r?.bytes ?? 0)), count: Number(r?.books ?? 0) }),
      'success');
    return true;
  } catch (e) {
    showToast(String(e instanceof Error ? e.message : e).replace(/^Error:\s*/, ''), 'error');
    return false;
  }
}

/** Merges the backup, then reloads what it may have changed; answers the counts, or null. */
export async function restoreBackup(path: string): Promise<BackupImportResult | null> {
  // A settings save still waiting would otherwise land on top of the restored document.
  flushUiSettings();
  let result: BackupImportResult;
  try {
    result = await libraryApi.backupImport(path) as BackupImportResult;
  } catch (e) {
    showToast(restoreErrorText(e), 'error');
    return null;
  }
  await loadUiSettings();
  await reloadCollections();
  nav.refresh();
  return result;
}

export interface ReportLine {
  key: string;
  count: number;
  muted?: boolean;
}

/**
 * The lines of the restore report; unmatched books and other records only when there are some,
 * and a last line when the backup's password was not taken.
 */
export function restoreReportLines(r: BackupImportResult): ReportLine[] {
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const lines: ReportLine[] = [{ key: 'lib.set.rBooks', count: n(r.books) }];
  if (n(r.unmatched) > 0) lines.push({ key: 'lib.set.rUnmatched', count: n(r.unmatched), muted: true });
  lines.push(
    { key: 'lib.set.rBookmarks', count: n(r.bookmarks) },
    { key: 'lib.set.rCollections', count: n(r.collections) },
    { key: 'lib.set.rSessions', count: n(r.sessions) },
  );
  if (n(r.rows) > 0) lines.push({ key: 'lib.set.rRows', count: n(r.rows) });
  if (r.passwordKept === true) lines.push({ key: 'lib.set.rPasswordKept', count: 0 });
  return lines;
}
