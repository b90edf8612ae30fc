// The real window under Xvfb: the read-aloud shortcuts of the settings are registered with the
// desktop (keybinder), and Ctrl+Alt+Space pressed on the X server, while the window is not even
// asked for focus, starts and then stops reading the open book with the installed voice. The
// shell traces every call of the page into the log, which is what this test reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { endProgram, haveCommands, launchDesktop, storeSettings } from './support/desktop.mjs';
import { epub } from './support/epub.mjs';

import { installTinyVoice, TINY_VOICE } from './support/speech.mjs';
import { sleep, waitFor } from './support/wait.mjs';

const skip = !haveCommands('xvfb-run', 'xdotool', 'dbus-run-session') && 'xvfb-run, xdotool or dbus-run-session is not installed';
const slow = { timeout: 60000, every: 200 };
const soon = { timeout: 15000, every: 100 };

/** Starts the program on its own screen with `book` to open; answers what the test needs. */
async function startDesktop(home, book) {
  const { log, child, pid, xenv } = await launchDesktop(home, { book });
  /** The page's calls so far, by name. */
  const calls = () => [...readFileSync(log, 'utf8').matchAll(/ipc: (\S+)/g)].map((m) => m[1]);
  return {
    log,
    calls,
    count: (name) => calls().filter((c) => c === name).length,
    /** Presses keys on the X server, as the keyboard would, to whichever window has the focus. */
    press: (keys) => {
      const r = spawnSync('xdotool', ['key', '--clearmodifiers', keys], { env: xenv, encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
    },
    stop: () => endProgram(pid, child),
  };
}

const BOOK = epub({
  title: 'Walden',
  chapters: [{
    title: 'Economy',
    body: '<h1>Economy</h1>' + Array.from({ length: 12 }, (_, i) =>
      `<p>When I wrote the following pages, or rather the bulk of them, I lived alone in the woods. This is sentence ${i + 1}.</p>`).join(''),
  }],
});

test('Ctrl+Alt+Space pressed anywhere starts and stops reading the open book', { skip, timeout: 240000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'orvel-shortcuts-'));
  try {
    installTinyVoice(home);
    const book = join(home, 'books', 'Walden.epub');
    mkdirSync(join(home, 'books'), { recursive: true });
    writeFileSync(book, BOOK);
    await storeSettings(home, {
      theme: 'light', locale: 'en', ui: { onboarded: true },
      audio: { backend: 'neural', neuralVoice: TINY_VOICE, neuralSid: 0 },
    });

    const d = await startDesktop(home, book);
    try {
      // The three combinations of the settings, each registered once.
      await waitFor(() => d.count('plugin:global-shortcut|register') >= 3, 'the shortcuts to be registered', slow);
      // The book opens in the reader, and the reader's warm-up and preparation settle.
      await waitFor(() => d.count('open_book') >= 1, 'the book to open', slow);
      await waitFor(() => d.count('audio_status') >= 1, 'the read-aloud overlay', soon);
      await sleep(6000);
      assert.equal(d.count('audio_set_playing'), 0, 'nothing reads before the press');
      const before = { playing: d.count('audio_set_playing'), synth: d.count('audio_synthesize') };

      d.press('ctrl+alt+space');
      // Reading starts: the playing state is reported and sentences are synthesised.
      await waitFor(() => d.count('audio_set_playing') > before.playing, 'reading to start', soon);
      await waitFor(() => d.count('audio_synthesize') > before.synth, 'a sentence to be synthesised', soon);
      const started = d.count('audio_set_playing');

      // The same press pauses it again.
      d.press('ctrl+alt+space');
      await waitFor(() => d.count('audio_set_playing') > started, 'reading to stop', soon);
      assert.equal(d.count('plugin:global-shortcut|register'), 3);
      assert.doesNotMatch(readFileSync(d.log, 'utf8'), /PANIC/);
    } finally {
      await d.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
