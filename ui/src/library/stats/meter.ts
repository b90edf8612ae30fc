// Measures active reading time of one open book and hands it to the back end in samples.
export type SendSample = (bookId: string, seconds: number, pages: number, progress: number) => void;

export const TICK_MS = 5000;
export const SEND_MS = 30000;
const IDLE_MS = 2 * 60 * 1000;

export class ReadingMeter {
  private seconds = 0;
  private pages = 0;
  private progress = 0;
  private lastActivity: number;
  private lastPosition: string | null = null;
  private lastProgress: number | null = null;

  constructor(private readonly bookId: string, private readonly send: SendSample, private readonly now = () => Date.now()) {
    this.lastActivity = now();
  }

  /** A location report from the viewer: a new position is a page turn, forward progress adds up. */
  report(position: string | null | undefined, progress: number | null | undefined) {
    const pos = position ?? null;
    if (pos !== null && this.lastPosition !== null && pos !== this.lastPosition) {
      this.pages += 1;
      this.lastActivity = this.now();
    }
    this.lastPosition = pos;
    if (typeof progress === 'number' && Number.isFinite(progress)) {
      if (this.lastProgress !== null && progress > this.lastProgress) this.progress += progress - this.lastProgress;
      this.lastProgress = progress;
    }
  }

  activity() {
    this.lastActivity = this.now();
  }

  /** Every five seconds: the time counts while the window has the focus and the reader is active. */
  tick(focused: boolean, playing = false) {
    if ((focused && this.now() - this.lastActivity < IDLE_MS) || playing) this.seconds += TICK_MS / 1000;
  }

  /** Sends what has gathered since the last sample; nothing when there is nothing. */
  flush() {
    if (this.seconds < 1 && this.pages === 0) return;
    const sample = { seconds: Math.round(this.seconds), pages: this.pages, progress: this.progress };
    this.seconds = 0;
    this.pages = 0;
    this.progress = 0;
    this.send(this.bookId, sample.seconds, sample.pages, sample.progress);
  }
}
