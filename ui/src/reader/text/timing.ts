// The steps of building and showing a chapter as user-timing measures ("ov-text:<step>"), which
// the reader bench reads in both engines; each step keeps only its latest measure.
export function timed<T>(step: string, fn: () => T): T {
  const t0 = performance.now();
  try {
    return fn();
  } finally {
    const name = `ov-text:${step}`;
    try {
      performance.clearMeasures(name);
      performance.measure(name, { start: t0, end: performance.now() });
    } catch {
      // No user timing here (a test's DOM): nothing to record.
    }
  }
}
