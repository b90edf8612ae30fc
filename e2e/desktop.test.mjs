// The real window under Xvfb: the interface loads from the orvel scheme and calls a command; in
// portable mode the web view's profile lands in OrvelData beside the executable, not in the home.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { desktopEnv, haveCommands, startXvfb, stopGroup } from './support/desktop.mjs';
import { exe, logPath } from './support/server.mjs';
import { waitFor } from './support/wait.mjs';

const skip = !haveCommands('xvfb-run') && 'xvfb-run is not installed';

function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? e.path, e.name));
}

/**
 * Runs `program` in a window under Xvfb with `home` as its home until `ready(logText)` holds or a
 * minute has passed; answers the log's text. The program is stopped before this returns.
 */
async function runWindow(program, home, log, ready) {
  const child = startXvfb('1280x900x24', ['dbus-run-session', '--', program], desktopEnv(home));
  try {
    let text = '';
    // Past the minute the log is answered as it is, for the test to say what is missing.
    await waitFor(() => {
      text = existsSync(log) ? readFileSync(log, 'utf8') : '';
      return ready(text);
    }, 'the window', { timeout: 60000, every: 250 }).catch(() => {});
    return text;
  } finally {
    await stopGroup(child, 500);
  }
}

test('the desktop window loads the interface', { skip, timeout: 90000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'orvel-desktop-'));
  try {
    const log = logPath(home);
    const text = await runWindow(exe, home, log, (t) => t.includes('ipc: get_settings'));
    assert.match(text, /Orvel Reader 1\.3\.6 starting \(linux x86_64\)/);
    assert.match(text, /ipc: get_settings/);
    assert.doesNotMatch(text, /PANIC/);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('portable mode keeps the web view profile in OrvelData', { skip, timeout: 90000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'orvel-portable-'));
  const home = join(root, 'home');
  const drive = join(root, 'drive');
  spawnSync('mkdir', ['-p', home, drive]);
  const portableExe = join(drive, 'orvel-reader');
  try {
    linkSync(exe, portableExe);
  } catch {
    copyFileSync(exe, portableExe);
  }
  spawnSync('chmod', ['+x', portableExe]);
  writeFileSync(join(drive, 'portable'), '');
  const data = join(drive, 'OrvelData');
  try {
    const text = await runWindow(portableExe, home, join(data, 'logs/orvel.log'),
      (t) => t.includes('ipc: get_settings') && filesUnder(join(data, 'webview')).length > 0);
    assert.match(text, /ipc: get_settings/);
    assert.doesNotMatch(text, /PANIC/);
    assert.ok(filesUnder(join(data, 'webview')).length > 0, 'the web view wrote nothing into OrvelData/webview');
    // WebKit's per-user folders (named after the program) stay empty.
    for (const d of [join(home, '.local/share/orvel-reader'), join(home, '.cache/orvel-reader')])
      assert.deepEqual(filesUnder(d), [], `${d} holds web view files`);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
