// Local calendar values that some library commands take: the back end keeps reading days as
// the user's own dates, so the interface computes them in local time.

const pad2 = (n: number) => String(n).padStart(2, '0');

/** The local date of `now` as "YYYY-MM-DD". */
export function localDay(now: Date = new Date()): string {
  return `${String(now.getFullYear()).padStart(4, '0')}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`;
}

/** Unix milliseconds of local midnight on 1 January of `year`. */
export function yearStartMs(year: number): number {
  const d = new Date(0);
  d.setFullYear(year, 0, 1);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}
