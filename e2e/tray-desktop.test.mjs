// The real window under Xvfb with a session bus: closing it while read-aloud plays in the
// background hides it into the tray icon, whose menu (reached as a desktop's panel reaches it,
// through the indicator's D-Bus menu) relabels, controls the player, brings the window back and
// quits. Everything is done as the user does it: the book is opened from the command line,
// Ctrl+Alt+Space starts reading it with the installed voice, and the pointer presses the title
// bar's close button. What the page tells the back end is read from the shell's trace in the log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { haveCommands, launchDesktop, stopGroup, storeSettings } from './support/desktop.mjs';
import { epub } from './support/epub.mjs';

import { installTinyVoice, TINY_VOICE } from './support/speech.mjs';
import { sleep, waitFor } from './support/wait.mjs';

const skip = !haveCommands('xvfb-run', 'xwininfo', 'xdotool', 'gdbus', 'dbus-run-session') &&
  'xvfb-run, xwininfo, xdotool, gdbus or dbus-run-session is not installed';
const slow = { timeout: 60000, every: 200 };
const soon = { timeout: 15000, every: 100 };
const ITEM = '/org/ayatana/NotificationItem/orvel_audio';

/** The settings of these runs: the tiny voice reads, and reading goes on with the window closed or not. */
const settings = (backgroundPlayback) => ({
  theme: 'light', locale: 'en', ui: { onboarded: true },
  audio: { backend: 'neural', neuralVoice: TINY_VOICE, neuralSid: 0, backgroundPlayback },
});

/** Starts the program on its own screen and session bus with `book` to open; answers what the test needs. */
async function startDesktop(home, book) {
  const { log, run, child, pid, xenv } = await launchDesktop(home, { book, bus: true });
  const read = (name) => readFileSync(join(run, name), 'utf8').trim();
  const sh = (cmd, args) => spawnSync(cmd, args, { env: xenv, encoding: 'utf8' });
  const run0 = (cmd, args) => {
    const r = sh(cmd, args);
    assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}`);
    return r.stdout;
  };
  // A bus name that never answers (another client of the session) would hold each call for
  // gdbus's default 25 s; the program's own objects answer at once.
  const gdbus = (dest, path, method, ...args) =>
    sh('gdbus', ['call', '--session', '--timeout', '3', '--dest', dest, '--object-path', path, '--method', method, '--', ...args]);
  /** The page's calls so far, by name. */
  const calls = () => [...readFileSync(log, 'utf8').matchAll(/ipc: (\S+)/g)].map((m) => m[1]);
  let indicator = null;

  const d = {
    log,
    pid,
    calls,
    count: (name) => calls().filter((c) => c === name).length,
    rc: () => (existsSync(join(run, 'rc')) ? Number(read('rc')) : null),
    running() {
      try {
        process.kill(pid, 0);
        return true;
      } catch {
        return false;
      }
    },
    /** The main window's X id, or null before it exists. */
    window() {
      const tree = sh('xwininfo', ['-root', '-tree']).stdout;
      return /(0x[0-9a-f]+) "Orvel Reader"/.exec(tree)?.[1] ?? null;
    },
    /** The main window's X map state ("IsViewable", "IsUnMapped"), or null before it exists. */
    mapState() {
      const id = d.window();
      if (!id) return null;
      return /Map State: (\w+)/.exec(sh('xwininfo', ['-id', id]).stdout)?.[1] ?? null;
    },
    /** Presses keys on the X server, as the keyboard would, to whichever window has the focus. */
    press: (keys) => run0('xdotool', ['key', '--clearmodifiers', keys]),
    /**
     * Clicks the close button of the window's own title bar, the last of its window buttons
     * (46 px wide, the bar's full height) at the right end. The reader's top bar (44 px, 8 px
     * padding at the right) hides while the pointer rests, and the pointer's move brings it back,
     * so the pointer moves onto the button first and clicks once the bar has slid in.
     */
    async pressClose() {
      const id = d.window();
      assert.ok(id, 'no main window');
      const info = run0('xwininfo', ['-id', id]);
      const width = Number(/Width: (\d+)/.exec(info)[1]);
      run0('xdotool', ['mousemove', '--window', id, String(Math.round(width / 2)), '300']);
      await sleep(100);
      run0('xdotool', ['mousemove', '--window', id, String(width - 8 - 23), '20']);
      await sleep(700);
      // Without a frame to keep, the close may end the program and its screen before xdotool
      // has let go of its connection: then the program's end is what tells the click arrived.
      const r = sh('xdotool', ['click', '1']);
      if (r.status !== 0) await waitFor(() => !d.running(), `the click to arrive (xdotool: ${r.stderr.trim()})`, soon);
    },
    /** The bus name that exports the tray icon, once it exists. */
    findIndicator() {
      if (indicator) return indicator;
      const names = sh('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
        '--method', 'org.freedesktop.DBus.ListNames']).stdout.match(/:\d+\.\d+/g) ?? [];
      for (const name of names) {
        const r = gdbus(name, ITEM, 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Id');
        if (r.status === 0 && r.stdout.includes("'orvel-audio'")) return (indicator = name);
      }
      return null;
    },
    itemProperty(prop) {
      const r = gdbus(d.findIndicator(), ITEM, 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', prop);
      return /<'(.*)'>/.exec(r.stdout)?.[1] ?? null;
    },
    /** The menu as [dbusmenu id, label] pairs; a separator has the label null. */
    menu() {
      const r = gdbus(d.findIndicator(), `${ITEM}/Menu`, 'com.canonical.dbusmenu.GetLayout', '0', '-1', "['label']");
      const children = r.stdout.slice(r.stdout.indexOf('['));
      return [...children.matchAll(/<\((\d+), (?:\{'label': <'([^']*)'>\}|@a\{sv\} \{\})/g)].map((m) => [Number(m[1]), m[2] ?? null]);
    },
    labels: () => d.menu().map(([, label]) => label),
    click(label) {
      const item = d.menu().find(([, l]) => l === label);
      assert.ok(item, `no menu item ${label} in ${JSON.stringify(d.menu())}`);
      const r = gdbus(d.findIndicator(), `${ITEM}/Menu`, 'com.canonical.dbusmenu.Event', String(item[0]), 'clicked', '<int32 0>', '0');
      assert.equal(r.status, 0, r.stderr);
    },
    async stop() {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {}
      await waitFor(() => !d.running(), 'the program to end', { timeout: 20000, every: 200 }).catch(() => {});
      await stopGroup(child, 300);
    },
  };
  return d;
}

const TITLE = 'Walden';
const BOOK = epub({
  title: TITLE,
  chapters: [{
    title: 'Economy',
    body: '<h1>Economy</h1>' + Array.from({ length: 40 }, (_, i) =>
      `<p>When I wrote the following pages, or rather the bulk of them, I lived alone in the woods. This is sentence ${i + 1}.</p>`).join(''),
  }],
});

/** A home with the voice installed, the settings stored and the book written; answers the home and the book's path. */
async function prepareHome(backgroundPlayback) {
  const home = mkdtempSync(join(tmpdir(), 'orvel-tray-'));
  installTinyVoice(home);
  const book = join(home, 'books', `${TITLE}.epub`);
  mkdirSync(join(home, 'books'), { recursive: true });
  writeFileSync(book, BOOK);
  await storeSettings(home, settings(backgroundPlayback));
  return { home, book };
}

/**
 * Waits for the window with the book open and the read-aloud overlay settled, then starts reading
 * with Ctrl+Alt+Space; answers once the overlay has reported the playing state to the back end.
 */
async function startReading(d) {
  assert.equal(await waitFor(() => d.mapState(), 'the window', slow), 'IsViewable');
  await waitFor(() => d.count('plugin:global-shortcut|register') >= 3, 'the shortcuts to be registered', slow);
  await waitFor(() => d.count('open_book') >= 1, 'the book to open', slow);
  await waitFor(() => d.count('audio_status') >= 1, 'the read-aloud overlay', soon);
  // The overlay warms the voice up and prepares the reading place a moment after the book opens.
  await sleep(4000);
  assert.equal(d.count('audio_set_playing'), 0, 'nothing reads before the press');
  d.press('ctrl+alt+space');
  await waitFor(() => d.count('audio_set_playing') >= 1, 'reading to start', soon);
}

/** Presses the close button while reading in the background: the window hides, the program goes on. */
async function closeIntoTray(d, what) {
  await d.pressClose();
  const outcome = await waitFor(() => (!d.running() ? 'ended' : d.mapState() === 'IsUnMapped' && 'hidden'), what, soon);
  assert.equal(outcome, 'hidden', 'the close ended the program although reading aloud plays in the background');
}

test('closing while reading aloud hides the window into the tray; its menu brings it back and quits', {
  skip,
  timeout: 180000,
}, async () => {
  const { home, book } = await prepareHome(true);
  try {
    const d = await startDesktop(home, book);
    try {
      await startReading(d);

      await closeIntoTray(d, 'the window to hide');
      assert.ok(d.running());
      await waitFor(() => d.findIndicator(), 'the tray icon on the bus', soon);
      assert.equal(d.itemProperty('Status'), 'Active');
      assert.equal(d.itemProperty('Title'), `Orvel Reader — ${TITLE}`);
      assert.deepEqual(d.labels(), ['Pause', 'Next sentence', null, 'Open window', 'Quit']);

      // The menu's first item pauses the player in the hidden page; the page reports it, and the
      // item follows, on the main thread.
      let reported = d.count('audio_set_playing');
      d.click('Pause');
      await waitFor(() => d.count('audio_set_playing') > reported, 'the player to pause', soon);
      await waitFor(() => d.labels()[0] === 'Play', 'the menu to relabel', soon);
      assert.deepEqual(d.labels(), ['Play', 'Next sentence', null, 'Open window', 'Quit']);

      // Next sentence, while paused, reads on from the next sentence; the menu follows again.
      reported = d.count('audio_set_playing');
      d.click('Next sentence');
      await waitFor(() => d.count('audio_set_playing') > reported, 'the next sentence to be read', soon);
      await waitFor(() => d.labels()[0] === 'Pause', 'the menu to relabel back', soon);

      // Pause and Play, one after the other, as the item toggles the player.
      reported = d.count('audio_set_playing');
      d.click('Pause');
      await waitFor(() => d.labels()[0] === 'Play', 'the menu to relabel on a second pause', soon);
      d.click('Play');
      await waitFor(() => d.count('audio_set_playing') >= reported + 2, 'the player to play again', soon);
      await waitFor(() => d.labels()[0] === 'Pause', 'the menu to relabel on play', soon);

      d.click('Open window');
      await waitFor(() => d.mapState() === 'IsViewable', 'the window to come back', soon);
      assert.equal(d.itemProperty('Status'), 'Passive');
      assert.ok(d.running());

      // A second close, still reading, hides into the same icon, its menu and title rebuilt.
      await closeIntoTray(d, 'the window to hide again');
      assert.equal(d.itemProperty('Status'), 'Active');
      assert.equal(d.itemProperty('Title'), `Orvel Reader — ${TITLE}`);
      assert.deepEqual(d.labels(), ['Pause', 'Next sentence', null, 'Open window', 'Quit']);

      // Quit closes the window in order, which saves its state again, and ends with code 0.
      const stateFile = join(home, '.local/share/com.orvel.reader/.window-state.json');
      rmSync(stateFile, { force: true });
      d.click('Quit');
      await waitFor(() => d.rc() !== null, 'the program to quit', soon);
      assert.equal(d.rc(), 0);
      assert.ok(existsSync(stateFile));
      assert.doesNotMatch(readFileSync(d.log, 'utf8'), /PANIC/);
    } finally {
      await d.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('while hidden in the tray, the end signal still ends the program; not reading in the background, the close button closes it', {
  skip,
  timeout: 180000,
}, async () => {
  const { home, book } = await prepareHome(true);
  try {
    let d = await startDesktop(home, book);
    try {
      await startReading(d);
      await closeIntoTray(d, 'the window to hide');
      process.kill(d.pid, 'SIGTERM');
      await waitFor(() => d.rc() !== null, 'the program to end', soon);
      assert.equal(d.rc(), 0);
    } finally {
      await d.stop();
    }

    // Reading, but with background playback off: the close is a close.
    await storeSettings(home, settings(false));
    d = await startDesktop(home, book);
    try {
      await startReading(d);
      await d.pressClose();
      await waitFor(() => d.rc() !== null, 'the program to end', soon);
      assert.equal(d.rc(), 0);
    } finally {
      await d.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
