// The real back end behind the browser bridge: the program started with a home of its own, and
// its commands called directly.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const exe = process.env.ORVEL_READER_EXE;

/**
 * The environment of the program run with `home` as its home: the caller's XDG data and cache
 * folders are dropped, so that everything the program writes lands under `home`.
 */
export function homeEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, ...extra };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CACHE_HOME;
  return env;
}

/** Where the program writes its log under a home. */
export const logPath = (home) => join(home, '.local/share/com.orvel.reader/logs/orvel.log');

/** Starts `orvel-reader --serve 127.0.0.1:0` with a fresh HOME; answers {url, origin, token, home, pid, stop}. */
export async function startServer(extraEnv = {}) {
  const home = mkdtempSync(join(tmpdir(), 'orvel-e2e-'));
  const env = homeEnv(home, { DISPLAY: '', ...extraEnv });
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
    pid: child.pid,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      rmSync(home, { recursive: true, force: true });
    },
  };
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
