// The first-run welcome: language, a first library folder, and the look.
import { useEffect, useRef, useState } from 'react';
import { libraryApi } from '../library/api';
import { openDialog as pickPath } from '../api/shell';
import { LANGUAGES, resolveLanguage, t } from '../i18n';
import { nav } from '../stores/appState';
import { updateUiSettings, useUiSettings } from '../stores/settings';
import { Button } from './controls';
import { useFocusTrap } from './useFocusTrap';
import { BrandMark, Icon } from './icons';
import { showToast } from './toasts';

let firstRun = false;
// Kept outside the components: choosing a language re-creates the whole tree, and the welcome
// must come back where it was.
const progress = { shown: false, step: 0, added: null as number | null, done: [false, false, false] };
/** Remembered by the start sequence: the stored settings were empty. */
export function setFirstRun(value: boolean) {
  firstRun = value;
}
export const isFirstRun = () => firstRun;

export const THEMES = ['system', 'light', 'sepia', 'dark', 'black'] as const;
export const ACCENTS = ['#3b6cf6', '#6d5ce8', '#c2410c', '#0f8a6a', '#d0336c', '#0e7490'];

export function ThemeCards({ value, onChange }: { value: string; onChange: (theme: string) => void }) {
  return (
    <div className="theme-cards" role="radiogroup" aria-label={t('settings.theme')}>
      {THEMES.map((name) => (
        <button key={name} type="button" role="radio" aria-checked={value === name}
          className={`theme-card${value === name ? ' on' : ''}`} onClick={() => onChange(name)}>
          <span className={`theme-swatch swatch-${name}`} aria-hidden="true">
            <span className="swatch-bar" />
            <span className="swatch-line" />
            <span className="swatch-line short" />
          </span>
          <span className="theme-name">{t(`theme.${name}`)}</span>
        </button>
      ))}
    </div>
  );
}

export function AccentSwatches({ value, onChange, colors = ACCENTS }: {
  value: string; onChange: (accent: string) => void; colors?: readonly string[];
}) {
  return (
    <div className="accent-swatches" role="radiogroup" aria-label={t('settings.accent')}>
      {colors.map((c) => (
        <button key={c} type="button" role="radio" aria-checked={value.toLowerCase() === c} aria-label={c}
          className={`accent-swatch${value.toLowerCase() === c ? ' on' : ''}`} style={{ background: c }}
          onClick={() => onChange(c)}>
          {value.toLowerCase() === c ? <Icon name="check" size={14} /> : null}
        </button>
      ))}
    </div>
  );
}

/** Shows the welcome on a first run with no library folder; otherwise marks it done quietly. */
export function WelcomeGate() {
  const settings = useUiSettings();
  const [show, setShowState] = useState(progress.shown);
  const setShow = (v: boolean) => {
    progress.shown = v;
    setShowState(v);
  };
  const onboarded = settings.ui.onboarded;

  useEffect(() => {
    if (!firstRun || onboarded || progress.shown) return;
    let live = true;
    libraryApi.listFolders().then(
      (folders) => {
        if (!live) return;
        if (Array.isArray(folders) && folders.length > 0) updateUiSettings({ ui: { onboarded: true } });
        else setShow(true);
      },
      () => live && setShow(true),
    );
    return () => {
      live = false;
    };
  }, [onboarded]);

  if (!show || onboarded) return null;
  return <WelcomeDialog onFinish={() => {
    setShow(false);
    updateUiSettings({ ui: { onboarded: true } });
  }} />;
}

function WelcomeDialog({ onFinish }: { onFinish: () => void }) {
  const settings = useUiSettings();
  const [step, setStepState] = useState(progress.step);
  const [busy, setBusy] = useState(false);
  const [added, setAddedState] = useState<number | null>(progress.added);
  const [done, setDone] = useState<boolean[]>(progress.done);
  const setStep = (v: number) => {
    progress.step = v;
    setStepState(v);
  };
  const setAdded = (v: number) => {
    progress.added = v;
    setAddedState(v);
  };
  useEffect(() => {
    progress.done = done;
  }, [done]);
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref);

  const mark = (i: number) => setDone((d) => d.map((v, k) => (k === i ? true : v)));
  const steps = ['welcome.step.language', 'welcome.step.folder', 'welcome.step.theme'];

  const pickFolder = async () => {
    setBusy(true);
    try {
      const chosen = await pickPath({ directory: true, multiple: false, title: t('folders.pick') });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path) return;
      const result = await libraryApi.addFolder<{ added?: number }>(path);
      setAdded(result?.added ?? 0);
      mark(1);
      nav.refresh();
    } catch (e) {
      showToast(`${t('folders.addFailed')} (${String(e)})`, 'error');
    } finally {
      setBusy(false);
    }
  };

  const system = resolveLanguage('system');
  const systemName = LANGUAGES.find((l) => l.code === system)?.name ?? system;
  const last = step === steps.length - 1;

  return (
    <div className="dialog-backdrop welcome-backdrop">
      <div ref={ref} className="dialog-box welcome" role="dialog" aria-modal="true" aria-labelledby="welcome-title"
        tabIndex={-1}>
        <div className="welcome-head">
          <BrandMark size={40} />
          <h1 id="welcome-title">{t('welcome.title')}</h1>
          <p>{t('welcome.subtitle')}</p>
        </div>
        <ol className="welcome-steps" aria-label={t('welcome.progress', { step: step + 1, total: steps.length })}>
          {steps.map((key, i) => (
            <li key={key} className={`${i === step ? 'current' : ''}${done[i] ? ' done' : ''}`}
              aria-current={i === step ? 'step' : undefined}>
              <span className="step-num">{done[i] ? <Icon name="check" size={14} /> : i + 1}</span>
              <span>{t(key)}</span>
            </li>
          ))}
        </ol>
        <div className="welcome-body">
          {step === 0 ? (
            <div className="language-grid" role="radiogroup" aria-label={t('settings.language')}>
              {[{ code: 'system', name: t('settings.languageSystem', { name: systemName }) }, ...LANGUAGES].map((l) => (
                <button key={l.code} type="button" role="radio" aria-checked={settings.locale === l.code}
                  className={`choice${settings.locale === l.code ? ' on' : ''}`} lang={l.code === 'system' ? undefined : l.code}
                  onClick={() => {
                    updateUiSettings({ locale: l.code });
                    mark(0);
                  }}>
                  {l.name}
                </button>
              ))}
            </div>
          ) : step === 1 ? (
            <div className="welcome-folder">
              <p>{t('welcome.folderBody')}</p>
              <Button variant="primary" icon="folder" disabled={busy} onClick={pickFolder}>
                {busy ? t('folders.scanning') : added !== null ? t('welcome.folderAnother') : t('welcome.folderPick')}
              </Button>
              {added !== null ? (
                <p className="welcome-added"><Icon name="check" size={16} /> {t('welcome.folderAdded', { count: added })}</p>
              ) : null}
              <p className="hint">{t('welcome.folderHint')}</p>
            </div>
          ) : (
            <div className="welcome-theme">
              <ThemeCards value={settings.theme} onChange={(theme) => {
                updateUiSettings({ theme });
                mark(2);
              }} />
              <AccentSwatches value={settings.accent} onChange={(accent) => {
                updateUiSettings({ accent });
                mark(2);
              }} />
            </div>
          )}
        </div>
        <div className="dialog-footer">
          <Button variant="ghost" onClick={onFinish}>{t('welcome.skip')}</Button>
          <span className="spacer" />
          {step > 0 ? <Button onClick={() => setStep(step - 1)}>{t('welcome.back')}</Button> : null}
          <Button variant="primary" onClick={() => (last ? onFinish() : setStep(step + 1))}>
            {last ? t('welcome.start') : t('welcome.next')}
          </Button>
        </div>
      </div>
    </div>
  );
}
