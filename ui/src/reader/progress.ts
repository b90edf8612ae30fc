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

/** A move forward by more than this share of the book at once is a jump (contents, slider, bookmark), not reading. */
const LEAP = 0.1;
/** Pages turned faster than this are being flicked through, not read. */
const FLICK_MINUTES = 1.5 / 60;
/** Longer on one place than this, the reader was away: the step tells nothing of the speed. */
const AWAY_MINUTES = 10;
/** The reading time the speed is taken over: recent reading weighs, one odd page little. */
const WINDOW_MINUTES = 30;

export interface SpeedSample {
  minutes: number;
  gained: number;
}

/**
 * The reader's speed in progress per minute: the time spent on forward steps and what they
 * gained, over the last half hour of reading. Going back, jumping, flicking through pages and
 * time away neither count as reading nor move the speed.
 */
export class ReadingSpeed {
  minutes = 0;
  gained = 0;
  private last: { at: number; progress: number } | null = null;

  constructor(seed?: SpeedSample | null) {
    if (seed) {
      this.minutes = seed.minutes;
      this.gained = seed.gained;
    }
  }

  /** A report of the place; answers whether the speed changed. */
  step(at: number, progress: number): boolean {
    const last = this.last;
    // The same place reported again (a new layout) keeps the time it was reached.
    if (last && progress === last.progress) return false;
    this.last = { at, progress };
    if (!last) return false;
    const gained = progress - last.progress;
    const minutes = (at - last.at) / 60000;
    if (gained <= 0 || gained > LEAP || minutes < FLICK_MINUTES || minutes > AWAY_MINUTES) return false;
    this.minutes += minutes;
    this.gained += gained;
    if (this.minutes > WINDOW_MINUTES) {
      this.gained *= WINDOW_MINUTES / this.minutes;
      this.minutes = WINDOW_MINUTES;
    }
    return true;
  }

  /** Progress per minute once a minute of reading is known, else null. */
  rate(): number | null {
    return this.minutes >= 1 && this.gained > 0.0005 ? this.gained / this.minutes : null;
  }
}

/** A stored speed: the sample, or the rate earlier versions kept (taken as one minute of reading). */
function storedSpeed(value: unknown): SpeedSample | null {
  if (typeof value === 'number' && value > 0 && Number.isFinite(value)) return { minutes: 1, gained: value };
  const v = value as Partial<SpeedSample> | null;
  if (v && typeof v === 'object' && typeof v.minutes === 'number' && typeof v.gained === 'number'
    && Number.isFinite(v.minutes) && Number.isFinite(v.gained) && v.minutes > 0 && v.gained > 0) {
    return { minutes: Math.min(v.minutes, WINDOW_MINUTES), gained: v.gained };
  }
  return null;
}

export class ProgressKeeper {
  private latest: Reported | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private finished = false;
  private speed: ReadingSpeed;
  private saved: string | null = null;

  constructor(private bookId: string, private sink: ProgressSink, private now: () => number = Date.now) {
    this.speed = new ReadingSpeed(storedSpeed(loadLocal<unknown>(`ov.rate.${bookId}`, null)));
  }

  report(r: Reported) {
    this.latest = r;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.flush(), SAVE_DELAY_MS);
    if (!this.finished && r.progress >= 0.995) {
      this.finished = true;
      this.sink.finish();
    }
    if (this.speed.step(this.now(), r.progress) && this.speed.rate() !== null) {
      saveLocal(`ov.rate.${this.bookId}`, { minutes: this.speed.minutes, gained: this.speed.gained });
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

  /** Minutes the rest of the book takes at the reader's speed, or null before it is known. */
  minutesLeft(progress: number): number | null {
    const rate = this.speed.rate();
    if (rate === null || rate <= 0) return null;
    return (1 - Math.min(1, Math.max(0, progress))) / rate;
  }

  dispose() {
    this.flush();
  }
}

/** The bottom bar's estimate is shown above half a minute and before the very end. */
export const showsTimeLeft = (minutes: number | null, progress: number) =>
  minutes !== null && minutes > 0.5 && progress < 0.999;
