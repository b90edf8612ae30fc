// The rename dialog's rules: its presets, which items can be renamed, and the notice after an apply.
import type { TextParams } from '../../i18n';

export interface RenameItem {
  id: string;
  from: string;
  to: string;
  conflict: 'missing' | 'same' | 'duplicate' | 'exists' | null;
}

export const PREVIEW_DELAY_MS = 180;
export const RENAME_NOTICE_MS = 10_000;

/** The presets in order; the first and last are the language's own volume and chapter words. */
export function renamePresets(t: (key: string) => string): string[] {
  return [t('lib.presetVolume'), '{author} - {title}', '{title}', '{title} ({author})', t('lib.presetEpisode')];
}

/** The pattern the dialog opens with: the stored one, or the first preset. */
export function initialPattern(stored: unknown, presets: string[]): string {
  return typeof stored === 'string' && stored !== '' ? stored : presets[0];
}

/** The preview's items that can take their new name, exactly as the preview gave them. */
export function renamable(preview: RenameItem[] | null): RenameItem[] {
  return (preview ?? []).filter((i) => i.conflict === null);
}

/** Reads a preview answer; anything that is not a list of items is an empty list. */
export function readPreview(answer: unknown): RenameItem[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (i): i is RenameItem => !!i && typeof i === 'object' && typeof i.id === 'string' && typeof i.from === 'string' &&
      typeof i.to === 'string',
  ).map((i) => ({ ...i, conflict: i.conflict ?? null }));
}

/** The notice after an apply: the count renamed and, when some failed, their count. */
export function renamedNotice(t: (key: string, p?: TextParams) => string, result: unknown): string {
  const r = (result ?? {}) as { renamed?: unknown; failed?: unknown };
  const renamed = Number(r.renamed ?? 0);
  const failed = Array.isArray(r.failed) ? r.failed.length : 0;
  const text = t('lib.renamed', { count: renamed });
  return failed > 0 ? `${text} · ${t('lib.renameFailed', { count: failed })}` : text;
}
