// A field that takes one key combination by having it pressed. Only combinations with Ctrl, Alt
// or Meta are taken, since a plain key would be stolen from every other program.
import { useState, type KeyboardEvent } from 'react';
import { comboFromEvent } from '../frame/shortcuts';
import { useT } from '../i18n';

/** The combination a press gives, when the field takes it; null while it keeps waiting. */
export function acceptedCombo(e: Pick<globalThis.KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>) {
  const combo = comboFromEvent(e);
  if (!combo) return null;
  return ['Ctrl+', 'Alt+', 'Meta+'].some((m) => combo.includes(m)) ? combo : null;
}

export function ShortcutInput({ value, onChange, label }: { value: string; onChange: (combo: string) => void; label: string }) {
  const tr = useT();
  const [waiting, setWaiting] = useState(false);

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    e.stopPropagation();
    if (e.key === 'Escape') {
      e.currentTarget.blur();
      return;
    }
    const combo = acceptedCombo(e.nativeEvent);
    if (!combo) return;
    onChange(combo);
    e.currentTarget.blur();
  };

  return (
    <input
      type="text"
      readOnly
      className={`set-input aa-shortcut${waiting ? ' waiting' : ''}`}
      aria-label={label}
      value={waiting ? tr('audio.pressKeys') : value}
      onFocus={() => setWaiting(true)}
      onBlur={() => setWaiting(false)}
      onKeyDown={onKeyDown}
    />
  );
}
