// Setting the private shelf's first password, or changing it.
import { useState } from 'react';
import { libraryApi } from '../api';
import { Button } from '../../controls/controls';
import { DialogShell, openDialog } from '../../controls/dialogs';
import { showToast } from '../../controls/toasts';
import { t, useT } from '../../i18n';
import { reloadSecretStatus, secretStatus } from '../collections/store';
import { newPasswordProblem, passwordErrorKey } from './logic';
import './privacy.css';

function PasswordForm({ close, hasPassword }: { close: () => void; hasPassword: boolean }) {
  const tr = useT();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  const canSave = next !== '' && again !== '' && !busy;

  async function save() {
    if (!canSave) return;
    const problem = newPasswordProblem(next, again);
    if (problem) {
      setMessage(t(problem));
      return;
    }
    setBusy(true);
    try {
      await libraryApi.secretSetPassword(hasPassword ? current : null, next);
    } catch (e) {
      const shown = passwordErrorKey(String(e));
      setMessage('key' in shown ? t(shown.key) : shown.text);
      setBusy(false);
      return;
    }
    await reloadSecretStatus();
    showToast(t(hasPassword ? 'lib.pwChanged' : 'lib.pwSet'), 'success');
    close();
  }

  const field = (label: string, value: string, set: (v: string) => void, focus: boolean, auto: string) => (
    <label className="pv-field">
      <span className="pv-label">{label}</span>
      <input className="lx-input pv-input" type="password" value={value} autoFocus={focus} autoComplete={auto}
        onChange={(e) => { set(e.target.value); setMessage(''); }} />
    </label>
  );

  return (
    <DialogShell title={tr(hasPassword ? 'lib.changePassword' : 'lib.setPassword')} subtitle={tr('lib.pwSub')} icon="lock"
      width={420} onClose={close}
      actions={
        <>
          <Button variant="ghost" onClick={close}>{tr('lib.cancel')}</Button>
          <Button variant="primary" disabled={!canSave} onClick={() => void save()}>{tr('lib.save')}</Button>
        </>
      }>
      <form className="pv-form" onSubmit={(e) => { e.preventDefault(); void save(); }}
        onKeyDown={(e) => {
          if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
          e.preventDefault();
          void save();
        }}>
        {hasPassword ? field(tr('lib.currentPassword'), current, setCurrent, true, 'current-password') : null}
        {field(tr('lib.newPassword'), next, setNext, !hasPassword, 'new-password')}
        {field(tr('lib.newPasswordAgain'), again, setAgain, false, 'new-password')}
        {message ? <p className="pv-error" role="alert">{message}</p> : null}
        <p className="pv-warn">{tr('lib.pwWarn')}</p>
      </form>
    </DialogShell>
  );
}

export async function openPasswordDialog() {
  await reloadSecretStatus();
  const hasPassword = secretStatus().hasPassword;
  openDialog((close) => <PasswordForm close={close} hasPassword={hasPassword} />);
}
