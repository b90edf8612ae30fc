// Portable mode under Xvfb: the web view's profile lands in OrvelData beside the executable,
// not in the user's home.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { exe } from './helpers.mjs';

const haveXvfb = spawnSync('sh', ['-c', 'command -v xvfb-run'], { encoding: 'utf8' }).status === 0;

function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? e.path, e.name));
}

test('portable mode keeps the web view profile in OrvelData', { skip: !haveXvfb && 'xvfb-run is not installed', timeout: 90000 }, async () => {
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
  const env = { ...process.env, HOME: home, ORVEL_SHELL_TRACE: '1', WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1' };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CACHE_HOME;
  const data = join(drive, 'OrvelData');
  const log = join(data, 'logs/orvel.log');
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x900x24', 'dbus-run-session', '--', portableExe], {
    env,
    stdio: 'ignore',
    detached: true,
  });
  try {
    const deadline = Date.now() + 60000;
    let text = '';
    while (Date.now() < deadline) {
      text = existsSync(log) ? readFileSync(log, 'utf8') : '';
      if (text.includes('ipc: get_settings') && filesUnder(join(data, 'webview')).length > 0) break;
      await new Promise((r) => setTimeout(r, 250));
    }
    assert.match(text, /ipc: get_settings/);
    assert.doesNotMatch(text, /PANIC/);
    assert.ok(filesUnder(join(data, 'webview')).length > 0, 'the web view wrote nothing into OrvelData/webview');
    // WebKit's per-user folders (named after the program) stay empty.
    for (const d of [join(home, '.local/share/orvel-reader'), join(home, '.cache/orvel-reader')])
      assert.deepEqual(filesUnder(d), [], `${d} holds web view files`);
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {}
    await new Promise((r) => setTimeout(r, 500));
    rmSync(root, { recursive: true, force: true });
  }
});
