// What the audio feature keeps running while a book is open: the local voice warmed up and the
// reading place prepared, the tray and the remote keys pointed at this book's engine, a pause
// when the sound output changes, the ambient sound, and the voice engines freed after the book
// closes.
import { useEffect, useRef } from 'react';
import { showToast } from '../controls/toasts';
import { t } from '../i18n';
import { uiSettings, useUiSettings } from '../stores/settings';
import type { ReaderContext } from '../reader/overlays';
import { ambientPlayer } from './ambient';
import { speechApi } from './api';
import { setActiveController } from './voices';

export const WARM_UP_AFTER_MS = 1500;
export const PREHEAT_AFTER_MS = 2500;
export const UNLOAD_AFTER_MS = 1500;

/** The set of sound outputs as one text: each output's device and group id, sorted. */
export function outputIdentity(devices: readonly { kind: string; deviceId: string; groupId: string }[]): string {
  return devices
    .filter((d) => d.kind === 'audiooutput')
    .map((d) => `${d.deviceId}:${d.groupId}`)
    .sort()
    .join('|');
}

const mediaDevices = (): MediaDevices | null =>
  typeof navigator !== 'undefined' && typeof navigator.mediaDevices?.enumerateDevices === 'function' ? navigator.mediaDevices : null;

async function currentOutputs(): Promise<string> {
  try {
    return outputIdentity(await mediaDevices()!.enumerateDevices());
  } catch {
    return '';
  }
}

const busy = (status: string) => status === 'playing' || status === 'loading';

/** Open books (a split view shows two). */
let openBooks = 0;

export function AudioOverlay({ ctx }: { ctx: ReaderContext }) {
  const engine = ctx.tts;
  const comic = ctx.opened.book.kind === 'comic';
  const title = ctx.opened.book.title;
  const ambient = useUiSettings().audio.ambient;
  const live = useRef(ctx);
  live.current = ctx;

  // The local voice loads while the reader settles in.
  useEffect(() => {
    if (!engine || comic) return;
    // Not while reading already: the voice is loaded by then.
    const timer = setTimeout(() => {
      if (engine.state.status === 'idle') void engine.warmUp();
    }, WARM_UP_AFTER_MS);
    return () => clearTimeout(timer);
  }, [engine, comic]);

  // The start of the reading place is prepared once the reader stays there.
  const position = ctx.location?.position ?? null;
  const hasProvider = !!ctx.handle?.tts;
  useEffect(() => {
    if (!engine || comic || !hasProvider) return;
    const timer = setTimeout(() => {
      const provider = live.current.handle?.tts;
      if (provider) void engine.preheat(provider);
    }, PREHEAT_AFTER_MS);
    return () => clearTimeout(timer);
  }, [engine, comic, hasProvider, position]);

  // The tray menu and the global shortcuts act on this book's engine.
  useEffect(() => {
    if (!engine) return;
    setActiveController({ engine, provider: () => live.current.handle?.tts ?? null, title });
    return () => setActiveController(null);
  }, [engine, title]);

  const progress = ctx.location?.progress ?? ctx.opened.book.progress ?? 0;
  const chapters = ctx.opened.chapterCount;
  useEffect(() => {
    engine?.setBookInfo(progress, chapters);
  }, [engine, progress, chapters]);

  // The tray shows whether this book is being read; it forgets the book when it closes.
  useEffect(() => {
    if (!engine) return;
    let last: string | null = null;
    const off = engine.subscribe((s) => {
      const playing = busy(s.status);
      const background = uiSettings().audio.backgroundPlayback === true;
      const key = `${playing}|${background}`;
      if (key === last) return;
      last = key;
      speechApi.setPlaying(playing, background, title).catch(() => {});
    });
    return () => {
      off();
      speechApi.setPlaying(false, false, '').catch(() => {});
    };
  }, [engine, title]);

  // Headphones unplugged (or another output chosen) while reading: pause rather than play aloud.
  useEffect(() => {
    const devices = mediaDevices();
    if (!engine || !devices) return;
    let known = '';
    let alive = true;
    void currentOutputs().then((id) => {
      if (alive) known = id;
    });
    const changed = async () => {
      const now = await currentOutputs();
      if (!alive) return;
      const before = known;
      known = now;
      if (before !== '' && now !== before && uiSettings().audio.pauseOnDeviceChange && busy(engine.state.status)) {
        engine.pause();
        showToast(t('audio.devicePaused'), 'info');
      }
    };
    devices.addEventListener?.('devicechange', changed);
    return () => {
      alive = false;
      devices.removeEventListener?.('devicechange', changed);
    };
  }, [engine]);

  useEffect(() => {
    ambientPlayer.play(ambient.kind, ambient.volume);
  }, [ambient.kind, ambient.volume]);
  useEffect(() => () => ambientPlayer.stop(), []);

  // With no book open the local voice engines give their memory back.
  useEffect(() => {
    openBooks++;
    return () => {
      openBooks--;
      setTimeout(() => {
        if (openBooks === 0) void speechApi.unload().catch(() => {});
      }, UNLOAD_AFTER_MS);
    };
  }, []);

  return null;
}
