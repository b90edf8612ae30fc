// The "Updates" settings section: the current version, the manifest address and a check on request.
import { useEffect, useState } from 'react';
import { appVersion } from '../api/shell';
import { Button, FieldRow } from '../controls/controls';
import { useT } from '../i18n';
import { useUiSettings } from '../stores/settings';
import { saveConnectSettings } from './settings';
import { connectStore } from './store';
import { checkForUpdate } from './update';

/** Shown as the field's placeholder: what a manifest address looks like. */
const EXAMPLE_URL = 'https://example.com/orvel-reader/update.json';

type Result = { key: string; v?: string } | null;

export function UpdateSettings() {
  const tr = useT();
  const saved = useUiSettings().connect.updateUrl;
  const { update } = connectStore.use();
  const [version, setVersion] = useState('');
  const [address, setAddress] = useState(saved);
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<Result>(null);

  useEffect(() => {
    let live = true;
    appVersion().then((v) => live && setVersion(typeof v === 'string' ? v : ''), () => {});
    return () => {
      live = false;
    };
  }, []);

  // Another window of the settings (or a reload of them) changed the address: show it.
  useEffect(() => setAddress(saved), [saved]);

  const save = () => {
    const trimmed = address.trim();
    if (trimmed !== address) setAddress(trimmed);
    if (trimmed !== saved) saveConnectSettings({ updateUrl: trimmed });
  };

  const check = async () => {
    save();
    setResult(null);
    setChecking(true);
    try {
      const r = await checkForUpdate();
      if (r.status === 'disabled') setResult({ key: 'connect.update.disabled' });
      else if (r.status === 'latest') setResult({ key: 'connect.update.latest', v: r.current });
      else setResult({ key: 'connect.update.available', v: r.info.version });
    } catch {
      setResult({ key: 'connect.update.failed' });
    } finally {
      setChecking(false);
    }
  };

  const line = result ?? (update ? { key: 'connect.update.available', v: update.version } : null);

  return (
    <>
      <FieldRow label={tr('connect.update.current')} hint={version ? `v${version}` : ''}>
        <Button icon="refresh" disabled={checking} onClick={() => void check()}>
          {tr(checking ? 'connect.update.checking' : 'connect.update.check')}
        </Button>
      </FieldRow>
      <div className="field-block">
        <label className="field-label" htmlFor="connect-update-url">{tr('connect.update.url')}</label>
        <input id="connect-update-url" className="set-input connect-url-input" type="url" spellCheck={false}
          autoComplete="off" placeholder={EXAMPLE_URL} value={address}
          onChange={(e) => setAddress(e.target.value)} onBlur={save}
          onKeyDown={(e) => { if (e.key === 'Enter') save(); }} />
        {line ? (
          <div className={`connect-update-result${line.key === 'connect.update.failed' ? ' is-error' : ''}`} role="status">
            {tr(line.key, line.v !== undefined ? { v: line.v } : undefined)}
          </div>
        ) : null}
        <p className="settings-help connect-help">{tr('connect.update.help')}</p>
      </div>
    </>
  );
}
