// The user's catalogues and feeds, kept in the settings document's "sources" list.
import { flushUiSettings, setUiSettingsKey, uiSettings, useUiSettings } from '../../stores/settings';

export interface Source {
  id: string;
  name: string;
  url: string;
  kind: 'opds' | 'feed';
}

function isSource(v: unknown): v is Source {
  if (typeof v !== 'object' || v === null) return false;
  const s = v as Record<string, unknown>;
  return typeof s.id === 'string' && typeof s.name === 'string' && typeof s.url === 'string' &&
    (s.kind === 'opds' || s.kind === 'feed');
}

/** The well-formed entries of a stored list; anything else in it is skipped, not lost. */
export const readSources = (list: unknown): Source[] => (Array.isArray(list) ? list.filter(isSource) : []);

export const currentSources = () => readSources(uiSettings().sources);

export function useSources(): Source[] {
  const settings = useUiSettings();
  return readSources(settings.sources);
}

export const feedSourceUrls = () => currentSources().filter((s) => s.kind === 'feed').map((s) => s.url);

// The back end reads the list too (a catalogue's covers are fetched only from saved catalogues),
// so a change is saved at once rather than with the next batch of settings.
export function addSource(source: Source) {
  setUiSettingsKey('sources', [...(uiSettings().sources ?? []), source]);
  flushUiSettings();
}

export function removeSource(id: string) {
  setUiSettingsKey('sources', (uiSettings().sources ?? []).filter((s) => !isSource(s) || s.id !== id));
  flushUiSettings();
}

/** "src-" and the time in base 36; a later millisecond when that id is taken already. */
export function newSourceId(now = Date.now(), taken: readonly Source[] = currentSources()): string {
  let at = now;
  while (taken.some((s) => s.id === `src-${at.toString(36)}`)) at++;
  return `src-${at.toString(36)}`;
}
