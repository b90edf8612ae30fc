// The settings section for looking words up: the online dictionary switch, the translation
// target, and the offline StarDict dictionaries.
import { useCallback, useEffect, useState } from 'react';
import { annotationsApi } from './api';
import { openDialog } from '../api/shell';
import { Button, FieldRow, IconButton, Switch } from '../controls/controls';
import { Icon } from '../controls/icons';
import { showToast } from '../controls/toasts';
import { formatters, t, useT } from '../i18n';
import { updateUiSettings, useUiSettings } from '../stores/settings';
import { TRANSLATE_TARGETS, type DictInfo } from './dictOnline';
import './dict.css';

/** A text whose plural form follows `count`, with the count written in the UI language's
 *  number format. */
export function countText(key: string, count: number, params: Record<string, string> = {}): string {
  // The plural form is chosen on the number; the other placeholders are filled afterwards, so
  // digits in a name are never taken for the count.
  const chosen = t(key, { count });
  const text = chosen.replace(String(count), formatters.number(count));
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => params[name] ?? whole);
}

const pickedPaths = (picked: string | string[] | null): string[] =>
  picked === null ? [] : Array.isArray(picked) ? picked : [picked];

export function DictionarySettings() {
  const tr = useT();
  const settings = useUiSettings();
  const [dicts, setDicts] = useState<DictInfo[] | null>(null);
  const [busy, setBusy] = useState(false);

  const reload = useCallback(async () => {
    try {
      const list = await annotationsApi.dictList();
      setDicts(Array.isArray(list) ? (list as DictInfo[]) : []);
    } catch {
      setDicts([]);
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);

  const importDicts = async () => {
    const picked = await openDialog({ multiple: true, filters: [{ name: 'StarDict (.ifo)', extensions: ['ifo'] }] });
    const paths = pickedPaths(picked);
    if (paths.length === 0) return;
    setBusy(true);
    try {
      for (const path of paths) {
        try {
          const info = (await annotationsApi.dictImport(path)) as DictInfo;
          showToast(countText('annotations.dictImported', info.wordCount, { name: info.name }), 'success');
        } catch (e) {
          showToast(t('annotations.dictImportFailed', { error: String(e) }), 'error');
        }
      }
    } finally {
      setBusy(false);
      await reload();
    }
  };

  const setEnabled = async (d: DictInfo, enabled: boolean) => {
    await annotationsApi.dictSetEnabled(d.id, enabled);
    await reload();
  };
  const remove = async (d: DictInfo) => {
    await annotationsApi.dictRemove(d.id);
    showToast(t('annotations.dictRemoved', { name: d.name }), 'info');
    await reload();
  };

  return (
    <div className="an-settings">
      <FieldRow label={tr('annotations.onlineDict')} hint={tr('annotations.onlineDictHint')}>
        <Switch checked={settings.annotations.onlineDictionary} label={tr('annotations.onlineDict')}
          onChange={(v) => updateUiSettings({ annotations: { onlineDictionary: v } })} />
      </FieldRow>
      <FieldRow label={tr('annotations.translateTo')} hint={tr('annotations.translateHint')}>
        <select className="an-select" aria-label={tr('annotations.translateTo')} value={settings.annotations.translateTo}
          onChange={(e) => updateUiSettings({ annotations: { translateTo: e.target.value } })}>
          {TRANSLATE_TARGETS.map((o) => <option key={o.code} value={o.code}>{tr(o.key)}</option>)}
        </select>
      </FieldRow>
      <div className="an-settings-sub">
        <div className="an-settings-head">
          <div className="an-settings-head-text">
            <h4>{tr('annotations.offlineDicts')}</h4>
            <p className="muted">{tr('annotations.offlineDictsHint')}</p>
          </div>
          <Button icon="upload" disabled={busy} onClick={() => void importDicts()}>
            {tr(busy ? 'annotations.importing' : 'annotations.importDict')}
          </Button>
        </div>
        {dicts !== null && dicts.length === 0 ? <p className="muted">{tr('annotations.noDicts')}</p> : null}
        {dicts !== null && dicts.length > 0 ? (
          <ul className="an-dict-rows">
            {dicts.map((d) => (
              <li key={d.id}>
                <Icon name="dictionary" size={16} />
                <div className="an-dict-text">
                  <strong title={d.name}>{d.name}</strong>
                  <span className="muted">{countText('annotations.dictWords', d.wordCount)}</span>
                </div>
                <Switch checked={d.enabled} label={tr('annotations.dictEnabled', { name: d.name })}
                  onChange={(v) => void setEnabled(d, v)} />
                <IconButton icon="trash" label={tr('annotations.dictRemove', { name: d.name })}
                  onClick={() => void remove(d)} />
              </li>
            ))}
          </ul>
        ) : null}
      </div>
    </div>
  );
}

export default DictionarySettings;
