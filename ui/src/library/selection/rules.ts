// The rules of the tag field, the tags and shelf dialogs and the details dialog's save, kept apart
// from the components.
import { volumePatch } from '../logic';

export interface TagCount {
  tag: string;
  count: number;
}

export const SUGGESTION_LIMIT = 6;

/** A typed tag as the field takes it: trimmed, one leading "#" dropped. */
export const typedTag = (text: string) => text.trim().replace(/^#/, '');

/** The chosen list after committing a typed text; the same list when nothing is added. */
export function commitTag(chosen: readonly string[], text: string): readonly string[] {
  const tag = typedTag(text);
  return tag === '' || chosen.includes(tag) ? chosen : [...chosen, tag];
}

/** Existing tags not chosen yet that contain the trimmed input, in the cache's order. */
export function suggestTags(cache: readonly TagCount[], chosen: readonly string[], input: string): TagCount[] {
  const q = input.trim().toLowerCase();
  if (q === '') return [];
  return cache.filter((c) => !chosen.includes(c.tag) && c.tag.toLowerCase().includes(q)).slice(0, SUGGESTION_LIMIT);
}

/** Every existing tag matching the input without its leading "#", chosen or not. */
export function paletteTags(cache: readonly TagCount[], input: string): TagCount[] {
  const q = input.trim().toLowerCase().replace(/^#/, '');
  return cache.filter((c) => c.tag.toLowerCase().includes(q));
}

/**
 * What Enter commits: the highlighted suggestion once the arrows moved the highlight, else an
 * existing tag equal to the typed one but for case (so it keeps its stored form), else the
 * typed text itself.
 */
export function enterText(input: string, suggestions: readonly TagCount[], highlight: number | null,
  cache: readonly TagCount[], chosen: readonly string[]): string {
  if (highlight !== null && suggestions[highlight]) return suggestions[highlight].tag;
  const typed = typedTag(input).toLowerCase();
  const same = cache.find((c) => !chosen.includes(c.tag) && c.tag.toLowerCase() === typed);
  return same ? same.tag : input;
}

/** A text with commas: the finished pieces before the last comma, and what is still typed. */
export function splitAtCommas(text: string): { done: string[]; rest: string } {
  const parts = text.split(',');
  return { done: parts.slice(0, -1), rest: parts[parts.length - 1] };
}

/** Tags every book has (in the first book's order) and tags only some have (in first-seen order). */
export function splitTags(books: readonly { tags?: readonly string[] }[]): { common: string[]; partial: string[] } {
  if (books.length === 0) return { common: [], partial: [] };
  const lists = books.map((b) => b.tags ?? []);
  const common = lists[0].filter((t, i, all) => all.indexOf(t) === i && lists.every((l) => l.includes(t)));
  const partial: string[] = [];
  for (const l of lists) for (const t of l) if (!common.includes(t) && !partial.includes(t)) partial.push(t);
  return { common, partial };
}

/** The call of the tags dialog: tags new to the field, common tags taken away, then struck partial tags. */
export function tagsDialogChange(common: readonly string[], field: readonly string[], struck: readonly string[]) {
  return {
    add: field.filter((t) => !common.includes(t)),
    remove: [...common.filter((t) => !field.includes(t)), ...struck.filter((t) => !common.includes(t))],
  };
}

export type ShelfChoice = 'auto' | 'text' | 'comic' | 'pdf';
export const SHELF_CHOICES: { value: ShelfChoice; label: string }[] = [
  { value: 'auto', label: 'lib.shelf.auto' },
  { value: 'text', label: 'nav.text' },
  { value: 'comic', label: 'nav.comic' },
  { value: 'pdf', label: 'nav.pdf' },
];

/** The shelf all books share, or automatic when they differ or have none. */
export function commonShelf(books: readonly { shelf?: string | null }[]): ShelfChoice {
  const first = books[0]?.shelf;
  if (!first || !books.every((b) => b.shelf === first)) return 'auto';
  return SHELF_CHOICES.some((c) => c.value === first) ? (first as ShelfChoice) : 'auto';
}

export const shelfArg = (choice: ShelfChoice) => (choice === 'auto' ? null : choice);

/** A failed command's text without its leading "Error:". */
export const errorMessage = (e: unknown) => String(e).replace(/^Error:\s*/, '');

/** The details dialog's patch: the four texts as typed, the volume when it is a number. */
export function metaPatch(form: { title: string; author: string; series: string; description: string; volume: string },
  hadVolume: boolean) {
  const v = volumePatch(form.volume, hadVolume);
  return {
    title: form.title, author: form.author, series: form.series, description: form.description,
    ...(v.volume !== undefined ? { volume: v.volume } : {}),
    clearVolume: v.clearVolume === true,
  };
}
