// Read-aloud in the browser tests: the speech runtime and the tiny test voice installed into a
// server's home, the interface's speech modules bundled for a page, and a speech synthesiser of
// the page that speaks nothing but keeps time.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { homedir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '../../ui');
const runtimeCache = join(process.env.XDG_CACHE_HOME || join(homedir(), '.cache'), 'orvel-reader', 'sherpa-onnx-1.13.8');
const libraries = ['libsherpa-onnx-c-api.so', 'libonnxruntime.so'];

/** The catalogue id the tiny voice is installed under (an English voice with one speaker). */
export const TINY_VOICE = 'piper-en-hfc';

/**
 * Copies a file into place as an install does: beside it first, then renamed over it, so that a
 * speech worker running on the old file keeps its own (writing into a library a process has
 * mapped changes the code it runs).
 */
function putFile(from, to) {
  copyFileSync(from, `${to}.new`);
  renameSync(`${to}.new`, to);
}

/** Installs the runtime from the cache scripts/install-deps fills, and the tiny voice, into a home. */
export function installTinyVoice(home) {
  for (const lib of libraries)
    assert.ok(existsSync(join(runtimeCache, lib)), `the speech runtime is missing from ${runtimeCache}; scripts/install-deps puts it there`);
  const tts = join(home, '.local/share/com.orvel.reader/tts');
  mkdirSync(join(tts, 'runtime'), { recursive: true });
  for (const lib of libraries) putFile(join(runtimeCache, lib), join(tts, 'runtime', lib));
  const voice = join(tts, 'voices', TINY_VOICE);
  mkdirSync(join(voice, 'tiny'), { recursive: true });
  for (const f of ['tiny.onnx', 'tokens.txt'])
    putFile(join(here, '../../tests/fixtures/speech/tiny-voice', f), join(voice, 'tiny', f));
  writeFileSync(join(voice, '.installed'), 'tiny.tar.bz2');
}

/**
 * The interface's modules named by `entry` as one script for a page of the served interface
 * (which holds the bridge's token); by default the speech modules: `window.__speech` gets the
 * playback engine, the player and the settings.
 */
export async function speechBundle(entry = join(here, 'speech_entry.js')) {
  const require = createRequire(join(ui, 'package.json'));
  const vite = await import(pathToFileURL(require.resolve('vite')).href);
  const out = await vite.build({
    configFile: false,
    root: ui,
    // Library builds leave the mode to the host; this page is the production interface.
    define: { 'process.env.NODE_ENV': '"production"' },
    logLevel: 'silent',
    build: { write: false, minify: false, lib: { entry, formats: ['iife'], name: 'orvelSpeechTest' } },
  });
  return (Array.isArray(out) ? out[0] : out).output[0].code;
}

/** Chromium's flags for pages that play sound without a gesture (headless audio runs its clock on a fake output). */
export const AUDIO_FLAGS = ['--autoplay-policy=no-user-gesture-required'];

/**
 * A speech synthesiser for the page that speaks nothing: each utterance starts at once and ends
 * after 60 ms per character at rate 1, so that the web-speech path keeps deterministic time.
 * Like a real one, it fails an utterance it has no voice for.
 */
export function fakeSpeechSynthesis(langs = null) {
  // `langs` (such as ["en"]) keeps only the voices of those languages; [] leaves none.
  const voices = [
    { voiceURI: 'fake-ko', name: 'Fake Korean', lang: 'ko-KR', localService: true, default: true },
    { voiceURI: 'fake-en', name: 'Fake English', lang: 'en-US', localService: true, default: false },
  ].filter((v) => !Array.isArray(langs) || langs.some((l) => v.lang.startsWith(l)));
  const queue = [];
  let current = null;
  const synth = new EventTarget();
  const fire = (u, type) => {
    const e = new Event(type);
    u.dispatchEvent?.(e);
    u[`on${type}`]?.(e);
  };
  const next = () => {
    if (current || queue.length === 0) return;
    current = queue.shift();
    const u = current;
    setTimeout(() => {
      if (voices.length === 0) {
        current = null;
        const e = new Event('error');
        e.error = 'synthesis-failed';
        u.onerror?.(e);
        return next();
      }
      fire(u, 'start');
      u.__timer = setTimeout(() => {
        if (current !== u) return;
        current = null;
        fire(u, 'end');
        next();
      }, (60 * u.text.length) / (u.rate || 1));
    }, 0);
  };
  Object.assign(synth, {
    speaking: false,
    paused: false,
    pending: false,
    getVoices: () => voices,
    speak(u) {
      queue.push(u);
      next();
    },
    cancel() {
      const u = current;
      queue.length = 0;
      current = null;
      if (u) {
        clearTimeout(u.__timer);
        const e = new Event('error');
        e.error = 'interrupted';
        u.onerror?.(e);
      }
    },
    pause() {},
    resume() {},
  });
  class Utterance extends EventTarget {
    constructor(text) {
      super();
      Object.assign(this, { text, lang: '', voice: null, rate: 1, pitch: 1, volume: 1 });
    }
  }
  Object.defineProperty(window, 'speechSynthesis', { value: synth, configurable: true });
  Object.defineProperty(window, 'SpeechSynthesisUtterance', { value: Utterance, configurable: true });
}
