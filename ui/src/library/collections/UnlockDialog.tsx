// A password prompt that unlocks the private shelf, used when the privacy screen has not
// provided its own unlock dialog.
import { useState } from 'react';
import { invoke } from '../../api/bridge';
import { Button } from '../../controls/controls';
import { DialogShell, openDialog } from '../../controls/dialogs';
import { useT } from '../../i18n';
import { nav } from '../../stores/appState';
import { reloadCollections, reloadSecretStatus } from './store';

function Unlock({ close }: { close: () => void }) {
  const t = useT();
  const [password, setPassword] = useState('');
  const [wrong, setWrong] = useState(false);
  async function submit() {
    if (!password) return;
    let ok = false;
    try {
      ok = !!(await invoke<boolean>('lib_secret_unlock', { password }));
    } catch {
      ok = false;
    }
    if (!ok) {
      setWrong(true);
      setPassword('');
      return;
    }
    await reloadSecretStatus();
    await reloadCollections();
    nav.refresh();
    close();
  }
  return (
    <DialogShell title={t('lib.unlockTitle')} subtitle={t('lib.unlockSub')} icon="lock" width={400} onClose={close}
      actions={
        <>
          <Button variant="ghost" onClick={close}>{t('lib.cancel')}</Button>
          <Button variant="primary" disabled={!password} onClick={() => void submit()}>{t('lib.unlock')}</Button>
        </>
      }>
      <form onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        <input className={`lx-input lx-unlock-input${wrong ? ' wrong' : ''}`} type="password" autoFocus value={password}
          placeholder={t('lib.password')} aria-label={t('lib.password')} aria-invalid={wrong}
          onChange={(e) => { setPassword(e.target.value); setWrong(false); }} />
        {wrong ? <p className="lx-unlock-wrong" role="alert">{t('lib.wrongPassword')}</p> : null}
      </form>
    </DialogShell>
  );
}

export function openUnlockDialog() {
  openDialog((close) => <Unlock close={close} />);
}
