import { describe, expect, it } from 'vitest';
import { helloOutcome, idleExpired, idleMinutes, newPasswordProblem, passwordErrorKey } from './logic';

describe('idle lock', () => {
  it.each([
    // unlocked, idle ms, minutes setting, locks
    [true, 10 * 60_000 + 1, 10, true],
    [true, 10 * 60_000, 10, false],
    [false, 99 * 60_000, 10, false],
    [true, 61 * 60_000, 500, true], // capped at 60
    [true, 60_001, 0, true], // at least 1
    [true, 10 * 60_000 + 1, 'x', true], // unreadable is the default 10
  ])('unlocked %s, idle %d ms, %s min -> %s', (unlocked, idle, minutes, locks) => {
    expect(idleExpired(unlocked as boolean, 1_000_000_000 + (idle as number), 1_000_000_000, minutes)).toBe(locks);
  });
  it('keeps the period in range', () => {
    expect([idleMinutes(0), idleMinutes(61), idleMinutes(7.4), idleMinutes(null)]).toEqual([1, 60, 7, 10]);
  });
});

describe('password dialog checks', () => {
  it.each([
    ['abc', 'abc', 'lib.pwTooShort'],
    ['abcd', 'abce', 'lib.pwMismatch'],
    ['abcd', 'abcd', null],
    // Three emoji are six UTF-16 units: the dialog lets them through, the back end refuses them.
    ['😀😀😀', '😀😀😀', null],
  ])('%s / %s', (next, again, problem) => {
    expect(newPasswordProblem(next, again)).toBe(problem);
  });
  it('shows the wrong-password text or the error itself', () => {
    expect(passwordErrorKey('Error: wrong password')).toEqual({ key: 'lib.wrongPassword' });
    expect(passwordErrorKey('Error: Password is too short')).toEqual({ text: 'Password is too short' });
  });
  it('reads unknown unlock answers as failed', () => {
    expect(['verified', 'canceled', 'unavailable', 'failed', 'nope', null].map(helloOutcome)).toEqual(
      ['verified', 'canceled', 'unavailable', 'failed', 'failed', 'failed']);
  });
});
