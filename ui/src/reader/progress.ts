// What the screen does with the views' location reports: the debounced progress save, the
// finished mark once per screen, and the reading-rate estimate of the time left.
import { loadLocal, saveLocal } from './settings';

export interface Reported {
  position: string;
  progress: number;
}

export interface ProgressSink {
  save(position: string, progress: number): void;
  finish(): void;
}

export const SAVE_DELAY_MS = 800;

export class ProgressKeeper {
  private latest: Reported | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private finished = false;
  private first: { at: number; progress: number } | null = null;
  private rate: number | null = null;
  private saved: string | null = null;

  constructor(private bookId: string, private sink: ProgressSink, private now: () => number = Date.now) {
    const stored = loadLocal<unknown>(`ov.rate.${bookId}`, null);
    if (typeof stored === 'number' && stored > 0 && Number.isFinite(stored)) this.rate = stored;
  }

  report(r: Reported) {
    this.latest = r;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.flush(), SAVE_DELAY_MS);
    if (!this.finished && r.progress >= 0.995) {
      this.finished = true;
      this.sink.finish();
    }
    const t = this.now();
    if (this.first === null) this.first = { at: t, progress: r.progress };
    else {
      const minutes = (t - this.first.at) / 60000;
      const gained = r.progress - this.first.progress;
      if (minutes > 1 && gained > 0.0005) {
        this.rate = gained / minutes;
        saveLocal(`ov.rate.${this.bookId}`, this.rate);
      }
    }
  }

  /** Sends the latest location now (unload, unmount, leaving the book). */
  flush() {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    const r = this.latest;
    if (!r || r.position === this.saved) return;
    this.saved = r.position;
    this.sink.save(r.position, r.progress);
  }

  /** Minutes left at the current rate, or null without one. */
  minutesLeft(progress: number): number | null {
    if (this.rate === null || this.rate <= 0) return null;
    return (1 - progress) / this.rate;
  }

  dispose() {
    this.flush();
  }
}

/** The bottom bar's estimate is shown above half a minute and before the very end. */
export const showsTimeLeft = (minutes: number | null, progress: number) =>
  minutes !== null && minutes > 0.5 && progress < 0.999;
