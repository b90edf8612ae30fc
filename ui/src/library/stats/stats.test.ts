import { afterEach, describe, expect, test, vi } from 'vitest';
import { localDay } from '../../api/dates';
import { cardLine, chartModel, goalLabelY, namedTop, recapHours, ringFraction } from './chart';
import { ReadingMeter, SEND_MS, TICK_MS } from './meter';

const days = (minutes: number[]) =>
  minutes.map((m, i) => ({ day: `2025-03-${String(i + 1).padStart(2, '0')}`, seconds: m * 60 }));

describe('daily chart', () => {
  test('scale, goal line and bar heights', () => {
    const m = chartModel(days([20, 0, 5]).map((d, i) => (i === 1 ? { ...d, seconds: 20 } : d)), 45);
    expect(m.top).toBe(50);
    expect(m.grid).toEqual([0, 25, 50]);
    expect(m.y(45)).toBeCloseTo(12 + 162 * (1 - 45 / 50));
    expect(m.bars[1].height).toBe(0); // 20 s is 0 minutes
    expect(chartModel([{ day: '2025-03-01', seconds: 40 }], 180).bars[0].height).toBe(3);
    expect(chartModel(days([0]), 0).top).toBe(10);
    expect(chartModel(days([61]), 30).top).toBe(70);
  });

  test('the goal label stays inside the chart when the goal is its top', () => {
    const top = chartModel(days([5, 10]), 30);
    expect(top.top).toBe(30);
    // Its tallest letters need 12 px above the baseline; under the line when there is no room above.
    expect(goalLabelY(top.y(30))).toBeGreaterThan(top.y(30));
    expect(goalLabelY(top.y(30)) - 12).toBeGreaterThanOrEqual(0);
    const mid = chartModel(days([60]), 30);
    expect(goalLabelY(mid.y(30))).toBe(mid.y(30) - 5);
  });

  test('labels every seventh bar back from today, and today', () => {
    const m = chartModel(days(Array.from({ length: 30 }, () => 1)), 30);
    expect(m.bars.flatMap((b, i) => (b.labelled ? [i] : []))).toEqual([1, 8, 15, 22, 29]);
    expect(m.bars[29].today).toBe(true);
    expect(m.bars[0].date).toBe('3/1');
  });

  test('bars that reach the goal', () => {
    const m = chartModel(days([30, 29, 0]), 30);
    expect(m.bars.map((b) => b.reached)).toEqual([true, false, false]);
  });
});

test('ring, card lines and hours', () => {
  expect(ringFraction(30, 30)).toBe(1);
  expect(ringFraction(45, 30)).toBe(1);
  expect(ringFraction(5, 0)).toBe(0);
  const long = 'x'.repeat(35);
  expect(cardLine(long)).toBe(`${'x'.repeat(33)}…`);
  expect(cardLine('x'.repeat(34))).toBe('x'.repeat(34));
  expect(recapHours(5_400_000)).toBe('1500');
  expect(recapHours(1860)).toBe('0.5');
  expect(recapHours(0)).toBe('0');
  // 29 seconds round to no minute: not worth naming.
  const top = [{ name: 'A', seconds: 600 }, { name: 'B', seconds: 30 }, { name: 'C', seconds: 29 }, { name: 'D', seconds: 0 }];
  expect(namedTop(top).map((e) => e.name)).toEqual(['A', 'B']);
});

describe('reading meter', () => {
  afterEach(() => vi.useRealTimers());

  test('counts focused, active time and page turns; idle time and backward moves add nothing', () => {
    let now = 0;
    const sent: unknown[][] = [];
    const meter = new ReadingMeter('b', (...s) => sent.push(s), () => now);
    meter.report('p1', 0.1);
    meter.report('p2', 0.15);
    meter.report('p2', 0.12);
    meter.report('p3', 0.2);
    for (let i = 0; i < 6; i++) {
      now += TICK_MS;
      meter.tick(i !== 2);
    }
    meter.flush();
    expect(sent).toHaveLength(1);
    const [id, seconds, pages, progress] = sent[0] as [string, number, number, number];
    expect([id, seconds, pages]).toEqual(['b', 25, 2]);
    expect(progress).toBeCloseTo(0.13);
    // Nothing new: nothing is sent.
    meter.flush();
    expect(sent).toHaveLength(1);
    // Two minutes without activity stop the clock, read-aloud keeps it running.
    now += 2 * 60 * 1000;
    meter.tick(true);
    meter.flush();
    expect(sent).toHaveLength(1);
    meter.tick(true, true);
    meter.flush();
    expect(sent[1]).toEqual(['b', 5, 0, 0]);
  });

  test('a session across midnight is sent under both local dates', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2024, 11, 31, 23, 59, 40));
    const sent: string[] = [];
    const meter = new ReadingMeter('b', () => sent.push(localDay()));
    const tick = setInterval(() => meter.tick(true), TICK_MS);
    const send = setInterval(() => meter.flush(), SEND_MS);
    vi.advanceTimersByTime(SEND_MS * 2);
    clearInterval(tick);
    clearInterval(send);
    expect(sent).toEqual(['2025-01-01', '2025-01-01']);
    vi.setSystemTime(new Date(2025, 2, 10, 23, 59, 50));
    const meter2 = new ReadingMeter('b', () => sent.push(localDay()));
    meter2.tick(true);
    meter2.flush();
    vi.setSystemTime(new Date(2025, 2, 11, 0, 0, 20));
    meter2.activity();
    meter2.tick(true);
    meter2.flush();
    expect(sent.slice(2)).toEqual(['2025-03-10', '2025-03-11']);
  });
});
