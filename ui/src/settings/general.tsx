// The general sections of the settings page: appearance with accessibility, the window, and
// the about section with diagnostics.
import { useEffect, useState, type ReactNode } from 'react';
import { appApi } from '../frame/api';
import { appVersion, appWindow } from '../api/shell';
import { Button, FieldRow, Switch } from '../controls/controls';
import { copyDiagnostics } from '../controls/errors';
import { BrandMark } from '../controls/icons';
import { showToast } from '../controls/toasts';
import { AccentSwatches, ThemeCards } from '../controls/welcome';
import { LANGUAGES, formatters, languageName, resolveLanguage, t, useT } from '../i18n';
import { updateUiSettings, useUiSettings } from '../stores/settings';
import { comboFromEvent, setShortcut } from '../frame/shortcuts';
import { Combo, useKeyCapture } from './ShortcutEditor';

export const SETTINGS_ACCENTS = ['#3b6cf6', '#6d5ce8', '#c2410c', '#0f8a6a', '#d0336c', '#0e7490', '#8a6d3b', '#4b5563'];

export function Card({ children }: { children: ReactNode }) {
  return <div className="settings-card">{children}</div>;
}

/** The interface size: the dragged value stays local and is written once, on release. */
export function ScaleSlider({ value, onCommit }: { value: number; onCommit: (v: number) => void }) {
  const [draft, setDraft] = useState<number | null>(null);
  const shown = draft ?? value;
  const commit = () => {
    if (draft === null) return;
    setDraft(null);
    const v = Math.round(draft * 100) / 100;
    if (v !== value) onCommit(v);
  };
  const share = ((shown - 0.9) / (1.5 - 0.9)) * 100;
  return (
    <div className="slider">
      <input type="range" min={0.9} max={1.5} step={0.05} value={shown} aria-label={t('a11y.scale')}
        style={{ '--fill': `${share}%` } as React.CSSProperties}
        onChange={(e) => setDraft(Number(e.target.value))}
        onPointerUp={commit} onKeyUp={commit} onBlur={commit} />
      <output>{formatters.percent(shown)}</output>
    </div>
  );
}

export function AppearanceSection() {
  const tr = useT();
  const s = useUiSettings();
  const system = resolveLanguage('system');
  const accent = s.accent.toLowerCase();
  return (
    <Card>
      <FieldRow label={tr('settings.language')} hint={tr('settings.languageHint')}>
        <select className="set-select" value={s.locale} aria-label={tr('settings.language')}
          onChange={(e) => updateUiSettings({ locale: e.target.value })}>
          <option value="system">{tr('settings.languageSystem', { name: languageName(system) })}</option>
          {LANGUAGES.map((l) => <option key={l.code} value={l.code} lang={l.code}>{l.name}</option>)}
        </select>
      </FieldRow>
      <div className="field-block">
        <div className="field-label">{tr('settings.theme')}</div>
        <ThemeCards value={s.theme} onChange={(theme) => updateUiSettings({ theme })} />
      </div>
      <FieldRow label={tr('settings.accent')}>
        <div className="accent-row">
          <AccentSwatches value={accent} colors={SETTINGS_ACCENTS} onChange={(c) => updateUiSettings({ accent: c })} />
          <label className={`accent-custom${SETTINGS_ACCENTS.includes(accent) ? '' : ' on'}`} title={tr('settings.customColor')}>
            <input type="color" value={/^#[0-9a-f]{6}$/.test(accent) ? accent : '#3b6cf6'} aria-label={tr('settings.customColor')}
              onChange={(e) => updateUiSettings({ accent: e.target.value })} />
          </label>
        </div>
      </FieldRow>
      <FieldRow label={tr('settings.autoNight')} hint={tr('settings.autoNightHint')}>
        <Switch checked={s.autoNightTheme} label={tr('settings.autoNight')} onChange={(v) => updateUiSettings({ autoNightTheme: v })} />
      </FieldRow>
      <h3 className="settings-subhead">{tr('a11y.title')}</h3>
      <FieldRow label={tr('a11y.scale')} hint={tr('a11y.scaleHint')}>
        <div className="scale-field">
          <ScaleSlider value={s.ui.scale} onCommit={(v) => updateUiSettings({ ui: { scale: v } })} />
          {s.ui.scale !== 1 ? (
            <button type="button" className="link-btn" onClick={() => updateUiSettings({ ui: { scale: 1 } })}>{tr('a11y.reset')}</button>
          ) : null}
        </div>
      </FieldRow>
      <FieldRow label={tr('a11y.highContrast')} hint={tr('a11y.highContrastHint')}>
        <Switch checked={s.ui.highContrast} label={tr('a11y.highContrast')}
          onChange={(v) => updateUiSettings({ ui: { highContrast: v } })} />
      </FieldRow>
      <FieldRow label={tr('a11y.reduceMotion')} hint={tr('a11y.reduceMotionHint')}>
        <Switch checked={s.ui.reduceMotion} label={tr('a11y.reduceMotion')}
          onChange={(v) => updateUiSettings({ ui: { reduceMotion: v } })} />
      </FieldRow>
    </Card>
  );
}

export function WindowSection() {
  const tr = useT();
  const s = useUiSettings();
  const [capturing, setCapturing] = useState(false);
  const stop = () => setCapturing(false);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') return stop();
    const combo = comboFromEvent(e);
    if (combo === null) return;
    setShortcut('app.boss', [combo]);
    stop();
  };
  useKeyCapture(capturing, onKey, stop);
  return (
    <Card>
      <FieldRow label={tr('settings.alwaysOnTop')} hint={tr('settings.alwaysOnTopHint')}>
        <Switch checked={s.alwaysOnTop} label={tr('settings.alwaysOnTop')} onChange={(v) => {
          updateUiSettings({ alwaysOnTop: v });
          appWindow.setAlwaysOnTop(v).catch(() => {});
        }} />
      </FieldRow>
      <FieldRow label={tr('settings.bossKey')} hint={tr('settings.bossKeyHint')}>
        <div className="boss-field">
          <button type="button" className={`capture-btn${capturing ? ' on' : ''}`} data-capturing={capturing ? '' : undefined}
            aria-pressed={capturing} onClick={() => setCapturing(!capturing)}>
            {capturing ? tr('settings.pressKeys') : s.bossKey ? <Combo combo={s.bossKey} /> : tr('settings.none')}
          </button>
          {s.bossKey && !capturing ? (
            <button type="button" className="link-btn" onClick={() => setShortcut('app.boss', [])}>{tr('settings.clear')}</button>
          ) : null}
        </div>
      </FieldRow>
    </Card>
  );
}

const OPEN_SOURCE = [
  'React', 'TypeScript', 'Vite', 'PDF.js', 'DOMPurify', 'Pretendard', 'Inter', 'SQLite', 'nlohmann/json', 'fmt',
  'libzip', 'libarchive', 'libvips', 'libwebp', 'Gumbo', 'cmark-gfm', 'libmobi', 'PCRE2', 'ICU', 'uchardet',
  'libcurl', 'cpp-httplib', 'Asio', 'Brotli', 'libqrencode', 'LAME', 'Argon2', 'GTK', 'WebKitGTK',
];

export function AboutSection() {
  const tr = useT();
  const [version, setVersion] = useState<string | null>(null);
  const [copying, setCopying] = useState(false);
  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && setVersion(typeof v === 'string' && v ? v : '0.1.0'),
      () => live && setVersion('0.1.0'),
    );
    return () => {
      live = false;
    };
  }, []);
  const copy = async () => {
    setCopying(true);
    try {
      await copyDiagnostics();
      showToast(t('diag.copied'), 'success');
    } catch {
      showToast(t('diag.copyFailed'), 'error');
    } finally {
      setCopying(false);
    }
  };
  const openLogs = () => {
    appApi.openLogFolder().catch(() => showToast(t('diag.openFailed'), 'error'));
  };
  return (
    <Card>
      <div className="about-head">
        <BrandMark size={44} />
        <div>
          <div className="about-name">{tr('app.name')}</div>
          <div className="about-version">{version === null ? '\u00a0' : tr('settings.version', { v: version })}</div>
        </div>
      </div>
      <p className="about-body">{tr('settings.aboutBody')}</p>
      <FieldRow label={tr('settings.developer')}>
        <span className="about-credit">{tr('settings.developerName')}</span>
      </FieldRow>
      <FieldRow label={tr('diag.title')} hint={tr('diag.hint')}>
        <div className="settings-buttons">
          <Button icon="copy" disabled={copying} onClick={() => void copy()}>{tr('diag.copy')}</Button>
          <Button icon="folder" variant="ghost" onClick={openLogs}>{tr('diag.openLogs')}</Button>
        </div>
      </FieldRow>
      <div className="field-block">
        <div className="field-label">{tr('settings.oss')}</div>
        <div className="oss-tags">{OPEN_SOURCE.map((n) => <span key={n} className="oss-tag">{n}</span>)}</div>
        <div className="field-hint">{tr('settings.ossNote')}</div>
      </div>
    </Card>
  );
}
