// The reader's invisible companion that records reading time for the statistics.
import { useEffect, useMemo } from 'react';
import { libraryApi } from '../api';
import type { ReaderLocation } from '../../reader/text/engine';
import { ReadingMeter, SEND_MS, TICK_MS } from './meter';

export function ReadingTracker({ bookId, location }: { bookId: string; location: ReaderLocation | null }) {
  const meter = useMemo(
    () => new ReadingMeter(bookId, (id, s, p, pr) => void libraryApi.logReading(id, s, p, pr).catch(() => {})),
    [bookId],
  );

  useEffect(() => {
    if (location) meter.report(location.position, location.progress);
  }, [location, meter]);

  useEffect(() => {
    const active = () => meter.activity();
    const flush = () => meter.flush();
    const events = ['keydown', 'wheel', 'pointerdown', 'mousemove'] as const;
    for (const e of events) window.addEventListener(e, active, { passive: true, capture: true });
    window.addEventListener('beforeunload', flush);
    const tick = setInterval(() => meter.tick(document.hasFocus()), TICK_MS);
    const send = setInterval(flush, SEND_MS);
    return () => {
      for (const e of events) window.removeEventListener(e, active, { capture: true });
      window.removeEventListener('beforeunload', flush);
      clearInterval(tick);
      clearInterval(send);
      meter.flush();
    };
  }, [meter]);

  return null;
}
