// The calibre rows of the settings page: import (link) a calibre library, the linked
// libraries with their unlink buttons, and "Sync now".
import { useEffect, useState } from 'react';
import { libraryApi } from '../api';
import { openDialog } from '../../api/shell';
import { Button, FieldRow } from '../../controls/controls';
import { Icon } from '../../controls/icons';
import { showToast } from '../../controls/toasts';
import { useT } from '../../i18n';
import { nav } from '../../stores/appState';
import { calibreErrorKey, syncMessage, type CalibreSync } from './rules';
import './calibre.css';

type Busy = null | 'calibre' | 'calibreSync';

const stripError = (e: unknown) => String(e).replace(/^Error:\s*/, '');

export function CalibreSection() {
  const t = useT();
  const [linked, setLinked] = useState<string[]>([]);
  const [busy, setBusy] = useState<Busy>(null);

  const reload = () =>
    libraryApi.calibreLinked().then((l) => setLinked(Array.isArray(l) ? l : []), () => setLinked([]));
  useEffect(() => {
    void reload();
  }, []);

  const importLibrary = async () => {
    let picked: string | string[] | null = null;
    try {
      picked = await openDialog({ directory: true, title: t('lib.set.calibrePick') });
    } catch {
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    setBusy('calibre');
    showToast(t('lib.set.calibreRunning'), 'info');
    try {
      const r = await libraryApi.calibreImport<CalibreSync>(path);
      nav.refresh();
      showToast(t('lib.set.calibreDone', { books: r.books, matched: r.matched, tagged: r.tagged, rated: r.rated }), 'success');
      void reload();
    } catch (e) {
      const text = stripError(e);
      const key = calibreErrorKey(text);
      showToast(key ? t(key) : text, 'error');
    } finally {
      setBusy(null);
    }
  };

  const unlink = async (root: string) => {
    try {
      await libraryApi.calibreUnlink(root);
      showToast(t('lib.set.calibreUnlinked'), 'info');
    } catch (e) {
      showToast(stripError(e), 'error');
    }
    void reload();
  };

  const syncNow = async () => {
    setBusy('calibreSync');
    try {
      const r = await libraryApi.calibreSync<CalibreSync>();
      nav.refresh();
      const m = syncMessage(r);
      showToast(t(m.key, m.values), 'success');
    } catch (e) {
      showToast(stripError(e), 'error');
    } finally {
      setBusy(null);
    }
  };

  return (
    <div className="calibre-section">
      <FieldRow label={t('lib.set.calibre')} hint={t('lib.set.calibreHint')}>
        <Button icon="download" disabled={busy !== null} onClick={() => void importLibrary()}>
          {busy === 'calibre' ? t('lib.working') : t('lib.set.calibreImport')}
        </Button>
      </FieldRow>
      {linked.length > 0 ? (
        // The roots can be long: they get the row's whole width, under its label.
        <div className="field-row calibre-linked">
          <div className="field-text">
            <div className="field-label">{t('lib.set.calibreLinked')}</div>
            <div className="field-hint">{t('lib.set.calibreLinkedHint')}</div>
          </div>
          <ul>
            {linked.map((root) => (
              <li key={root}>
                <Icon name="link" size={14} />
                <span className="calibre-root" title={root}>{root}</span>
                <Button variant="ghost" disabled={busy !== null} onClick={() => void unlink(root)}>
                  {t('lib.set.calibreUnlink')}
                </Button>
              </li>
            ))}
          </ul>
          <Button icon="refresh" disabled={busy !== null} onClick={() => void syncNow()}>
            {busy === 'calibreSync' ? t('lib.working') : t('lib.set.calibreSyncNow')}
          </Button>
        </div>
      ) : null}
    </div>
  );
}
