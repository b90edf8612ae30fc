// The settings page's library tools: creating a backup file and restoring from one.
import { useState } from 'react';
import { Button, FieldRow } from '../../controls/controls';
import { DialogShell, openDialog } from '../../controls/dialogs';
import { useT } from '../../i18n';
import {
  createBackup, pickBackupSource, pickBackupTarget, restoreBackup, restoreReportLines, type BackupImportResult,
} from './flows';
import './backup.css';

type Busy = null | 'backup' | 'restore';

function RestoreReport({ result, onClose }: { result: BackupImportResult; onClose: () => void }) {
  const t = useT();
  return (
    <DialogShell title={t('lib.set.restoreDone')} icon="check" width={420} onClose={onClose}
      actions={<Button variant="primary" onClick={onClose}>{t('lib.ok')}</Button>}>
      <ul className="backup-report">
        {restoreReportLines(result).map((line) => (
          <li key={line.key} className={line.muted ? 'muted' : undefined}>{t(line.key, { count: line.count })}</li>
        ))}
      </ul>
    </DialogShell>
  );
}

export function showRestoreReport(result: BackupImportResult) {
  openDialog((close) => <RestoreReport result={result} onClose={close} />);
}

export function ToolsSection() {
  const t = useT();
  const [busy, setBusy] = useState<Busy>(null);

  const run = async (kind: Exclude<Busy, null>, pick: () => Promise<string | null>, work: (path: string) => Promise<void>) => {
    if (busy) return;
    const path = await pick();
    if (!path) return;
    setBusy(kind);
    try {
      await work(path);
    } finally {
      setBusy(null);
    }
  };
  const backup = () => run('backup', pickBackupTarget, async (path) => { await createBackup(path); });
  const restore = () => run('restore', pickBackupSource, async (path) => {
    const result = await restoreBackup(path);
    if (result) showRestoreReport(result);
  });

  return (
    <div className="lib-tools">
      <FieldRow label={t('lib.set.backup')} hint={t('lib.set.backupHint')}>
        <div className="backup-actions">
          <Button icon="download" disabled={busy !== null} aria-busy={busy === 'backup'} onClick={() => void backup()}>
            {busy === 'backup' ? t('lib.working') : t('lib.set.backupNow')}
          </Button>
          <Button icon="upload" disabled={busy !== null} aria-busy={busy === 'restore'} onClick={() => void restore()}>
            {busy === 'restore' ? t('lib.working') : t('lib.set.restore')}
          </Button>
        </div>
      </FieldRow>
    </div>
  );
}
