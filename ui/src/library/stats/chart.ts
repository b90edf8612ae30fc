// Geometry of the daily chart and the goal ring, kept apart from the drawing so it can be checked.
import type { DayTotal } from './types';

export const CHART_W = 760;
export const CHART_H = 200;
const LEFT = 34;
const RIGHT = 756;
const TOP_Y = 12;
const BASE_Y = 174;

export const toMinutes = (seconds: number) => Math.round(seconds / 60);

export interface ChartBar {
  x: number;
  width: number;
  height: number;
  minutes: number;
  date: string;
  today: boolean;
  reached: boolean;
  labelled: boolean;
}

export interface ChartModel {
  top: number;
  y: (m: number) => number;
  grid: number[];
  bars: ChartBar[];
  left: number;
  right: number;
  baseY: number;
}

/** Month and day without leading zeros: "3/7". */
export const shortDate = (day: string) => {
  const [, m, d] = day.split('-');
  return `${Number(m)}/${Number(d)}`;
};

// Room for a label's tallest letters (CJK ones reach higher than Latin) above its baseline.
const LABEL_ASCENT = 12;

/** The baseline of the goal line's label: above the line, or under it when the line is too high for that. */
export const goalLabelY = (lineY: number) => (lineY - 5 >= LABEL_ASCENT ? lineY - 5 : lineY + LABEL_ASCENT + 2);

export function chartModel(daily: DayTotal[], goal: number): ChartModel {
  const n = Math.max(1, daily.length);
  const minutes = daily.map((d) => toMinutes(d.seconds));
  const top = Math.ceil(Math.max(goal, 10, ...minutes) / 10) * 10;
  const y = (m: number) => TOP_Y + (BASE_Y - TOP_Y) * (1 - m / top);
  const slot = (RIGHT - LEFT - 4) / n;
  const last = daily.length - 1;
  const bars = daily.map((d, i) => {
    const m = minutes[i];
    return {
      x: LEFT + i * slot + 0.18 * slot,
      width: 0.64 * slot,
      height: m > 0 ? Math.max(3, BASE_Y - y(m)) : 0,
      minutes: m,
      date: shortDate(d.day),
      today: i === last,
      reached: goal > 0 && m >= goal,
      labelled: i === last || i % 7 === last % 7,
    };
  });
  return { top, y, grid: [0, top / 2, top], bars, left: LEFT, right: RIGHT, baseY: BASE_Y };
}

/** The share of the goal the ring shows, between 0 and 1. */
export const ringFraction = (value: number, goal: number) => (goal > 0 ? Math.min(1, value / goal) : 0);

/** Cuts a card line to 33 UTF-16 units and an ellipsis when it is longer than 34. */
export const cardLine = (text: string) => (text.length > 34 ? `${text.slice(0, 33)}…` : text);

/** The entries of a top list that add up to at least a minute, the only ones worth naming. */
export const namedTop = <T extends { seconds: number }>(entries: readonly T[]) => entries.filter((e) => toMinutes(e.seconds) > 0);

/** Hours to one decimal, as a plain number: 1500, 0.5, 0. */
export const recapHours = (seconds: number) => String(Math.round((seconds / 3600) * 10) / 10);
