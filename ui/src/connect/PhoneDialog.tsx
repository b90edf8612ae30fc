// The "Connect phone" dialog: starts the phone remote and shows its address as a QR code and as
// text, with what the phone can do and help for when it does not connect.
import { useEffect, useRef, useState } from 'react';
import { Button, IconButton } from '../controls/controls';
import { Icon } from '../controls/icons';
import { showToast } from '../controls/toasts';
import { useFocusTrap } from '../controls/useFocusTrap';
import { useT } from '../i18n';
import { closePhoneDialog } from './phone';
import { copyRemoteUrl, lanPrefix, redactToken, startRemote, stopRemote } from './remote';
import { connectStore } from './store';

const FEATURES: [icon: string, key: string][] = [
  ['next', 'connect.phone.f.remote'],
  ['headphones', 'connect.phone.f.tts'],
  ['download', 'connect.phone.f.download'],
  ['upload', 'connect.phone.f.upload'],
];

/** The QR code as an image: the markup is drawn, never run, whatever it holds. */
const svgImage = (svg: string) => `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;

const failureText = (e: unknown) => redactToken(e instanceof Error ? e.message : String(e));

export function PhoneDialog({ onClose = closePhoneDialog }: { onClose?: () => void }) {
  const tr = useT();
  const { remote } = connectStore.use();
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const starting = useRef(false);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useFocusTrap(box);

  const start = () => {
    if (starting.current || connectStore.get().remote) return;
    starting.current = true;
    setError(null);
    startRemote().then(
      () => {},
      (e) => setError(failureText(e)),
    ).finally(() => {
      starting.current = false;
    });
  };

  useEffect(() => {
    start();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopImmediatePropagation();
      closeRef.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  const copy = async (url: string) => {
    if (await copyRemoteUrl(url)) showToast(tr('connect.phone.copied'), 'success');
  };

  const disconnect = async () => {
    await stopRemote();
    onClose();
  };

  return (
    <div className="dialog-backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={box} className="dialog-box connect-phone" role="dialog" aria-modal="true"
        aria-labelledby="connect-phone-title" tabIndex={-1}>
        <div className="dialog-header">
          <Icon name="phone" size={18} />
          <div className="dialog-titles">
            <div className="dialog-title" id="connect-phone-title">{tr('connect.phone.title')}</div>
          </div>
          <IconButton icon="x" size={16} label={tr('connect.close')} onClick={onClose} />
        </div>
        <div className="dialog-body">
          <p>{tr('connect.phone.desc')}</p>
          <div className="connect-phone-main">
            <div className="connect-qr-area">
              {remote ? (
                <div className="connect-qr" role="img" aria-label={tr('connect.phone.qrAlt')}>
                  <img src={svgImage(remote.qrSvg)} alt="" draggable={false} />
                </div>
              ) : error !== null ? (
                <div className="connect-qr-error" role="alert">
                  <Icon name="info" size={22} />
                  <span>{tr('connect.phone.error')}</span>
                </div>
              ) : (
                <div className="connect-qr-wait" aria-busy="true"><span className="spinner" /></div>
              )}
            </div>
            <ul className="connect-phone-features">
              {FEATURES.map(([icon, key]) => (
                <li key={key}><Icon name={icon} size={16} /><span>{tr(key)}</span></li>
              ))}
            </ul>
          </div>
          {remote ? (
            <button type="button" className="connect-url" title={tr('connect.phone.copy')}
              aria-label={`${tr('connect.phone.copy')}: ${remote.url}`} onClick={() => void copy(remote.url)}>
              <span className="connect-url-text">{remote.url}</span>
              <Icon name="copy" size={16} />
            </button>
          ) : null}
          <p className="connect-phone-note">{tr('connect.phone.note')}</p>
          {remote ? (
            <details className="connect-phone-help">
              <summary>{tr('connect.phone.help')}</summary>
              <ul>
                <li>{tr('connect.phone.help.sameNet', { prefix: lanPrefix(remote.url) })}</li>
                <li>{tr('connect.phone.help.noData')}</li>
                <li>{tr('connect.phone.help.guest')}</li>
                <li>{tr('connect.phone.help.firewall')}</li>
              </ul>
            </details>
          ) : null}
        </div>
        <div className="dialog-footer">
          {remote ? <Button variant="ghost" onClick={() => void disconnect()}>{tr('connect.phone.stop')}</Button> : null}
          {!remote && error !== null ? <Button onClick={start}>{tr('connect.retry')}</Button> : null}
          <span className="spacer" />
          <Button variant="primary" onClick={onClose}>{tr('connect.done')}</Button>
        </div>
      </div>
    </div>
  );
}
