// What the privacy screen keeps running while the library is mounted: the idle lock, the
// incognito notice and the password dialog that marking a book secret may need.
import { useEffect } from 'react';
import { libraryApi } from '../api';
import { Icon } from '../../controls/icons';
import { useT } from '../../i18n';
import { useAppState } from '../../stores/appState';
import { uiSettings } from '../../stores/settings';
import { setBookDialogs } from '../actions';
import { reloadSecretStatus, secretStatus } from '../collections/store';
import { IDLE_CHECK_MS, idleExpired } from './logic';
import { openPasswordDialog } from './PasswordDialog';
import { loadIncognito, refreshAfterLockChange, setIncognito, useIncognito } from './store';
import './privacy.css';

function useIdleLock() {
  useEffect(() => {
    let last = Date.now();
    const touch = () => {
      last = Date.now();
    };
    const kinds = ['mousemove', 'keydown', 'wheel', 'pointerdown'] as const;
    for (const k of kinds) window.addEventListener(k, touch, { passive: true });
    const timer = window.setInterval(() => {
      if (!idleExpired(secretStatus().unlocked, Date.now(), last, uiSettings().library.secretIdleMinutes)) return;
      void libraryApi.secretLock().then(() => refreshAfterLockChange(), () => {});
    }, IDLE_CHECK_MS);
    return () => {
      for (const k of kinds) window.removeEventListener(k, touch);
      window.clearInterval(timer);
    };
  }, []);
}

function IncognitoBadge() {
  const tr = useT();
  const on = useIncognito();
  const { page, bookId } = useAppState();
  if (!on || bookId !== null || (page !== 'library' && page !== 'home')) return null;
  return (
    <button type="button" className="pv-incognito" title={tr('lib.incognitoOff')} onClick={() => void setIncognito(false)}>
      <Icon name="eye-off" size={14} />
      <span>{tr('lib.incognitoOn')}</span>
    </button>
  );
}

export function PrivacyMount() {
  const { libraryVersion } = useAppState();
  useEffect(() => {
    setBookDialogs({ password: () => void openPasswordDialog() });
    void loadIncognito();
  }, []);
  useEffect(() => {
    void reloadSecretStatus();
  }, [libraryVersion]);
  useIdleLock();
  return <IncognitoBadge />;
}
