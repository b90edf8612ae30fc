// The command palette's list of commands and its ranking: a small fuzzy matcher over each
// command's label, its Korean wording and its search words.
import { appWindow } from '../api/shell';
import { koreanText, t } from '../i18n';
import { nav, setAppState } from '../stores/appState';
import { uiSettings, updateUiSettings } from '../stores/settings';
import { allCommands, allPages, features, type FeatureDefinition } from './features';
import { toggleFullscreen } from './window';

export interface PaletteCommand {
  id: string;
  label: string;
  alt: string;
  icon: string;
  keywords?: string;
  hint?: string;
  run: () => void;
}

/** Score of `query` against `text`: 1000 minus the position of a substring, else a subsequence score, -1 for none. */
export function fuzzyScore(text: string, query: string): number {
  const hay = text.toLowerCase();
  const needle = query.toLowerCase().replace(/\s+/g, '');
  if (needle === '') return 0;
  const at = hay.indexOf(needle);
  if (at >= 0) return 1000 - at;
  let score = 0;
  let pos = 0;
  let run = 0;
  for (const ch of needle) {
    const found = hay.indexOf(ch, pos);
    if (found < 0) return -1;
    const gap = found - pos;
    run = gap === 0 ? run + 1 : 0;
    score += 10 + 5 * run - Math.min(gap, 10);
    pos = found + ch.length;
  }
  return score;
}

/** The commands for a search text: all scored and sorted (stable), at most 8; without text the first 6. */
export function rankCommands(commands: PaletteCommand[], query: string): PaletteCommand[] {
  if (query.trim() === '') return commands.slice(0, 6);
  return commands
    .map((c, i) => ({
      c, i,
      score: Math.max(fuzzyScore(c.label, query), fuzzyScore(c.alt, query), c.keywords ? fuzzyScore(c.keywords, query) : -1),
    }))
    .filter((r) => r.score >= 0)
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .slice(0, 8)
    .map((r) => r.c);
}

const libraryFlows = () => import('../library/flows');

const entry = (id: string, key: string, icon: string, run: () => void, extra: Partial<PaletteCommand> = {}): PaletteCommand => ({
  id, label: t(key), alt: koreanText(key), icon, run, ...extra,
});

// Label keys of the frame's own entries; an area that registers one of them too is listed once.
const OWN_KEYS = new Set(['palette.addFolder', 'palette.rescan', 'palette.goSettings', 'palette.downloads', 'palette.fullscreen']);

/** The frame's own commands, then every feature page and feature command in registry order. */
export function paletteCommands(list: FeatureDefinition[] = features): PaletteCommand[] {
  const onTop = uiSettings().alwaysOnTop;
  const own: PaletteCommand[] = [
    entry('go-home', 'palette.goHome', 'home', () => nav.go('home')),
    entry('go-library', 'palette.goLibrary', 'library', () => nav.library('all')),
    entry('go-text', 'palette.goText', 'book', () => nav.library('text')),
    entry('go-comic', 'palette.goComic', 'comic', () => nav.library('comic')),
    entry('go-pdf', 'palette.goPdf', 'pdf', () => nav.library('pdf')),
    entry('go-fav', 'palette.goFavorite', 'star', () => nav.library('favorite')),
    entry('go-reading', 'palette.goReading', 'bookmark', () => nav.library('reading')),
    entry('go-discover', 'palette.goDiscover', 'discover', () => nav.go('discover'), {
      keywords: 'download gutenberg opds wikisource 위키문헌 한국 문학',
    }),
    entry('go-settings', 'palette.goSettings', 'settings', () => nav.go('settings'), { hint: 'Ctrl ,' }),
    entry('add-folder', 'palette.addFolder', 'folder', () => void libraryFlows().then((m) => m.addFolderFlow())),
    entry('rescan', 'palette.rescan', 'refresh', () => void libraryFlows().then((m) => m.rescanFlow())),
    ...(['light', 'sepia', 'dark', 'black', 'system'] as const).map((name): PaletteCommand => ({
      id: `theme-${name}`,
      label: t('palette.theme', { name: t(`theme.${name}`) }),
      alt: koreanText('palette.theme').replace('{name}', koreanText(`theme.${name}`)),
      icon: name === 'dark' || name === 'black' ? 'moon' : 'sun',
      keywords: 'theme',
      run: () => updateUiSettings({ theme: name }),
    })),
    entry('on-top', onTop ? 'palette.alwaysOnTopOff' : 'palette.alwaysOnTopOn', 'pin', () => {
      updateUiSettings({ alwaysOnTop: !onTop });
      appWindow.setAlwaysOnTop(!onTop).catch(() => {});
    }),
    entry('fullscreen', 'palette.fullscreen', 'fullscreen', () => void toggleFullscreen(), { hint: 'F11' }),
    entry('downloads', 'palette.downloads', 'download', () => setAppState({ downloadsOpen: true })),
  ];
  const pages = allPages(list).map((p) => entry(`ext-page-${p.id}`, p.label, p.icon, () => nav.go(p.id)));
  const commands = allCommands(list)
    .filter((c) => !OWN_KEYS.has(c.label))
    .map((c) => entry(`ext-${c.id}`, c.label, c.icon, c.run, c.keywords ? { keywords: c.keywords } : {}));
  return [...own, ...pages, ...commands];
}
