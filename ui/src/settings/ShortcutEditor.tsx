// The keyboard-shortcut editor: one table per scope with each action's keys, key capture with
// the reserved-key and conflict checks, and resetting one action or all of them.
import { useEffect, useState } from 'react';
import { Button, KeyCap } from '../controls/controls';
import { Icon } from '../controls/icons';
import { t, useT } from '../i18n';
import { useUiSettings } from '../stores/settings';
import {
  BUILTIN_KEYS, SHORTCUT_ACTIONS, SHORTCUT_SCOPES, bindingsFor, captureKey, comboParts, isCustomShortcut,
  resetAllShortcuts, setShortcut,
} from '../frame/shortcuts';

export function Combo({ combo }: { combo: string }) {
  return (
    <span className="combo">
      {comboParts(combo).map((p, i) => <KeyCap key={i}>{p}</KeyCap>)}
    </span>
  );
}

const keyText = (combo: string) => comboParts(combo).join(' + ');

/**
 * While `active`, takes every key press before anything else on the page sees it and hands it
 * to `onKey`; a press elsewhere ends the capture.
 */
export function useKeyCapture(active: boolean, onKey: (e: KeyboardEvent) => void, onStop: () => void) {
  useEffect(() => {
    if (!active) return;
    const key = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      onKey(e);
    };
    const press = (e: PointerEvent) => {
      if (!(e.target as Element | null)?.closest?.('[data-capturing]')) onStop();
    };
    window.addEventListener('keydown', key, true);
    window.addEventListener('pointerdown', press, true);
    return () => {
      window.removeEventListener('keydown', key, true);
      window.removeEventListener('pointerdown', press, true);
    };
  }, [active, onKey, onStop]);
}

export function ShortcutEditor() {
  const tr = useT();
  const settings = useUiSettings();
  const [capturing, setCapturing] = useState<string | null>(null);
  const [message, setMessage] = useState<{ id: string; text: string } | null>(null);

  const stop = () => {
    setCapturing(null);
    setMessage(null);
  };
  const onKey = (e: KeyboardEvent) => {
    if (capturing === null) return;
    const out = captureKey(capturing, e);
    if (out.kind === 'ignore') return;
    if (out.kind === 'reserved') setMessage({ id: capturing, text: t('shortcut.reserved', { key: keyText(out.combo) }) });
    else if (out.kind === 'conflict') {
      setMessage({ id: capturing, text: t('shortcut.conflict', { key: keyText(out.combo), action: t(out.with.label) }) });
    } else stop();
  };
  useKeyCapture(capturing !== null, onKey, stop);

  const anyCustom = Object.keys(settings.shortcuts ?? {}).length > 0;
  return (
    <div className="shortcut-editor">
      <p className="settings-help">{tr('shortcut.help')}</p>
      {SHORTCUT_SCOPES.map((scope) => (
        <div key={scope} className="shortcut-scope">
          <h3 className="shortcut-scope-title">{tr(`shortcut.scope.${scope}`)}</h3>
          <div className="shortcut-table" role="table" aria-label={tr(`shortcut.scope.${scope}`)}>
            {SHORTCUT_ACTIONS.filter((a) => a.scope === scope).map((a) => {
              const keys = bindingsFor(a.id);
              const active = capturing === a.id;
              return (
                <div key={a.id} className="shortcut-row" role="row" data-action={a.id}>
                  <div className="shortcut-label" role="cell">
                    {tr(a.label)}
                    {message?.id === a.id ? <div className="shortcut-message" role="alert">{message.text}</div> : null}
                  </div>
                  <div className="shortcut-keys" role="cell">
                    {keys.map((combo) => (
                      <span key={combo} className="shortcut-chip">
                        <Combo combo={combo} />
                        <button type="button" className="chip-remove" aria-label={t('shortcut.remove', { key: keyText(combo) })}
                          title={t('shortcut.remove', { key: keyText(combo) })}
                          onClick={() => setShortcut(a.id, keys.filter((k) => k !== combo))}>
                          <Icon name="x" size={12} />
                        </button>
                      </span>
                    ))}
                    <button type="button" className={`capture-btn${active ? ' on' : ''}`} data-capturing={active ? '' : undefined}
                      aria-pressed={active}
                      onClick={() => {
                        setMessage(null);
                        setCapturing(active ? null : a.id);
                      }}>
                      {active ? tr('settings.pressKeys') : keys.length > 0 ? '+' : tr('shortcut.add')}
                    </button>
                  </div>
                  <div className="shortcut-reset" role="cell">
                    {isCustomShortcut(a.id) ? (
                      <button type="button" className="link-btn" onClick={() => setShortcut(a.id, null)}>{tr('shortcut.resetOne')}</button>
                    ) : null}
                  </div>
                </div>
              );
            })}
          </div>
        </div>
      ))}
      <div className="shortcut-scope">
        <h3 className="shortcut-scope-title">{tr('shortcut.scope.builtin')}</h3>
        <div className="shortcut-table" role="table" aria-label={tr('shortcut.scope.builtin')}>
          {BUILTIN_KEYS.map((b) => (
            <div key={b.label} className="shortcut-row fixed" role="row">
              <div className="shortcut-label" role="cell">{tr(b.label)}</div>
              <div className="shortcut-keys" role="cell">
                {b.keys.map((k) => <span key={k} className="shortcut-chip"><Combo combo={k} /></span>)}
              </div>
              <div className="shortcut-reset" role="cell" />
            </div>
          ))}
        </div>
      </div>
      <div className="settings-actions">
        <Button icon="refresh" disabled={!anyCustom} onClick={resetAllShortcuts}>{tr('shortcut.resetAll')}</Button>
      </div>
    </div>
  );
}
