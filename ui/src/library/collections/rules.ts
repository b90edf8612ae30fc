// Smart-collection rules as the collection dialog edits them, and the same test of one book
// that the back end runs, for the dialog's live match count.
import type { BookListItem } from '../types';

export interface SmartRule {
  field: string;
  op: string;
  value: string;
}
export interface SmartRules {
  match: string;
  rules: SmartRule[];
}

export interface CollectionInfo {
  id: number;
  name: string;
  sort: number;
  smart: SmartRules | null;
  secret: boolean;
  count: number;
  coverIds: string[];
}

export const FIELDS = ['kind', 'format', 'author', 'series', 'tag', 'title', 'rating', 'progress', 'addedDays', 'folder'] as const;
export type Field = (typeof FIELDS)[number];

/** The operations offered per field; the first is the default. */
export const OPS: Record<Field, string[]> = {
  kind: ['is', 'isNot'],
  format: ['is', 'isNot'],
  author: ['contains', 'is', 'isNot'],
  series: ['contains', 'is', 'isNot'],
  tag: ['is', 'isNot', 'contains'],
  title: ['contains', 'is', 'isNot'],
  rating: ['gte', 'lte', 'is'],
  progress: ['is', 'isNot'],
  addedDays: ['lte', 'gte'],
  folder: ['contains', 'isNot'],
};

/** The values offered for the fields with a choice list. */
export const CHOICES: Partial<Record<Field, string[]>> = {
  kind: ['text', 'comic', 'pdf'],
  format: ['epub', 'pdf', 'txt', 'mobi', 'fb2', 'docx', 'md', 'html', 'cbz', 'cbr', 'cb7', 'folder'],
  progress: ['unread', 'reading', 'finished'],
  rating: ['1', '2', '3', '4', '5'],
};

export const isField = (f: string): f is Field => (FIELDS as readonly string[]).includes(f);

export const defaultRules = (): SmartRules => ({ match: 'all', rules: [{ field: 'tag', op: 'is', value: '' }] });
export const newRule = (): SmartRule => ({ field: 'author', op: 'contains', value: '' });

/** A rule whose field changed: the field's first operation and first choice (or no text). */
export function withField(rule: SmartRule, field: string): SmartRule {
  const f = isField(field) ? field : 'title';
  return { field: f, op: OPS[f][0], value: CHOICES[f]?.[0] ?? '' };
}

/** Only the rules whose value is not blank count. */
export const countingRules = (rules: SmartRules): SmartRules => ({
  match: rules.match,
  rules: rules.rules.filter((r) => r.value.trim() !== ''),
});

const lower = (s: string) => s.toLowerCase();

function toNumber(v: string): number {
  if (v.trim() === '' || !/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(v)) return 0;
  return Number(v);
}

function folderKey(path: string): string {
  return path.replace(/\\/g, '/').toLowerCase().replace(/\/+$/, '');
}

function folderOf(path: string): string {
  const at = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return at < 0 ? '' : path.slice(0, at);
}

function textRule(op: string, book: string, v: string) {
  if (op === 'is') return book === v;
  if (op === 'isNot') return book !== v;
  return book.includes(v);
}

export function ruleMatches(rule: SmartRule, b: BookListItem, now: number): boolean {
  const v = lower(rule.value.trim());
  const { op, field } = rule;
  switch (field) {
    case 'tag': {
      const tags = (b.tags ?? []).map(lower);
      if (op === 'isNot') return !tags.includes(v);
      if (op === 'contains') return tags.some((t) => t.includes(v));
      return tags.includes(v);
    }
    case 'kind':
      return textRule(op, lower(b.shelf ?? b.kind), v);
    case 'title':
      return textRule(op, lower(b.title), v);
    case 'format':
      return textRule(op, lower(b.format), v);
    case 'author':
      return textRule(op, lower(b.author ?? ''), v);
    case 'series':
      return textRule(op, lower(b.series ?? ''), v);
    case 'folder': {
      if (v === '') return op === 'isNot';
      const inside = folderKey(folderOf(b.path)).includes(folderKey(v));
      return op === 'isNot' ? !inside : inside;
    }
    case 'rating': {
      const r = b.rating ?? 0;
      const x = toNumber(v);
      if (op === 'is') return Math.abs(r - x) < Number.EPSILON;
      if (op === 'lte') return r <= x;
      return r >= x;
    }
    case 'progress': {
      const s = b.finished ? 'finished' : b.progress > 0 ? 'reading' : 'unread';
      return op === 'isNot' ? s !== v : s === v;
    }
    case 'addedDays': {
      const age = (Math.max(now, 0) - b.addedAt) / 86400000;
      const x = toNumber(v);
      return op === 'gte' ? age >= x : age <= x;
    }
    default:
      return false;
  }
}

export function rulesMatch(rules: SmartRules, b: BookListItem, now = Date.now()): boolean {
  if (rules.rules.length === 0) return false;
  if (rules.match === 'any') return rules.rules.some((r) => ruleMatches(r, b, now));
  return rules.rules.every((r) => ruleMatches(r, b, now));
}

/** The collection order after dropping `moved` just before `target`; null when nothing moves. */
export function dropOrder(ids: number[], moved: number, target: number): number[] | null {
  if (moved === target || !ids.includes(moved) || !ids.includes(target)) return null;
  const rest = ids.filter((id) => id !== moved);
  rest.splice(rest.indexOf(target), 0, moved);
  return rest;
}

/** The order with the entry at `index` swapped with its neighbour above (-1) or below (1). */
export function swapOrder(ids: number[], index: number, dir: -1 | 1): number[] | null {
  const other = index + dir;
  if (index < 0 || index >= ids.length || other < 0 || other >= ids.length) return null;
  const next = [...ids];
  [next[index], next[other]] = [next[other], next[index]];
  return next;
}
