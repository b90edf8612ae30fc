// The real window under Xvfb: the interface loads from the orvel scheme and calls a command; in
// portable mode the web view's profile lands in OrvelData beside the executable, not in the home.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { exe } from './helpers.mjs';

const haveXvfb = spawnSync('sh', ['-c', 'command -v xvfb-run'], { encoding: 'utf8' }).status === 0;
const skip = !haveXvfb && 'xvfb-run is not installed';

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
  const env = { ...process.env, HOME: home, ORVEL_SHELL_TRACE: '1', WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1' };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CACHE_HOME;
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x900x24', 'dbus-run-session', '--', program], {
    env,
    stdio: 'ignore',
    detached: true,
  });
  try {
    const deadline = Date.now() + 60000;
    let text = '';
    while (Date.now() < deadline) {
      text = existsSync(log) ? readFileSync(log, 'utf8') : '';
      if (ready(text)) break;
      await new Promise((r) => setTimeout(r, 250));
    }
    return text;
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {}
    await new Promise((r) => setTimeout(r, 500));
  }
}

test('the desktop window loads the interface', { skip, timeout: 90000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'orvel-desktop-'));
  try {
    const log = join(home, '.local/share/com.orvel.reader/logs/orvel.log');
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
