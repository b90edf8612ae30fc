// Numbers, dates and durations in the interface language. Intl objects are built once per language.
import type { Language } from './languages';

type TextLookup = (key: string, params?: Record<string, unknown>) => string;

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB'];
const DAY = 86_400;

export function createFormatters(language: () => Language, t: TextLookup) {
  const cache = new Map<string, unknown>();
  function cached<T>(name: string, make: (lang: Language) => T): T {
    const lang = language();
    const id = `${lang}|${name}`;
    let value = cache.get(id) as T | undefined;
    if (value === undefined) {
      value = make(lang);
      cache.set(id, value);
    }
    return value;
  }
  const numberFormat = () => cached('number', (l) => new Intl.NumberFormat(l));
  const oneDecimal = () => cached('1dp', (l) => new Intl.NumberFormat(l, { maximumFractionDigits: 1 }));
  const percentFormat = () =>
    cached('percent', (l) => new Intl.NumberFormat(l, { style: 'percent', maximumFractionDigits: 0 }));
  const dateFormat = () => cached('date', (l) => new Intl.DateTimeFormat(l, { dateStyle: 'medium' }));
  const relativeFormat = () => cached('relative', (l) => new Intl.RelativeTimeFormat(l, { numeric: 'auto' }));

  return {
    number: (value: number) => numberFormat().format(value),
    /** A share from 0 to 1 as a whole percentage. */
    percent: (ratio: number) => percentFormat().format(ratio),
    date: (value: number | Date) => dateFormat().format(value),
    /** A Unix-millisecond time relative to now ("3 minutes ago", "yesterday"). */
    relative(timeMs: number, nowMs: number = Date.now()) {
      const seconds = (timeMs - nowMs) / 1000;
      const abs = Math.abs(seconds);
      const rtf = relativeFormat();
      // Halves round away from zero, so 45 days ago and in 45 days both read as two months.
      const round = (v: number) => Math.sign(v) * Math.round(Math.abs(v)) || 0;
      if (abs < 60) return rtf.format(round(seconds), 'second');
      if (abs < 3600) return rtf.format(round(seconds / 60), 'minute');
      if (abs < DAY) return rtf.format(round(seconds / 3600), 'hour');
      if (abs < 30 * DAY) return rtf.format(round(seconds / DAY), 'day');
      if (abs < 365 * DAY) return rtf.format(round(seconds / (30 * DAY)), 'month');
      return rtf.format(round(seconds / (365 * DAY)), 'year');
    },
    bytes(size: number) {
      let value = size;
      let unit = 0;
      while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
        value /= 1024;
        unit++;
      }
      return `${oneDecimal().format(value)} ${BYTE_UNITS[unit]}`;
    },
    /** Minutes (possibly fractional) as "{h} hr {m} min" or "{m} min". */
    duration(minutes: number) {
      let h = Math.floor(minutes / 60);
      let m = Math.round(minutes - h * 60);
      // 119.6 minutes is "2 hr 0 min", not "1 hr 60 min".
      if (m === 60) {
        h++;
        m = 0;
      }
      return h > 0 ? t('time.hm', { h, m }) : t('time.m', { m });
    },
  };
}

export type Formatters = ReturnType<typeof createFormatters>;
