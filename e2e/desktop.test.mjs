// The real window under Xvfb: the interface loads from the orvel scheme and calls a command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { exe } from './helpers.mjs';

const haveXvfb = spawnSync('sh', ['-c', 'command -v xvfb-run'], { encoding: 'utf8' }).status === 0;

test('the desktop window loads the interface', { skip: !haveXvfb && 'xvfb-run is not installed', timeout: 90000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'orvel-desktop-'));
  const env = { ...process.env, HOME: home, ORVEL_SHELL_TRACE: '1', WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1' };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CACHE_HOME;
  const log = join(home, '.local/share/com.orvel.reader/logs/orvel.log');
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x900x24', 'dbus-run-session', '--', exe], {
    env,
    stdio: 'ignore',
    detached: true,
  });
  try {
    const deadline = Date.now() + 60000;
    let text = '';
    while (Date.now() < deadline) {
      text = existsSync(log) ? readFileSync(log, 'utf8') : '';
      if (text.includes('ipc: get_settings')) break;
      await new Promise((r) => setTimeout(r, 250));
    }
    assert.match(text, /Orvel Reader 1\.3\.6 starting \(linux x86_64\)/);
    assert.match(text, /ipc: get_settings/);
    assert.doesNotMatch(text, /PANIC/);
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {}
    await new Promise((r) => setTimeout(r, 500));
    rmSync(home, { recursive: true, force: true });
  }
});
