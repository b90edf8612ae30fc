// The reader's own shortcuts; the user's remapping in `shortcuts` replaces a default list.
import { comboFromEvent } from '../frame/shortcuts';
import { uiSettings } from '../stores/settings';

export const READER_BINDINGS: Record<string, string[]> = {
  'reader.fullscreen': ['F11'],
  'reader.tts': ['Ctrl+Space'],
  'reader.search': ['Ctrl+F'],
  'reader.bookmark': ['Ctrl+B'],
  'reader.toc': ['T'],
  'reader.fontUp': ['=', 'Shift++', '+'],
  'reader.fontDown': ['-'],
  'reader.next': [],
  'reader.prev': [],
};

export function matchShortcut(e: KeyboardEvent, id: string): boolean {
  const combo = comboFromEvent(e);
  if (combo === null) return false;
  const custom = uiSettings().shortcuts?.[id];
  const list = Array.isArray(custom) ? custom : READER_BINDINGS[id] ?? [];
  return list.includes(combo);
}
