// The "Sync" settings section: the sync folder, the automatic switch, the last run's status and
// the manual run.
import { useEffect, useState } from 'react';
import { openDialog } from '../api/shell';
import { Button, FieldRow, Switch } from '../controls/controls';
import { Icon } from '../controls/icons';
import { showToast } from '../controls/toasts';
import { formatters, useT } from '../i18n';
import { useUiSettings } from '../stores/settings';
import { connectApi } from './api';
import { saveConnectSettings } from './settings';
import { connectStore } from './store';
import { errorText, manualSyncWithToasts, switchSyncFolder } from './sync';

async function pickSyncFolder(title: string): Promise<string | null> {
  try {
    const picked = await openDialog({ directory: true, title });
    const path = Array.isArray(picked) ? picked[0] : picked;
    return path || null;
  } catch {
    return null;
  }
}

export function SyncSettings() {
  const tr = useT();
  const { syncFolder, syncAuto, lastSync, lastSyncError } = useUiSettings().connect;
  const { syncing } = connectStore.use();
  const [deviceName, setDeviceName] = useState('');
  // A folder that was to replace the working one and failed: what it was and why.
  const [refused, setRefused] = useState<{ folder: string; error: string } | null>(null);

  useEffect(() => {
    let live = true;
    connectApi.syncDevice().then(
      (answer) => live && setDeviceName(Array.isArray(answer) && typeof answer[1] === 'string' ? answer[1] : ''),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const choose = async () => {
    const path = await pickSyncFolder(tr('connect.sync.pickTitle'));
    if (!path) return;
    const working = syncFolder;
    setRefused(null);
    try {
      const r = await switchSyncFolder(path);
      if (r) showToast(tr('connect.sync.firstDone', { devices: r.devices }), 'success');
    } catch (e) {
      const error = errorText(e);
      if (working) setRefused({ folder: path, error });
      showToast(tr('connect.sync.failed', { error }), 'error');
    }
  };

  const turnOff = () => {
    setRefused(null);
    saveConnectSettings({ syncFolder: null, lastSyncError: null });
  };

  const syncNow = () =>
    void manualSyncWithToasts({ toast: showToast, t: tr, openSettings: () => {} });

  const failed = !syncing && !!lastSyncError;
  const status = syncing
    ? tr('connect.sync.running')
    : lastSyncError
      ? tr('connect.sync.lastError', { error: lastSyncError })
      : lastSync
        ? tr('connect.sync.lastAt', { when: formatters.relative(lastSync) })
        : tr('connect.sync.never');

  return (
    <>
      <FieldRow label={tr('connect.sync.folder')} hint={syncFolder ?? tr('connect.sync.folderHint')}>
        <div className="settings-buttons">
          {syncFolder ? (
            <Button variant="ghost" onClick={turnOff}>{tr('connect.sync.off')}</Button>
          ) : null}
          <Button icon="folder" disabled={syncing} onClick={() => void choose()}>
            {tr(syncFolder ? 'connect.sync.change' : 'connect.sync.choose')}
          </Button>
        </div>
      </FieldRow>
      {refused ? (
        <p className="connect-sync-refused" role="alert">
          {tr('connect.sync.folderKept', { folder: refused.folder, error: refused.error })}
        </p>
      ) : null}
      {syncFolder ? (
        <>
          <FieldRow label={tr('connect.sync.auto')} hint={tr('connect.sync.autoHint')}>
            <Switch checked={syncAuto} label={tr('connect.sync.auto')} onChange={(v) => saveConnectSettings({ syncAuto: v })} />
          </FieldRow>
          <div className="field-block">
            <div className={`connect-sync-status${failed ? ' is-error' : ''}`} role="status" aria-live="polite">
              <Icon name={syncing ? 'refresh' : 'cloud'} size={18} className={syncing ? 'connect-spin' : undefined} />
              <div className="connect-sync-lines">
                <div className="connect-sync-line">{status}</div>
                {deviceName ? <div className="connect-sync-device">{tr('connect.sync.device', { name: deviceName })}</div> : null}
              </div>
              <Button icon="refresh" disabled={syncing} onClick={syncNow}>{tr('connect.sync.now')}</Button>
            </div>
          </div>
        </>
      ) : null}
      <p className="settings-help connect-help">{tr('connect.sync.help')}</p>
    </>
  );
}
