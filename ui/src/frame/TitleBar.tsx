// The 40 px title bar of the frameless window: brand, search, tools and the window buttons.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { appWindow } from '../api/shell';
import { IconButton } from '../controls/controls';
import { DownloadsPanel, runningDownloads, useDownloads } from '../controls/downloads';
import { BrandMark, Icon } from '../controls/icons';
import { useT } from '../i18n';
import { nav, setAppState, useAppState } from '../stores/appState';
import { updateUiSettings } from '../stores/settings';
import { hasFeature } from './features';
import { useMaximized } from './window';

export const SEARCH_DELAY_MS = 120;

function useEffectiveTheme() {
  const read = () => document.documentElement.dataset.theme ?? 'light';
  const [theme, setTheme] = useState(read);
  useEffect(() => {
    const obs = new MutationObserver(() => setTheme(read()));
    obs.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    setTheme(read());
    return () => obs.disconnect();
  }, []);
  return theme;
}

/**
 * The search text as typed, handed to the shared query after a short pause. Escape clears it;
 * Down or Enter moves to the first book of the list.
 */
export function useSearchDraft({ openLibrary, blurOnEscape }: { openLibrary: boolean; blurOnEscape: boolean }) {
  const { query } = useAppState();
  const [text, setText] = useState(query);
  const input = useRef<HTMLInputElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => setText(query), [query]);
  useEffect(() => () => clearTimeout(timer.current), []);

  const change = (value: string) => {
    setText(value);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      setAppState((s) => (value === s.query ? {} : openLibrary ? { query: value, page: 'library' } : { query: value }));
    }, SEARCH_DELAY_MS);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      change('');
      if (blurOnEscape) input.current?.blur();
    } else if (e.key === 'ArrowDown' || e.key === 'Enter') {
      // The library reuses its cards' elements while scrolling, so the page order of the cards
      // is not the list's: the first card is the one with the lowest index.
      let first: HTMLElement | null = null;
      for (const el of document.querySelectorAll<HTMLElement>('[data-library-item]'))
        if (!first || Number(el.dataset.index) < Number(first.dataset.index)) first = el;
      if (first) {
        e.preventDefault();
        first.focus();
      }
    }
  };
  return { text, change, input, onKeyDown };
}

function SearchField() {
  const t = useT();
  const { text, change, input, onKeyDown } = useSearchDraft({ openLibrary: true, blurOnEscape: true });

  return (
    <div className="titlebar-search">
      <Icon name="search" size={15} />
      <input
        ref={input}
        type="search"
        value={text}
        placeholder={t('titlebar.searchPlaceholder')}
        aria-label={t('titlebar.searchPlaceholder')}
        spellCheck={false}
        data-titlebar-search
        onChange={(e) => change(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <kbd className="search-hint" aria-hidden="true">Ctrl K</kbd>
    </div>
  );
}

/** Minimise, maximise/restore and close, for every screen that draws its own top bar. */
export function WindowButtons() {
  const t = useT();
  const maximized = useMaximized();
  return (
    <div className="window-buttons">
      <button type="button" className="win-btn" aria-label={t('window.minimize')} title={t('window.minimize')}
        onClick={() => appWindow.minimize().catch(() => {})}>
        <Icon name="minimize" size={16} />
      </button>
      <button type="button" className="win-btn" aria-label={t(maximized ? 'window.restore' : 'window.maximize')}
        title={t(maximized ? 'window.restore' : 'window.maximize')}
        onClick={() => appWindow.toggleMaximize().catch(() => {})}>
        <Icon name={maximized ? 'restore' : 'maximize'} size={14} />
      </button>
      <button type="button" className="win-btn win-close" aria-label={t('window.close')} title={t('window.close')}
        onClick={() => appWindow.close().catch(() => {})}>
        <Icon name="close" size={16} />
      </button>
    </div>
  );
}

export function TitleBar() {
  const t = useT();
  const state = useAppState();
  const list = useDownloads();
  const running = runningDownloads(list);
  const theme = useEffectiveTheme();
  const downloadsBtn = useRef<HTMLButtonElement>(null);
  const dark = theme === 'dark' || theme === 'black';

  return (
    <header className="titlebar" data-drag-region>
      <div className="titlebar-brand" data-drag-region>
        <BrandMark size={20} />
        <span className="brand-name">{t('app.name')}</span>
      </div>
      <div className="titlebar-center" data-drag-region>
        <SearchField />
      </div>
      <div className="titlebar-tools">
        {state.tabs.length > 0 ? (
          <button type="button" className="tabs-btn" onClick={() => nav.resumeTabs()}
            title={`${t('connect.titlebar.openTabs')} (Ctrl+Tab)`}>
            <Icon name="tabs" size={16} />
            <span>{t('connect.titlebar.openTabsCount', { count: state.tabs.length })}</span>
          </button>
        ) : null}
        {hasFeature('connect') ? (
          <IconButton icon="phone" label={t('connect.titlebar.phone')} pressed={state.phoneOpen}
            onClick={() => setAppState((s) => ({ phoneOpen: !s.phoneOpen }))} />
        ) : null}
        <div className="downloads-anchor">
          <IconButton ref={downloadsBtn} icon="download" label={t('titlebar.downloads')} pressed={state.downloadsOpen}
            aria-haspopup="dialog" aria-expanded={state.downloadsOpen}
            onClick={() => setAppState((s) => ({ downloadsOpen: !s.downloadsOpen }))} />
          {running > 0 ? <span className="badge" aria-hidden="true">{running}</span> : null}
          <DownloadsPanel anchor={downloadsBtn} />
        </div>
        <IconButton icon={dark ? 'sun' : 'moon'} label={t(dark ? 'titlebar.lightMode' : 'titlebar.darkMode')}
          data-testid="theme-toggle" onClick={() => updateUiSettings({ theme: dark ? 'light' : 'dark' })} />
        <IconButton icon="keyboard" label={t('titlebar.palette')} pressed={state.palette}
          onClick={() => setAppState((s) => ({ palette: !s.palette }))} />
        <span className="titlebar-sep" aria-hidden="true" />
        <WindowButtons />
      </div>
    </header>
  );
}
