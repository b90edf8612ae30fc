// The rules of the "Find info online" dialog, kept apart from the component.

/** One work as the online search answers it. */
export interface OlHit {
  key: string;
  title: string;
  author: string | null;
  year: number | null;
  coverUrl: string | null;
  subjects: string[];
}

export interface Ticks {
  title: boolean;
  author: boolean;
  cover: boolean;
  description: boolean;
  tags: boolean;
}

/** Everything but the tags is taken at first. */
export const FIRST_TICKS: Ticks = { title: true, author: true, cover: true, description: true, tags: false };

/** The first search: the title and the author joined by a blank (no author, the title alone). */
export const firstQuery = (title: string, author?: string | null) => (author ? `${title} ${author}` : title);

/** The cover in another size: "-S.jpg" for the list, "-M.jpg" for the preview. */
export const coverSize = (url: string | null, size: 'S' | 'M') => (url ? url.replace(/-L\.jpg$/, `-${size}.jpg`) : null);

/** The muted line under a result: the author and the year, each only when there is one. */
export const hitLine = (hit: OlHit) => [hit.author ?? '', hit.year == null ? '' : String(hit.year)].filter((s) => s !== '').join(' · ');

/** The subjects the tags row offers and applies. */
export const tagSubjects = (hit: OlHit) => hit.subjects.slice(0, 5);

/** What the apply sends for the picked work and the ticked rows. */
export function buildPick(hit: OlHit, ticks: Ticks) {
  return {
    key: hit.key,
    title: ticks.title ? hit.title : null,
    author: ticks.author ? hit.author : null,
    coverUrl: ticks.cover ? hit.coverUrl : null,
    description: ticks.description,
    tags: ticks.tags ? tagSubjects(hit) : [],
  };
}
