// The texts the calibre rows show for a command's answer.

export interface CalibreSync {
  books: number;
  matched: number;
  tagged: number;
  rated: number;
  finished: number;
  imported: number;
  tagsAdded: number;
  tagsRemoved: number;
}

/** The message after "Sync now": the changes, or that nothing had to change. */
export function syncMessage(r: CalibreSync): { key: string; values?: Record<string, number> } {
  if (r.imported + r.tagsAdded + r.tagsRemoved > 0)
    return { key: 'lib.set.calibreSynced', values: { books: r.imported, added: r.tagsAdded, removed: r.tagsRemoved } };
  return { key: 'lib.set.calibreUpToDate' };
}

/** A failed import that found no calibre database reads as the section's own message. */
export const calibreErrorKey = (text: string) => (text.includes('metadata.db') ? 'lib.set.calibreNoDb' : null);
