// The notice of a newer version, at the bottom right of the window. Its texts come from the
// manifest, which is outside input: they are shown as plain text, and only a web address opens.
import { Button } from '../controls/controls';
import { Icon } from '../controls/icons';
import { showToast } from '../controls/toasts';
import { useT } from '../i18n';
import { connectStore } from './store';
import { bannerNotes, canOpenUpdateUrl, openUpdateUrl } from './update';

export function UpdateBanner() {
  const tr = useT();
  const { update } = connectStore.use();
  if (!update) return null;
  const notes = bannerNotes(update.notes);
  const later = () => connectStore.set({ update: null });
  const get = async () => {
    const url = update.url;
    connectStore.set({ update: null });
    try {
      await openUpdateUrl(url);
    } catch {
      showToast(tr('connect.update.openFailed'), 'error');
    }
  };
  return (
    <div className="connect-update-banner" role="status" aria-labelledby="connect-update-title">
      <Icon name="sparkle" size={20} className="connect-update-icon" />
      <div className="connect-update-body">
        <div className="connect-update-title" id="connect-update-title">{tr('connect.update.title', { v: update.version })}</div>
        {notes ? <p className="connect-update-notes">{notes}</p> : null}
        <div className="connect-update-actions">
          <Button variant="ghost" onClick={later}>{tr('connect.update.later')}</Button>
          {canOpenUpdateUrl(update.url) ? (
            <Button variant="primary" icon="download" onClick={() => void get()}>{tr('connect.update.get')}</Button>
          ) : null}
        </div>
      </div>
    </div>
  );
}
