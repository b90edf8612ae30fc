// The settings section of library tools: undo the last batch rename, find duplicates.
import { useEffect, useState } from 'react';
import { libraryApi } from '../api';
import { Button, FieldRow } from '../../controls/controls';
import { showToast } from '../../controls/toasts';
import { t, useT } from '../../i18n';
import { nav } from '../../stores/appState';

export function ToolsSettings() {
  const tr = useT();
  const [canUndo, setCanUndo] = useState(false);
  useEffect(() => {
    let live = true;
    libraryApi.renameCanUndo().then((v) => live && setCanUndo(v === true), () => {});
    return () => {
      live = false;
    };
  }, []);

  async function undo() {
    let n = 0;
    try {
      n = Number((await libraryApi.renameUndo()) ?? 0);
    } catch {
      n = 0;
    }
    showToast(t('lib.renameUndone', { count: n }), 'info');
    setCanUndo(false);
    nav.refresh();
  }

  return (
    <div>
      <FieldRow label={tr('lib.set.renameUndo')} hint={tr('lib.set.renameUndoHint')}>
        <Button icon="refresh" disabled={!canUndo} onClick={() => void undo()}>{tr('lib.set.renameUndoBtn')}</Button>
      </FieldRow>
      <FieldRow label={tr('lib.du.title')} hint={tr('lib.set.dupesHint')}>
        <Button icon="copy" onClick={() => nav.go('duplicates')}>{tr('lib.set.dupesOpen')}</Button>
      </FieldRow>
    </div>
  );
}
