// The privacy screen's rules that need no screen: the idle lock's test and the password
// dialog's checks.

export const IDLE_CHECK_MS = 20_000;
export const IDLE_MIN_MINUTES = 1;
export const IDLE_MAX_MINUTES = 60;

/** The idle period in minutes, kept in range; anything unreadable is the default of 10. */
export function idleMinutes(value: unknown): number {
  const n = typeof value === 'number' && Number.isFinite(value) ? Math.round(value) : 10;
  return Math.min(IDLE_MAX_MINUTES, Math.max(IDLE_MIN_MINUTES, n));
}

/** Whether the shelf should lock now: unlocked and idle for longer than the period. */
export function idleExpired(unlocked: boolean, now: number, lastActivity: number, minutes: unknown): boolean {
  return unlocked && now - lastActivity > idleMinutes(minutes) * 60_000;
}

/** The message key of what is wrong with a new password, or null. Length counts UTF-16 units. */
export function newPasswordProblem(next: string, again: string): 'lib.pwTooShort' | 'lib.pwMismatch' | null {
  if (next.length < 4) return 'lib.pwTooShort';
  if (next !== again) return 'lib.pwMismatch';
  return null;
}

/** What the password dialog shows for a failed save: the wrong-password text or the error itself. */
export function passwordErrorKey(errorText: string): { key: 'lib.wrongPassword' } | { text: string } {
  const text = errorText.replace(/^Error: /, '');
  return /wrong/i.test(text) ? { key: 'lib.wrongPassword' } : { text };
}

export type HelloOutcome = 'verified' | 'canceled' | 'unavailable' | 'failed';
/** The outcome of a desktop unlock answer; anything else counts as failed. */
export function helloOutcome(answer: unknown): HelloOutcome {
  return answer === 'verified' || answer === 'canceled' || answer === 'unavailable' ? answer : 'failed';
}
