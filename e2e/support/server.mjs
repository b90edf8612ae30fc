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

/**
 * Follows how a program ends: its error output is passed through and kept for sanitizer
 * reports, and it is complete only once every process holding it (the program and whatever it
 * started, such as speech workers) has gone.
 */
export function watchEnd(child) {
  let reports = '';
  let line = '';
  const closed = new Promise((resolve) => child.stderr.on('end', () => {
    if (line.includes('ERROR: AddressSanitizer')) reports += `${line}\n`;
    resolve();
  }));
  child.stderr.on('data', (d) => {
    process.stderr.write(d);
    const lines = (line + d.toString('utf8')).split('\n');
    line = lines.pop().slice(-4096);
    for (const l of lines) if (l.includes('ERROR: AddressSanitizer')) reports += `${l}\n`;
  });
  return {
    /** Waits for the program and everything it started to end; fails unless all ended cleanly (`signal` is the one sent to it). */
    async ended(signal, what = exe) {
      const exit = await new Promise((r) =>
        child.exitCode !== null || child.signalCode !== null ? r([child.exitCode, child.signalCode]) : child.on('exit', (c, s) => r([c, s])));
      let timer;
      const late = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`a process ${what} started was still running 20 s after it ended`)), 20000);
      });
      await Promise.race([closed, late]).finally(() => clearTimeout(timer));
      if (reports) throw new Error(`a process of ${what} ended with a sanitizer report:\n${reports}`);
      const [code, sig] = exit;
      if (!(code === 0 || (signal && sig === signal))) throw new Error(`${what} ended with ${sig ? `signal ${sig}` : `exit code ${code}`}`);
    },
  };
}

/** Starts `orvel-reader --serve 127.0.0.1:0` with a fresh HOME; answers {url, origin, token, home, pid, stop}. */
export async function startServer(extraEnv = {}, program = exe) {
  const home = mkdtempSync(join(tmpdir(), 'orvel-e2e-'));
  const env = homeEnv(home, { DISPLAY: '', ...extraEnv });
  const child = spawn(program, ['--serve', '127.0.0.1:0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const end = watchEnd(child);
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
    /** Ends the program; fails when it, or a process it started, did not end cleanly. */
    async stop() {
      child.kill('SIGTERM');
      try {
        await end.ended('SIGTERM');
      } finally {
        rmSync(home, { recursive: true, force: true });
      }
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
