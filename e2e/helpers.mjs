// Starts the real back end behind the browser bridge and drives the interface in Debian's Chromium.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const exe = process.env.ORVEL_READER_EXE;

/** Starts `orvel-reader --serve 127.0.0.1:0` with a fresh HOME; answers {url, token, home, stop}. */
export async function startServer(extraEnv = {}) {
  const home = mkdtempSync(join(tmpdir(), 'orvel-e2e-'));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: '', XDG_CACHE_HOME: '', DISPLAY: '', ...extraEnv };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CACHE_HOME;
  const child = spawn(exe, ['--serve', '127.0.0.1:0'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error('the server printed no address')), 30000);
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(buf.slice(0, nl));
      }
    });
    child.on('exit', (code) => reject(new Error(`the server exited with ${code}`)));
  });
  const m = /^serving (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]{32})$/.exec(line);
  if (!m) throw new Error(`unexpected first line: ${line}`);
  return {
    url: `${m[1]}/?token=${m[2]}`,
    origin: m[1],
    token: m[2],
    home,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/** Calls a command of the server directly (as the interface would); rejects with its error text. */
export async function callCommand(server, name, args = {}) {
  const res = await fetch(`${server.origin}/ipc/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Orvel-Token': server.token },
    body: JSON.stringify(args),
  });
  const body = await res.json();
  if (!res.ok) throw new Error(body.error);
  return body;
}

/** Saves a screenshot when E2E_SCREENSHOTS names a folder. */
export async function screenshot(page, name) {
  if (process.env.E2E_SCREENSHOTS) await page.screenshot({ path: `${process.env.E2E_SCREENSHOTS}/${name}.png` });
}
