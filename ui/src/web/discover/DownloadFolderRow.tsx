// The Settings row of the download folder: where downloads and saved pages go, changed with the
// folder picker and reset to the default.
import { useEffect, useState } from 'react';
import { openDialog } from '../../api/shell';
import { PathText } from '../../controls/PathText';
import { useT } from '../../i18n';
import { updateUiSettings, useUiSettings } from '../../stores/settings';
import { webApi } from '../api';
import './folderRow.css';

let defaultDir: Promise<string | null> | null = null;
const askDefaultDir = () => (defaultDir ??= webApi.defaultDownloadDir().then((d) => (typeof d === 'string' ? d : null), () => null));

export function resetDownloadFolderForTests() {
  defaultDir = null;
}

export function DownloadFolderRow() {
  const t = useT();
  const chosen = useUiSettings().downloadDir;
  const [fallback, setFallback] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    void askDefaultDir().then((d) => {
      if (live) setFallback(d);
    });
    return () => {
      live = false;
    };
  }, []);

  const change = async () => {
    let picked: string | string[] | null;
    try {
      picked = await openDialog({ directory: true, title: t('settings.downloadDir') });
    } catch {
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (path) updateUiSettings({ downloadDir: path });
  };

  const shown = chosen ?? fallback;
  return (
    <div className="field-row dc-folder-row">
      <div className="field-text">
        <div className="field-label">{t('settings.downloadDir')}</div>
        {shown ? <div className="field-hint"><PathText className="dc-folder-path" path={shown} /></div> : null}
      </div>
      <div className="field-control">
        {chosen !== null ? (
          <button type="button" className="link-btn" onClick={() => updateUiSettings({ downloadDir: null })}>
            {t('settings.reset')}
          </button>
        ) : null}
        <button type="button" className="btn btn-default" onClick={() => void change()}>{t('settings.change')}</button>
      </div>
    </div>
  );
}
