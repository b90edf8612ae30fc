// The settings section "Privacy": incognito, the secret library's password and lock, the
// desktop sign-in unlock and the idle lock.
import { useEffect, useState } from 'react';
import { libraryApi } from '../api';
import { Button, FieldRow, Slider, Switch } from '../../controls/controls';
import { showToast } from '../../controls/toasts';
import { t, useT } from '../../i18n';
import { updateUiSettings, useUiSettings } from '../../stores/settings';
import { errorText } from '../flows';
import { reloadSecretStatus, useSecretStatus } from '../collections/store';
import { idleMinutes, IDLE_MAX_MINUTES, IDLE_MIN_MINUTES } from './logic';
import { openPasswordDialog } from './PasswordDialog';
import { refreshAfterLockChange, setIncognito, useIncognito } from './store';
import { openUnlockDialog } from './UnlockDialog';
import './privacy.css';

interface HelloStatus {
  available: boolean;
  enabled: boolean;
}

async function readHello(): Promise<HelloStatus> {
  try {
    const s = (await libraryApi.helloStatus()) as Partial<HelloStatus> | null;
    return { available: !!s?.available, enabled: !!s?.enabled };
  } catch {
    return { available: false, enabled: false };
  }
}

export async function lockNow() {
  try {
    await libraryApi.secretLock();
  } catch (e) {
    showToast(errorText(e), 'error');
    return;
  }
  await refreshAfterLockChange();
}

function HelloRow({ unlocked }: { unlocked: boolean }) {
  const tr = useT();
  const [hello, setHello] = useState<HelloStatus | null>(null);
  useEffect(() => {
    let live = true;
    void readHello().then((s) => live && setHello(s));
    return () => {
      live = false;
    };
  }, []);
  if (!hello) return null;

  async function change(value: boolean) {
    if (value && !hello!.available) {
      showToast(t('lib.hello.notSetUp'), 'info');
      return;
    }
    try {
      await libraryApi.helloSetEnabled(value);
      setHello(await readHello());
    } catch {
      // Turning it on while locked: unlock first, then try once more.
      openUnlockDialog(() => {
        void (async () => {
          try {
            await libraryApi.helloSetEnabled(value);
          } catch (e) {
            showToast(errorText(e), 'error');
          }
          setHello(await readHello());
        })();
      });
    }
  }

  const hint = !hello.available
    ? tr('lib.hello.notSetUp')
    : !unlocked && !hello.enabled
      ? tr('lib.hello.needUnlock')
      : tr('lib.hello.hint');
  return (
    <FieldRow label={tr('lib.hello.setting')} hint={hint}>
      <Switch checked={hello.enabled && hello.available} label={tr('lib.hello.setting')} onChange={(v) => void change(v)} />
    </FieldRow>
  );
}

export function PrivacySettings() {
  const tr = useT();
  const secret = useSecretStatus();
  const on = useIncognito();
  const settings = useUiSettings();
  const minutes = idleMinutes(settings.library.secretIdleMinutes);
  useEffect(() => {
    void reloadSecretStatus();
  }, []);

  return (
    <div className="pv-settings">
      <FieldRow label={tr('lib.set.incognito')} hint={tr('lib.set.incognitoHint')}>
        <Switch checked={on} label={tr('lib.set.incognito')} onChange={(v) => void setIncognito(v)} />
      </FieldRow>
      <FieldRow label={tr('lib.set.secret')}
        hint={secret.hasPassword ? tr('lib.set.secretOn', { count: secret.secretBooks }) : tr('lib.set.secretOff')}>
        <div className="pv-buttons">
          <Button icon="lock" onClick={() => void openPasswordDialog()}>
            {tr(secret.hasPassword ? 'lib.changePassword' : 'lib.setPassword')}
          </Button>
          {secret.hasPassword ? (
            secret.unlocked ? (
              <Button icon="eye-off" onClick={() => void lockNow()}>{tr('lib.lockNow')}</Button>
            ) : (
              <Button icon="lock" onClick={() => openUnlockDialog()}>{tr('lib.unlockSecret')}</Button>
            )
          ) : null}
        </div>
      </FieldRow>
      {secret.hasPassword ? <HelloRow unlocked={secret.unlocked} /> : null}
      {secret.hasPassword ? (
        <FieldRow label={tr('lib.set.idleLock')} hint={tr('lib.set.idleLockHint')}>
          <Slider value={minutes} min={IDLE_MIN_MINUTES} max={IDLE_MAX_MINUTES} step={1} label={tr('lib.set.idleLock')}
            format={(m) => tr('lib.set.minutes', { m })}
            onChange={(m) => updateUiSettings({ library: { secretIdleMinutes: m } })} />
        </FieldRow>
      ) : null}
    </div>
  );
}
