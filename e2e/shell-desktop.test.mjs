// The real window under Xvfb: its size, place and frame, its icon, and the window-state file
// that the shell saves when the window closes and puts back on the next start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { endProgram, haveCommands, launchDesktop, mainWindow } from './support/desktop.mjs';

import { waitFor } from './support/wait.mjs';

const haveXvfb = haveCommands('xvfb-run', 'xwininfo');
// A start under Xvfb takes its time: its window and files are looked for for a minute.
const slow = { timeout: 60000, every: 200 };

// Starts the program on its own Xvfb screen; answers what the test needs to look at it.
async function startDesktop(home) {
  const { log, child, pid, xenv } = await launchDesktop(home, { screen: '1600x1000x24' });
  const x = (cmd, args) => spawnSync(cmd, args, { env: xenv, encoding: 'utf8' });
  return {
    log,
    window: () => mainWindow(xenv),
    prop(id, name) {
      return x('xprop', ['-id', id, name]).stdout;
    },
    screenshot(path) {
      x('import', ['-window', 'root', path]);
    },
    stop: () => endProgram(pid, child),
  };
}

test('the main window opens centred, frameless, with its icon, and keeps its state', {
  skip: !haveXvfb && 'xvfb-run or xwininfo is not installed',
  timeout: 180000,
}, async () => {
  const home = mkdtempSync(join(tmpdir(), 'orvel-shell-desktop-'));
  const stateFile = join(home, '.local/share/com.orvel.reader/.window-state.json');
  try {
    let d = await startDesktop(home);
    try {
      const w = await waitFor(() => d.window(), 'the window', slow);
      assert.equal(w.width, 1280);
      assert.equal(w.height, 820);
      assert.equal(w.x, (1600 - 1280) / 2);
      assert.equal(w.y, (1000 - 820) / 2);
      // No system frame: the interface draws its own title bar.
      assert.match(d.prop(w.id, '_MOTIF_WM_HINTS'), /0x2, 0x0, 0x0/);
      // The icon at every size a desktop asks for, not one picture scaled.
      const icons = d.prop(w.id, '_NET_WM_ICON');
      for (const side of [16, 24, 32, 48, 64, 128]) assert.match(icons, new RegExp(`Icon \\(${side} x ${side}\\)`));
      assert.match(d.prop(w.id, 'WM_NORMAL_HINTS'), /minimum size: 900 by 600/);
      if (process.env.E2E_SCREENSHOTS) d.screenshot(`${process.env.E2E_SCREENSHOTS}/shell-desktop.png`);
    } finally {
      await d.stop();
    }
    const saved = JSON.parse(readFileSync(stateFile, 'utf8'));
    assert.deepEqual(saved.main, { width: 1280, height: 820, x: 160, y: 90, maximized: false });
    assert.doesNotMatch(readFileSync(d.log, 'utf8'), /PANIC/);

    // A saved state is put back on the next start.
    writeFileSync(stateFile, JSON.stringify({ main: { width: 1000, height: 700, x: 40, y: 30, maximized: false } }));
    d = await startDesktop(home);
    try {
      const w = await waitFor(() => d.window(), 'the window', slow);
      assert.deepEqual([w.width, w.height, w.x, w.y], [1000, 700, 40, 30]);
    } finally {
      await d.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
