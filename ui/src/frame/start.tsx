// The start sequence: settings first, then the look and the language, then the first render.
import { StrictMode, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { appApi } from './api';
import { installWindowErrorLogging } from '../controls/errors';
import { setFirstRun } from '../controls/welcome';
import { resolveLanguage, setUiLanguage, uiLanguage, uiTexts, useLanguageVersion } from '../i18n';
import { applyAppearance, loadInterfaceFont } from '../theme';
import { loadUiSettings, updateUiSettings, useUiSettings } from '../stores/settings';
import { App } from './App';

const isEmpty = (v: unknown) =>
  v === null || v === undefined || (typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length === 0);

let sentLocale: string | null = null;

async function applyLanguage(locale: string) {
  const lang = resolveLanguage(locale);
  if (lang !== uiLanguage() || !document.documentElement.lang) await setUiLanguage(lang);
  if (lang === sentLocale) return;
  sentLocale = lang;
  appApi.setAppLocale(lang).catch(() => {});
}

function Root() {
  const { locale } = useUiSettings();
  const version = useLanguageVersion();
  useEffect(() => {
    void applyLanguage(locale);
  }, [locale]);
  return <App key={version} />;
}

/** Global guards installed once with the module. */
function installPageGuards() {
  // The web view's own menu only where it helps: text fields and selected text.
  window.addEventListener('contextmenu', (e) => {
    const el = e.target as HTMLElement | null;
    const editable = !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable);
    const selected = (window.getSelection()?.toString() ?? '') !== '';
    if (!editable && !selected) e.preventDefault();
  });
  // The zoom belongs to the interface-size setting, not to the web view's keys.
  window.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && ['=', '+', '-', '0'].includes(e.key)) e.preventDefault();
  }, true);
}

installPageGuards();

export async function start() {
  let first = false;
  try {
    first = isEmpty(await appApi.getSettings());
  } catch {
    first = false;
  }
  setFirstRun(first);
  installWindowErrorLogging();
  const settings = await loadUiSettings();
  if (first) {
    const system = resolveLanguage('system');
    if (system !== 'ko') updateUiSettings({ annotations: { translateTo: system }, audio: { learning: { target: system } } });
  }
  applyAppearance(settings);
  await applyLanguage(settings.locale);
  await loadInterfaceFont(uiTexts());
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
}

