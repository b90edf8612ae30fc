// The duplicates page's rules: group keys, what is shown, and a book's detail line.
import type { BookListItem } from '../types';

export interface DuplicateGroup {
  reason: 'content' | 'title';
  books: BookListItem[];
}

/** The ids of the group's books, sorted as texts, joined with "|". */
export const groupKey = (g: DuplicateGroup) => g.books.map((b) => b.id).sort().join('|');

export const shownGroups = (groups: DuplicateGroup[] | null, dismissed: ReadonlySet<string>) =>
  (groups ?? []).filter((g) => !dismissed.has(groupKey(g)));

/** Reads the answer; anything unexpected is left out. */
export function readGroups(answer: unknown): DuplicateGroup[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (g): g is DuplicateGroup =>
      !!g && (g.reason === 'content' || g.reason === 'title') && Array.isArray(g.books) && g.books.length >= 2,
  );
}

/** The ids a "keep only this" sends to the trash. */
export const othersOf = (g: DuplicateGroup, keep: string) => g.books.map((b) => b.id).filter((id) => id !== keep);

/** The muted line: size, share read (above 0) and when last opened (when ever opened). */
export function detailParts(
  b: Pick<BookListItem, 'size' | 'progress' | 'lastOpened'>,
  f: { bytes: (n: number) => string; percent: (r: number) => string; relative: (ms: number) => string },
  readText: (pct: string) => string,
): string {
  const parts = [f.bytes(Number(b.size ?? 0))];
  if (b.progress > 0) parts.push(readText(f.percent(b.progress)));
  if (b.lastOpened != null) parts.push(f.relative(b.lastOpened));
  return parts.join(' · ');
}
