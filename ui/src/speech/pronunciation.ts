// The quick pronunciation fix of the read-aloud bar: the words of the sentence being read as
// choices, and one rule added to the pronunciation list.
import { newRuleId, validateRule } from './PronunciationEditor';
import type { PronunciationRule } from './types';

const WORD_BREAKS = /[\s,.!?"“”'‘’()「」『』…]+/u;
export const MAX_WORD_CHIPS = 24;

/** The sentence's distinct words longer than one character, in order, at most 24. */
export function pronunciationWords(sentence: string): string[] {
  const seen = new Set<string>();
  for (const w of sentence.split(WORD_BREAKS)) {
    if ([...w].length > 1) seen.add(w);
    if (seen.size >= MAX_WORD_CHIPS) break;
  }
  return [...seen];
}

/** Whether the form may add its rule (a plain-text rule: both texts non-blank). */
export const canAddRule = (from: string, to: string): boolean => validateRule(from, to, false).ok;

/** The list with a plain rule from → to at its end, replacing any rule with the same from. */
export function withQuickRule(rules: readonly unknown[], from: string, to: string, now = Date.now()): unknown[] {
  const f = from.trim();
  const rule: PronunciationRule = { id: newRuleId(now), from: f, to: to.trim(), regex: false, enabled: true };
  const same = (r: unknown) => typeof r === 'object' && r !== null && (r as { from?: unknown }).from === f;
  return [...rules.filter((r) => !same(r)), rule];
}
