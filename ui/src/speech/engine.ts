// The read-aloud engine as the reader and the bar drive it: start, pause, jumps, the sleep timer,
// listening-time estimates, the media keys and the warm-up of local voices before play.
import { uiSettings, updateUiSettings } from '../stores/settings';
import { loadCloudProviders, refreshSpeechStatus, speechApi } from './api';
import type { Timer } from './engineParts';
import { clamp, countSpoken } from './plans';
import { busy, ReadAloudCore, type SleepSetting } from './reading';
import type { ReadAloudProvider } from './types';
import { chooseNeuralVoice } from './voices';

export type { ReadAloudEngineOptions, ReadAloudState, ReadAloudStatus, SleepSetting } from './reading';

export class ReadAloudEngine extends ReadAloudCore {
  private bookProgress = 0;
  private chapterCount = 1;
  private sleepTimer: Timer | null = null;
  /** The characters after the chapter being read, judged when its estimate was first asked for. */
  private beyond: { queue: unknown; chars: number } | null = null;

  async start(provider: ReadAloudProvider) {
    if (!this.synth && uiSettings().audio.backend === 'system') {
      this.set({ error: 'unsupported' });
      return;
    }
    this.stop();
    this.provider = provider;
    this.engineDown = false;
    this.engineFails = 0;
    const t = this.token;
    this.set({ status: 'loading', error: null });
    this.media.install({
      play: () => this.resume(),
      pause: () => this.pause(),
      stop: () => this.stop(),
      nexttrack: () => this.nextSentence(),
      previoustrack: () => this.prevSentence(),
    });
    const kind = this.kind();
    if (kind === 'neural') await refreshSpeechStatus();
    else if (kind === 'cloud') await loadCloudProviders();
    try {
      let list = await provider.begin();
      while (list.length === 0 && this.st.sleep !== 'chapter') {
        const next = await provider.advance();
        if (next === null) break;
        list = next;
      }
      if (this.provider !== provider || this.destroyed) return;
      if (t !== this.token) return this.adoptPaused(list);
      if (list.length === 0) return this.stop();
      this.queue = list;
      this.launch(this.speakAt(0));
    } catch (e) {
      if (t === this.token) this.failWith(e);
    }
  }

  pause() {
    if (!busy(this.st.status)) return;
    this.token++;
    this.cancelOutput();
    this.set({ status: 'paused', translating: false });
  }

  resume() {
    if (this.st.status !== 'paused') return;
    const i = this.heardIndex();
    if (!this.queue[i]) {
      if (this.provider) void this.start(this.provider);
      else this.stop();
      return;
    }
    this.launch(this.speakAt(i));
  }

  toggle(provider?: ReadAloudProvider | null) {
    if (busy(this.st.status)) this.pause();
    else if (this.st.status === 'paused') this.resume();
    else if (provider) void this.start(provider);
  }

  nextSentence() {
    if (this.st.status === 'idle') return;
    const i = this.st.index;
    const last = i >= this.queue.length - 1;
    if (this.advancing && last) return;
    if (!last) {
      this.launch(this.speakAt(i + 1));
      return;
    }
    this.token++;
    this.cancelOutput();
    this.nextGap = 0;
    this.playT0 = this.clock.now();
    this.launch(this.sentenceDone(i, this.token));
  }

  prevSentence() {
    if (this.st.status === 'idle') return;
    this.launch(this.speakAt(Math.max(0, this.st.index - 1)));
  }

  /** After a settings change: try the chosen kind again and replay the current sentence with it. */
  refresh() {
    this.engineDown = false;
    this.engineFails = 0;
    if (busy(this.st.status)) this.launch(this.speakAt(this.heardIndex()));
  }

  /**
   * The sentence being heard: the one marked on the page. The loop works ahead of the audio (the
   * next sentence is planned and queued while this one plays), so `at` may already be past it.
   */
  private heardIndex() {
    return this.queue[this.st.index] && this.st.index <= this.at ? this.st.index : this.at;
  }

  reveal() {
    if (this.st.status === 'idle') return;
    const s = this.queue[this.at];
    if (!s) return;
    this.provider?.show(s);
    this.sweep.repaint(s);
  }

  setSleep(value: SleepSetting) {
    if (this.sleepTimer !== null) this.clock.clearInterval(this.sleepTimer);
    this.sleepTimer = null;
    const minutes = typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
    if (value === 'chapter' || minutes === 0) {
      this.set({ sleep: value === 'chapter' ? 'chapter' : 0, sleepEndsAt: null });
      return;
    }
    const endsAt = this.clock.now() + minutes * 60_000;
    updateUiSettings({ tts: { sleepMinutes: minutes } });
    this.set({ sleep: minutes, sleepEndsAt: endsAt });
    this.sleepTimer = this.clock.setInterval(() => {
      if (this.clock.now() < endsAt) return this.notify();
      if (this.sleepTimer !== null) this.clock.clearInterval(this.sleepTimer);
      this.sleepTimer = null;
      this.pause();
      this.set({ sleep: 0, sleepEndsAt: null });
    }, 1000);
  }

  /** Minutes of listening left in the chapter and in the book, at the learned reading speed. */
  estimates(): { chapter: number; book: number } | null {
    if (this.st.status === 'idle' || this.queue.length === 0) return null;
    const cpm = this.speed.cpm() * Math.max(0.25, uiSettings().tts.rate);
    let rest = 0;
    let all = 0;
    this.queue.forEach((s, i) => {
      const n = countSpoken(s.text);
      all += n;
      if (i >= this.st.index) rest += n;
    });
    // What lies beyond this chapter is judged once per chapter: the reading place moves with the
    // pages read aloud, and judging again from it would make the book's estimate jump about.
    if (this.beyond?.queue !== this.queue) {
      const count = Math.max(1, this.provider?.chapterCount?.() ?? this.chapterCount);
      this.beyond = { queue: this.queue, chars: Math.max(0, (1 - this.bookProgress) * all * count - rest) };
    }
    const chapter = rest / cpm;
    return { chapter, book: Math.max(chapter, (rest + this.beyond.chars) / cpm) };
  }

  setBookInfo(progress: number, chapterCount: number) {
    this.bookProgress = clamp(progress, 0, 1);
    const count = Number.isFinite(chapterCount) ? Math.max(1, chapterCount) : 1;
    if (count !== this.chapterCount) this.beyond = null;
    this.chapterCount = count;
  }

  setMetadata(title: string, author: string | null | undefined) {
    this.media.metadata(title, author ?? '');
  }

  /** Has the back end load the local voice before the user presses play. */
  async warmUp() {
    try {
      const kind = this.kind();
      if (kind === 'cloud') await loadCloudProviders();
      if (kind !== 'neural') return;
      await refreshSpeechStatus();
      const v = chooseNeuralVoice('ko');
      if (v) await speechApi.synthesize({ voice: v.voice, text: '안녕', sid: v.sid, speed: 1, lang: null, steps: 2 });
    } catch {
      // Only a head start; playback asks again.
    }
  }

  /** Plans and synthesises the start of the reading position while idle, so play sounds at once. */
  async preheat(provider: ReadAloudProvider) {
    if (!provider.peek || this.st.status !== 'idle' || this.kind() !== 'neural') return;
    const t = this.token;
    const idle = () => this.st.status === 'idle' && t === this.token;
    try {
      const list = (await provider.peek()).slice(0, 8);
      if (list.length === 0 || !idle()) return;
      const pieces = await this.plans.prepareTexts(list.map((s) => s.text))[0];
      if (idle()) this.player.prefetch(this.plans.requestsOf(pieces.slice(0, 3)));
    } catch {
      // Only a head start.
    }
  }

  destroy() {
    this.stop();
    this.destroyed = true;
    if (this.sleepTimer !== null) this.clock.clearInterval(this.sleepTimer);
    this.sleepTimer = null;
    this.set({ sleep: 0, sleepEndsAt: null });
    this.player.destroy();
    this.media.uninstall();
  }

  revive() {
    this.destroyed = false;
  }

}
