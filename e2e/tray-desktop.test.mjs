// The real window under Xvfb with a session bus: closing it while read-aloud plays in the
// background hides it into the tray icon, whose menu (reached as a desktop's panel reaches it,
// through the indicator's D-Bus menu) relabels, controls the player, brings the window back and
// quits. The page reports the player's state and presses the title bar's close button through
// WebKit's remote inspector, as the read-aloud bar and the user would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { desktopEnv, haveCommands, startXvfb, stopGroup } from './support/desktop.mjs';
import { inspectablePage, openInspector } from './support/inspector.mjs';
import { exe, logPath } from './support/server.mjs';
import { waitFor } from './support/wait.mjs';

const skip = !haveCommands('xvfb-run', 'xwininfo', 'gdbus', 'dbus-run-session') && 'xvfb-run, xwininfo or gdbus is not installed';
const slow = { timeout: 60000, every: 200 };
const soon = { timeout: 10000, every: 100 };
const ITEM = '/org/ayatana/NotificationItem/orvel_audio';

const freePort = () =>
  new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

async function startDesktop(home) {
  const run = join(home, 'run');
  const log = logPath(home);
  rmSync(run, { recursive: true, force: true });
  rmSync(log, { force: true });
  mkdirSync(run, { recursive: true });
  const port = await freePort();
  const script = [
    `echo "$DISPLAY" > "${run}/display"`,
    `echo "$XAUTHORITY" > "${run}/xauth"`,
    `dbus-run-session -- sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS" > "${run}/bus"; "$ORVEL_EXE" & echo $! > "${run}/pid"; wait $!; echo $? > "${run}/rc"'`,
  ].join('\n');
  const env = desktopEnv(home, {
    ORVEL_EXE: exe,
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
    WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`,
  });
  const child = startXvfb('1400x900x24', ['sh', '-c', script], env);
  await waitFor(() => existsSync(log) && readFileSync(log, 'utf8').includes('ipc: get_settings'), 'the interface', slow);
  await waitFor(() => existsSync(join(run, 'pid')) && existsSync(join(run, 'bus')), 'the program', slow);
  const read = (name) => readFileSync(join(run, name), 'utf8').trim();
  const xenv = { ...process.env, DISPLAY: read('display'), XAUTHORITY: read('xauth'), DBUS_SESSION_BUS_ADDRESS: read('bus') };
  const sh = (cmd, args) => spawnSync(cmd, args, { env: xenv, encoding: 'utf8' });
  const gdbus = (dest, path, method, ...args) =>
    sh('gdbus', ['call', '--session', '--dest', dest, '--object-path', path, '--method', method, '--', ...args]);
  const socketPath = await waitFor(() => inspectablePage(port), 'the inspectable page', soon).catch(() => null);
  const inspector = socketPath ? await openInspector(port, socketPath) : null;
  const pid = Number(read('pid'));
  let indicator = null;

  const d = {
    log,
    pid,
    inspector,
    rc: () => (existsSync(join(run, 'rc')) ? Number(read('rc')) : null),
    running() {
      try {
        process.kill(pid, 0);
        return true;
      } catch {
        return false;
      }
    },
    /** The main window's X map state ("IsViewable", "IsUnMapped"), or null before it exists. */
    mapState() {
      const tree = sh('xwininfo', ['-root', '-tree']).stdout;
      const id = /(0x[0-9a-f]+) "Orvel Reader"/.exec(tree)?.[1];
      if (!id) return null;
      return /Map State: (\w+)/.exec(sh('xwininfo', ['-id', id]).stdout)?.[1] ?? null;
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
    /** Reports the player's state as the read-aloud bar does; resolves once the command answered. */
    async report(playing, background, title) {
      const args = JSON.stringify({ playing, background, title });
      await inspector.evaluate(`(window.__reported = null, window.__ORVEL_DESKTOP__.invoke('audio_set_playing', ${args})
        .then(() => { window.__reported = 'ok'; }, (e) => { window.__reported = String(e); }), 0)`);
      assert.equal(await waitFor(() => inspector.evaluate('window.__reported'), 'the report', soon), 'ok');
    },
    /** Presses the title bar's close button a moment after the inspector has answered (the page may end with the window). */
    pressClose: () => inspector.evaluate(`setTimeout(() => document.querySelector('.win-close').click(), 300), 0`),
    async stop() {
      inspector?.close();
      try {
        process.kill(pid, 'SIGTERM');
      } catch {}
      await waitFor(() => !d.running(), 'the program to end', { timeout: 20000, every: 200 }).catch(() => {});
      await stopGroup(child, 300);
    },
  };
  return d;
}

test('closing while reading aloud hides the window into the tray; its menu brings it back and quits', {
  skip,
  timeout: 180000,
}, async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'orvel-tray-'));
  try {
    const d = await startDesktop(home);
    try {
      if (!d.inspector) return t.skip('the program was built without developer extras (a release build)');
      assert.equal(await waitFor(() => d.mapState(), 'the window', slow), 'IsViewable');
      await d.inspector.evaluate(`(window.__controls = [], window.__ORVEL_DESKTOP__.listen('audio://control',
        (e) => window.__controls.push(e.payload)), 0)`);

      await d.report(true, true, 'Moby Dick');
      await d.pressClose();
      await waitFor(() => d.mapState() === 'IsUnMapped', 'the window to hide', soon);
      assert.ok(d.running());
      await waitFor(() => d.findIndicator(), 'the tray icon on the bus', soon);
      assert.equal(d.itemProperty('Status'), 'Active');
      assert.equal(d.itemProperty('Title'), 'Orvel Reader — Moby Dick');
      assert.deepEqual(d.labels(), ['Pause', 'Next sentence', null, 'Open window', 'Quit']);

      // The player pauses: the first item follows, on the main thread.
      await d.report(false, true, 'Moby Dick');
      await waitFor(() => d.labels()[0] === 'Play', 'the menu to relabel', soon);
      d.click('Next sentence');
      d.click('Play');
      await waitFor(async () => (await d.inspector.evaluate('window.__controls.length')) === 2, 'the controls', soon);
      assert.deepEqual(await d.inspector.evaluate('window.__controls'), ['next', 'toggle']);

      d.click('Open window');
      await waitFor(() => d.mapState() === 'IsViewable', 'the window to come back', soon);
      assert.equal(d.itemProperty('Status'), 'Passive');

      // A second close hides into the same icon, its title rebuilt.
      await d.report(true, true, 'Walden');
      await d.pressClose();
      await waitFor(() => d.mapState() === 'IsUnMapped', 'the window to hide again', soon);
      assert.equal(d.itemProperty('Status'), 'Active');
      assert.equal(d.itemProperty('Title'), 'Orvel Reader — Walden');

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

test('while hidden in the tray, the end signal still ends the program; not playing, the close button closes it', {
  skip,
  timeout: 180000,
}, async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'orvel-tray-'));
  try {
    let d = await startDesktop(home);
    try {
      if (!d.inspector) return t.skip('the program was built without developer extras (a release build)');
      await waitFor(() => d.mapState() === 'IsViewable', 'the window', slow);
      await d.report(true, true, 'Moby Dick');
      await d.pressClose();
      await waitFor(() => d.mapState() === 'IsUnMapped', 'the window to hide', soon);
      process.kill(d.pid, 'SIGTERM');
      await waitFor(() => d.rc() !== null, 'the program to end', soon);
      assert.equal(d.rc(), 0);
    } finally {
      await d.stop();
    }

    d = await startDesktop(home);
    try {
      await waitFor(() => d.mapState() === 'IsViewable', 'the window', slow);
      await d.report(true, false, 'Moby Dick');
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
