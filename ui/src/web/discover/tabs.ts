// Which Discover tab shows: the one chosen last in this run, else the stored one, else by the
// interface language; and the requests of other screens to open a tab.
import { uiLanguage } from '../../i18n';
import { nav } from '../../stores/appState';
import { readStored, writeStored } from './storage';

export const DISCOVER_TABS = ['wikisource', 'gutenberg', 'opds', 'link'] as const;
export type DiscoverTab = (typeof DISCOVER_TABS)[number];

export const TAB_KEY = 'orvel.discoverTab';

const isTab = (v: unknown): v is DiscoverTab => (DISCOVER_TABS as readonly unknown[]).includes(v);

let remembered: DiscoverTab | null = null;
let pendingUrl: string | null = null;
const listeners = new Set<(tab: DiscoverTab) => void>();

/** The tab the page opens on. */
export function firstTab(): DiscoverTab {
  if (remembered) return remembered;
  const stored = readStored(TAB_KEY);
  if (isTab(stored)) return stored;
  return uiLanguage() === 'ko' ? 'wikisource' : 'gutenberg';
}

/** Remembers a chosen tab for this run and the next ones. */
export function rememberTab(tab: DiscoverTab) {
  remembered = tab;
  writeStored(TAB_KEY, tab);
}

/** The address waiting for the link tab, without taking it. */
export const pendingLinkUrl = () => pendingUrl;

/** The link tab took the address: later mounts start empty. */
export function takeLinkUrl(url: string | null) {
  if (url !== null && pendingUrl === url) pendingUrl = null;
}

/** A shown Discover page follows the requests of openDiscoverTab. */
export function onTabRequest(listener: (tab: DiscoverTab) => void) {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

/** Shows the Discover page on a tab; an address goes to the link tab, which checks it. */
export function openDiscoverTab(tab: DiscoverTab, url?: string) {
  rememberTab(tab);
  if (url !== undefined) pendingUrl = url;
  for (const l of [...listeners]) l(tab);
  nav.go('discover');
}

export function resetDiscoverTabsForTests() {
  remembered = null;
  pendingUrl = null;
  listeners.clear();
}
