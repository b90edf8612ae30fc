// Batch renaming: a pattern with presets, the live preview of every new name with the reason a
// book cannot take it, and the rename with its undo notice.
import { useEffect, useMemo, useRef, useState } from 'react';
import { libraryApi } from '../api';
import { Button } from '../../controls/controls';
import { DialogShell, openDialog } from '../../controls/dialogs';
import { Icon } from '../../controls/icons';
import { showToast } from '../../controls/toasts';
import { t, useT } from '../../i18n';
import { nav } from '../../stores/appState';
import { uiSettings, updateUiSettings } from '../../stores/settings';
import { showSnack } from '../actions';
import { errorText } from '../flows';
import {
  initialPattern, PREVIEW_DELAY_MS, readPreview, RENAME_NOTICE_MS, renamable, renamedNotice, renamePresets,
  type RenameItem,
} from './logic';
import './rename.css';

export async function undoLastRename(): Promise<number> {
  try {
    return Number((await libraryApi.renameUndo()) ?? 0);
  } catch {
    return 0;
  }
}

function Rename({ ids, close }: { ids: string[]; close: () => void }) {
  const tr = useT();
  const presets = useMemo(() => renamePresets(t), []);
  const [pattern, setPattern] = useState(() => initialPattern(uiSettings().library.renamePattern, presets));
  const [preview, setPreview] = useState<RenameItem[] | null>(null);
  const [busy, setBusy] = useState(false);
  const seq = useRef(0);
  const open = useRef(true);
  useEffect(() => () => {
    open.current = false;
  }, []);

  useEffect(() => {
    const mine = ++seq.current;
    const timer = window.setTimeout(() => {
      libraryApi.renamePreview(ids, pattern).then(
        (answer) => {
          if (open.current && mine === seq.current) setPreview(readPreview(answer));
        },
        () => {
          if (open.current && mine === seq.current) setPreview([]);
        },
      );
    }, PREVIEW_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [pattern, ids]);

  const ok = renamable(preview);

  async function apply() {
    if (busy || ok.length === 0) return;
    setBusy(true);
    updateUiSettings({ library: { renamePattern: pattern } });
    let result: unknown;
    try {
      result = await libraryApi.renameApply(ok);
    } catch (e) {
      showToast(errorText(e), 'error');
      if (open.current) setBusy(false);
      return;
    }
    nav.refresh();
    close();
    showSnack(renamedNotice(t, result), {
      label: t('lib.undo'),
      run: () =>
        void libraryApi.renameUndo().then((n) => {
          showToast(t('lib.renameUndone', { count: Number(n ?? 0) }), 'info');
          nav.refresh();
        }, () => {}),
    }, RENAME_NOTICE_MS);
  }

  return (
    <DialogShell title={tr('lib.renameFiles')} subtitle={tr('lib.renameSub')} icon="text" width={760} onClose={close}
      actions={
        <>
          <span className="rn-summary">
            {preview === null ? '' : tr('lib.renameSummary', { ok: ok.length, total: preview.length })}
          </span>
          <Button variant="ghost" onClick={close}>{tr('lib.cancel')}</Button>
          <Button variant="primary" disabled={busy || ok.length === 0} onClick={() => void apply()}>
            {tr('lib.renameN', { count: ok.length })}
          </Button>
        </>
      }>
      <div className="rn-body">
        <label className="rn-field">
          <span className="rn-label">{tr('lib.pattern')}</span>
          <input className="lx-input rn-pattern" value={pattern} autoFocus spellCheck={false}
            onChange={(e) => setPattern(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void apply();
              }
            }} />
        </label>
        <div className="rn-presets">
          {presets.map((p) => (
            <button key={p} type="button" className={`rn-chip${p === pattern ? ' on' : ''}`} aria-pressed={p === pattern}
              onClick={() => setPattern(p)}>
              {p}
            </button>
          ))}
        </div>
        <p className="rn-help">{tr('lib.patternHelp')}</p>
        <div className="rn-list" role="table" aria-label={tr('lib.renamePreview')}>
          {(preview ?? []).map((item, i) => (
            <div key={`${item.id}-${i}`} role="row" className={`rn-row${item.conflict ? ' bad' : ''}`}>
              <span role="cell" className="rn-from" title={item.from}>{item.from}</span>
              <span role="cell" className="rn-arrow" aria-hidden="true"><Icon name="chevron-right" size={14} /></span>
              <span role="cell" className="rn-to" title={item.to}>{item.to}</span>
              <span role="cell" className="rn-conflict">{item.conflict ? tr(`lib.conflict.${item.conflict}`) : ''}</span>
            </div>
          ))}
        </div>
      </div>
    </DialogShell>
  );
}

export function openRenameDialog(ids: string[]) {
  if (ids.length === 0) return;
  openDialog((close) => <Rename ids={ids} close={close} />);
}
