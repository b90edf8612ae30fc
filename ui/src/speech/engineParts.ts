// The read-aloud engine's smaller parts: the pause a page layout asks for between two sentences,
// the progress sweep over the sentence being spoken, the learned reading speed and the operating
// system's media controls.
import { uiSettings, updateUiSettings } from '../stores/settings';
import { countSpoken } from './plans';
import type { ReadAloudProvider, Sentence } from './types';

export type Timer = ReturnType<typeof setTimeout>;

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): Timer;
  clearTimeout(t: Timer): void;
  setInterval(fn: () => void, ms: number): Timer;
  clearInterval(t: Timer): void;
}

const BLOCKS = 'p, h1, h2, h3, h4, h5, h6, li, blockquote, pre, dd, dt, figcaption, caption, td, th, div, section, article, aside';
const PARAGRAPH_PAUSE = 650;
const HEADING_PAUSE = 850;

function blockOf(range: Range | null): Element | null {
  const node = range?.startContainer;
  if (!node) return null;
  const el = node.nodeType === 1 ? (node as Element) : node.parentElement;
  return el?.closest(BLOCKS) ?? null;
}

const isHeading = (el: Element) => /^h[1-6]$/i.test(el.localName) || el.getAttribute('role') === 'heading';

/** The pause (ms, unscaled) between two sentences that the page's blocks ask for. */
export function boundaryPause(a: Range | null, b: Range | null): number {
  const x = blockOf(a);
  const y = blockOf(b);
  if (!x || !y || x === y) return 0;
  return isHeading(x) || isHeading(y) ? HEADING_PAUSE : PARAGRAPH_PAUSE;
}

const SWEEP_FRAME_MS = 90;

interface SweepState {
  sentence: Sentence;
  from: number;
  span: number;
  ms: number;
  t0: number;
  token: number;
  painted: number;
}

/** Marks the spoken part of the sentence while a piece plays, at the pace of its audio. */
export class Sweep {
  private cur: SweepState | null = null;
  private timer: Timer | null = null;

  constructor(
    private clock: Clock,
    private token: () => number,
    private target: () => ReadAloudProvider | null,
  ) {}

  start(sentence: Sentence, from: number, span: number, durationS: number, token: number) {
    if (!this.target()) return;
    this.stop();
    const ms = Math.max(50, durationS * 1000);
    this.cur = { sentence, from, span, ms, t0: this.clock.now(), token, painted: from };
    this.paint();
    if (this.cur) this.timer = this.clock.setInterval(() => this.paint(), SWEEP_FRAME_MS);
  }

  /** Stops painting; the mark stays where it is. */
  stop() {
    if (this.timer !== null) this.clock.clearInterval(this.timer);
    this.timer = null;
  }

  /** Paints the sentence as fully spoken. */
  complete(sentence: Sentence) {
    this.stop();
    const target = this.target();
    if (!target) return;
    target.progress?.(sentence, 1);
    if (this.cur?.sentence === sentence) this.cur.painted = 1;
  }

  /** Paints the mark again (the page redrew the sentence). */
  repaint(sentence: Sentence) {
    const cur = this.cur;
    if (!cur || cur.sentence !== sentence) return;
    if (this.timer !== null) this.paint();
    else this.target()?.progress?.(sentence, cur.painted);
  }

  private paint() {
    const cur = this.cur;
    const target = this.target();
    if (!cur || !target || cur.token !== this.token()) return this.stop();
    const elapsed = this.clock.now() - cur.t0;
    cur.painted = Math.min(1, cur.from + cur.span * Math.min(1, elapsed / cur.ms));
    target.progress?.(cur.sentence, cur.painted);
    if (elapsed >= cur.ms) this.stop();
  }
}

const SAMPLES_KEPT = 30;
const SAVE_EVERY = 10;
const MIN_CHARS = 8;
const DEFAULT_CPM = 350;

/** Characters (letters and digits) per minute at rate 1, learned from what was actually heard. */
export class ReadingSpeed {
  private samples: number[] = [];
  private kept = 0;
  private running: { chars: number; t0: number } | null = null;

  /** The learned speed, or the saved one before anything was measured. */
  cpm(): number {
    if (this.samples.length > 0) return this.samples.reduce((a, b) => a + b, 0) / this.samples.length;
    const saved = uiSettings().audio.cpm;
    return Number.isFinite(saved) && saved > 0 ? saved : DEFAULT_CPM;
  }

  /** A piece of synthesised audio of known duration. */
  sample(text: string, durationS: number) {
    const chars = countSpoken(text);
    if (chars >= MIN_CHARS && durationS > 0) this.add(chars / (durationS / 60));
  }

  /** A web-view utterance started; its speed is known when it ends. */
  begin(text: string, now: number) {
    const chars = countSpoken(text);
    this.running = chars >= MIN_CHARS ? { chars, t0: now } : null;
  }

  end(now: number) {
    const r = this.running;
    this.running = null;
    if (r) this.add(r.chars / ((now - r.t0) / 60_000));
  }

  cancel() {
    this.running = null;
  }

  private add(perMinute: number) {
    const cpm = perMinute / Math.max(0.25, uiSettings().tts.rate);
    if (!Number.isFinite(cpm) || cpm < 60 || cpm > 2000) return;
    this.samples.push(cpm);
    if (this.samples.length > SAMPLES_KEPT) this.samples.shift();
    this.kept++;
    if (this.kept % SAVE_EVERY === 0) updateUiSettings({ audio: { cpm: Math.round(this.cpm()) } });
  }
}

type MediaAction = 'play' | 'pause' | 'stop' | 'nexttrack' | 'previoustrack';
const ACTIONS: MediaAction[] = ['play', 'pause', 'stop', 'nexttrack', 'previoustrack'];

/** The operating system's media keys and now-playing display. */
export class MediaControls {
  constructor(private session: MediaSession | null) {}

  install(handlers: Record<MediaAction, () => void>) {
    for (const action of ACTIONS) {
      try {
        this.session?.setActionHandler(action, handlers[action]);
      } catch {
        // An action this system does not know.
      }
    }
  }

  uninstall() {
    for (const action of ACTIONS) {
      try {
        this.session?.setActionHandler(action, null);
      } catch {
        // As above.
      }
    }
    if (this.session) this.session.playbackState = 'none';
  }

  playbackState(status: 'idle' | 'loading' | 'playing' | 'paused') {
    if (!this.session) return;
    this.session.playbackState = status === 'playing' || status === 'loading' ? 'playing' : status === 'paused' ? 'paused' : 'none';
  }

  metadata(title: string, artist: string) {
    if (this.session && typeof MediaMetadata === 'function') this.session.metadata = new MediaMetadata({ title, artist });
  }
}
