// The strip across the top of the mini window: it drags the window, sets its opacity and leads
// back to the full window. It stays invisible until the pointer or the focus is on it.
import type { CSSProperties } from 'react';
import { IconButton } from '../controls/controls';
import { formatters, useT } from '../i18n';
import { useUiSettings } from '../stores/settings';
import { applyMiniOpacity, clampOpacity, exitMiniMode } from './mini';
import { MINI_OPACITY_MAX, MINI_OPACITY_MIN, saveConnectSettings } from './settings';
import './window.css';

export const MINI_OPACITY_STEP = 0.05;

export function MiniBar() {
  const t = useT();
  const { connect } = useUiSettings();
  const value = clampOpacity(connect.miniOpacity);
  const share = ((value - MINI_OPACITY_MIN) / (MINI_OPACITY_MAX - MINI_OPACITY_MIN)) * 100;
  const change = (v: number) => {
    const next = clampOpacity(v);
    saveConnectSettings({ miniOpacity: next });
    void applyMiniOpacity(next);
  };
  return (
    <div className="mini-bar" data-drag-region>
      <span className="mini-grip" data-drag-region aria-hidden="true" />
      <input type="range" className="mini-opacity" min={MINI_OPACITY_MIN} max={MINI_OPACITY_MAX} step={MINI_OPACITY_STEP}
        value={value} aria-label={t('connect.mini.opacity')} title={t('connect.mini.opacity')}
        aria-valuetext={formatters.percent(value)} style={{ '--fill': `${share}%` } as CSSProperties}
        onChange={(e) => change(Number(e.target.value))} />
      <span className="mini-spacer" data-drag-region />
      <IconButton icon="maximize" size={14} label={t('connect.mini.exit')} onClick={() => void exitMiniMode()} />
    </div>
  );
}

export default MiniBar;
