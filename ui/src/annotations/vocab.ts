// The vocabulary page's derived lists and the review queue's steps, kept free of React so
// they can be checked on their own.
import type { VocabItem } from './api';

export const GRADE_AGAIN = 0;
export const GRADE_GOOD = 1;
export const GRADE_EASY = 2;

/** The words due at `now`, in list order; a word due exactly now counts. */
export function dueWords(items: readonly VocabItem[], now: number): VocabItem[] {
  return items.filter((w) => w.dueAt <= now);
}

/** The words whose word or meaning contains the query, ignoring case and surrounding spaces. */
export function searchWords(items: readonly VocabItem[], query: string): VocabItem[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...items];
  return items.filter((w) => w.word.toLowerCase().includes(q) || w.definition.toLowerCase().includes(q));
}

/** The queue after grading its first card: again sends it to the back, good and easy retire it. */
export function afterGrade<T>(queue: readonly T[], grade: number): T[] {
  if (queue.length === 0) return [];
  const [first, ...rest] = queue;
  return grade === GRADE_AGAIN ? [...rest, first] : rest;
}

/**
 * The days until a word comes back after good or easy, as the review schedule sets them: good
 * gives 1, then 3 days, then the interval times the ease; easy gives 4 days, then the interval
 * times the ease and 1.3, never under 4.
 */
export function nextReviewDays(word: Pick<VocabItem, 'intervalDays' | 'ease' | 'reps'>, grade: number): number {
  const { intervalDays: interval, ease, reps } = word;
  if (grade === GRADE_GOOD) {
    if (reps === 0) return 1;
    if (reps === 1) return 3;
    return Math.max(1, interval * ease);
  }
  if (reps === 0) return 4;
  return Math.max(4, Math.max(1, interval) * ease * 1.3);
}

/** The grade a key gives once the meaning is shown, or null. */
export function gradeForKey(key: string): number | null {
  if (key === '1') return GRADE_AGAIN;
  if (key === '2') return GRADE_GOOD;
  if (key === '3') return GRADE_EASY;
  return null;
}

export const isRevealKey = (key: string) => key === ' ' || key === 'Enter' || key === 'Spacebar';
