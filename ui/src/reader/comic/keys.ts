// The comic viewer's shortcuts; the user's own keys in `shortcuts` replace a default list.
import { comboFromEvent } from '../../frame/shortcuts';
import { uiSettings } from '../../stores/settings';

export interface ComicShortcut {
  id: string;
  keys: string[];
  label: string;
  scope: 'comic';
}

export const COMIC_SHORTCUTS: ComicShortcut[] = [
  { id: 'comic.spread', keys: ['D'], label: 'shortcut.comicSpread', scope: 'comic' },
  { id: 'comic.direction', keys: ['R'], label: 'shortcut.comicDirection', scope: 'comic' },
  { id: 'comic.fit', keys: ['F'], label: 'shortcut.comicFit', scope: 'comic' },
  { id: 'comic.panels', keys: ['P'], label: 'shortcut.comicPanels', scope: 'comic' },
  { id: 'comic.crop', keys: ['C'], label: 'shortcut.comicCrop', scope: 'comic' },
  { id: 'comic.goto', keys: ['G'], label: 'shortcut.comicGoto', scope: 'comic' },
  { id: 'comic.offset', keys: ['O'], label: 'shortcut.comicOffset', scope: 'comic' },
];

export function matchComicShortcut(e: KeyboardEvent, id: string): boolean {
  const combo = comboFromEvent(e);
  if (combo === null) return false;
  const custom = uiSettings().shortcuts?.[id];
  const list = Array.isArray(custom) ? custom : COMIC_SHORTCUTS.find((s) => s.id === id)?.keys ?? [];
  return list.includes(combo);
}
