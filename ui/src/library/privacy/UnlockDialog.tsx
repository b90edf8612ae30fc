// The unlock dialog: the password, or the desktop's own sign-in check when it is switched on.
import { useEffect, useRef, useState } from 'react';
import { libraryApi } from '../api';
import { Button } from '../../controls/controls';
import { DialogShell, openDialog } from '../../controls/dialogs';
import { t, useT } from '../../i18n';
import { helloOutcome } from './logic';
import { refreshAfterLockChange } from './store';
import './privacy.css';

function Unlock({ close, onUnlocked }: { close: () => void; onUnlocked?: () => void }) {
  const tr = useT();
  const [password, setPassword] = useState('');
  const [wrong, setWrong] = useState(false);
  const [hello, setHello] = useState(false);
  const [helloBusy, setHelloBusy] = useState(false);
  const [message, setMessage] = useState('');
  const open = useRef(true);
  const done = useRef(false);

  async function succeed() {
    if (done.current) return;
    done.current = true;
    await refreshAfterLockChange();
    close();
    onUnlocked?.();
  }

  async function promptHello() {
    setHelloBusy(true);
    setMessage('');
    let outcome: ReturnType<typeof helloOutcome> = 'failed';
    try {
      outcome = helloOutcome(await libraryApi.helloUnlock(t('lib.hello.prompt')));
    } catch {
      outcome = 'failed';
    }
    if (!open.current) return;
    setHelloBusy(false);
    if (outcome === 'verified') await succeed();
    else if (outcome === 'unavailable') {
      setHello(false);
      setMessage(t('lib.hello.unavailable'));
    } else if (outcome === 'failed') setMessage(t('lib.hello.failed'));
  }

  useEffect(() => {
    void (async () => {
      let usable = false;
      try {
        const s = (await libraryApi.helloStatus()) as { available?: boolean; enabled?: boolean } | null;
        usable = !!s?.available && !!s?.enabled;
      } catch {
        usable = false;
      }
      if (!open.current || !usable) return;
      setHello(true);
      void promptHello();
    })();
    return () => {
      open.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  async function submit() {
    if (!password) return;
    let ok = false;
    try {
      ok = !!(await libraryApi.secretUnlock(password));
    } catch {
      ok = false;
    }
    if (!open.current) return;
    if (ok) {
      await succeed();
      return;
    }
    setWrong(true);
    setPassword('');
  }

  return (
    <DialogShell title={tr('lib.unlockTitle')} subtitle={tr('lib.unlockSub')} icon="lock" width={400} onClose={close}
      actions={
        <>
          {hello ? (
            <Button className="pv-hello" icon="lock" disabled={helloBusy} onClick={() => void promptHello()}>
              {tr(helloBusy ? 'lib.hello.waiting' : 'lib.hello.button')}
            </Button>
          ) : null}
          <Button variant="ghost" onClick={close}>{tr('lib.cancel')}</Button>
          <Button variant="primary" disabled={!password} onClick={() => void submit()}>{tr('lib.unlock')}</Button>
        </>
      }>
      <form className="pv-form" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        <input className={`lx-input pv-input${wrong ? ' wrong' : ''}`} type="password" autoFocus value={password}
          placeholder={tr('lib.password')} aria-label={tr('lib.password')} aria-invalid={wrong}
          onChange={(e) => { setPassword(e.target.value); setWrong(false); }} />
        {wrong ? <p className="pv-error" role="alert">{tr('lib.wrongPassword')}</p> : null}
        {message ? <p className="pv-message" role="status">{message}</p> : null}
      </form>
    </DialogShell>
  );
}

/** Opens the unlock dialog; onUnlocked runs after a successful unlock. */
export function openUnlockDialog(onUnlocked?: () => void) {
  openDialog((close) => <Unlock close={close} onUnlocked={onUnlocked} />);
}
