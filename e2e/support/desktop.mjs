// The real window under Xvfb: what the desktop tests need to start the program on a screen of
// its own and end it with everything it started.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { exe, homeEnv, logPath } from './server.mjs';
import { sleep, waitFor } from './wait.mjs';
import { openSession, startDriver } from './webdriver.mjs';

/** Whether every one of `commands` is installed. */
export const haveCommands = (...commands) =>
  spawnSync('sh', ['-c', commands.map((c) => `command -v ${c}`).join(' && ')], { encoding: 'utf8' }).status === 0;

/**
 * The environment of a window run with `home` as its home: the shell traces its steps into the
 * log, and WebKit runs without its sandbox, which Xvfb's session cannot give it.
 */
export const desktopEnv = (home, extra = {}) =>
  homeEnv(home, { ORVEL_SHELL_TRACE: '1', WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1', ...extra });

// Xvfb picks a free display itself (-displayfd), so test files run side by side never take the
// same one, as two `xvfb-run -a` started together can; the screen is reached by its local socket only.
const XVFB_SESSION = `
f="$(mktemp)"
Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp 3>"$f" >/dev/null 2>&1 &
x=$!
n=0
until [ -s "$f" ]; do
  kill -0 "$x" 2>/dev/null || exit 1
  n=$((n + 1)); [ "$n" -gt 1200 ] && exit 1
  sleep 0.05
done
DISPLAY=":$(cat "$f")"; export DISPLAY
rm -f "$f"
shift
"$@"
rc=$?
kill "$x" 2>/dev/null; wait "$x"
exit $rc`;

/** The command words that run what follows them on an Xvfb screen of `screen` (such as "1280x900x24"). */
export const onXvfb = (screen) => ['sh', '-c', XVFB_SESSION, 'sh', screen];

/** Runs `args` on an Xvfb screen of `screen`, as the leader of a process group. */
export function startXvfb(screen, args, env) {
  const [command, ...words] = onXvfb(screen);
  return spawn(command, [...words, ...args], { env, stdio: 'ignore', detached: true });
}

/** Ends the process group that `child` leads (Xvfb, the session and the program), then gives it `ms` to go. */
export async function stopGroup(child, ms) {
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {}
  await sleep(ms);
}

/** Ends the program `pid` started under `child` (see startXvfb), waiting up to 20 s for it to go, then the rest of the group. */
export async function endProgram(pid, child) {
  try {
    process.kill(pid, 'SIGTERM');
  } catch {}
  await waitFor(() => {
    try {
      process.kill(pid, 0);
      return false;
    } catch {
      return true;
    }
  }, 'the program to end', { timeout: 20000, every: 200 }).catch(() => {});
  await stopGroup(child, 300);
}

/**
 * Runs `calls` ([command, args] pairs, in order) through the browser bridge of a short run of the
 * program with `home` as its home; answers their results.
 */
export async function callThroughBridge(home, calls) {
  const child = spawn(exe, ['--serve', '127.0.0.1:0'], { env: homeEnv(home, { DISPLAY: '' }), stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      if (buf.includes('\n')) resolve(buf.slice(0, buf.indexOf('\n')));
    });
    child.on('exit', (code) => reject(new Error(`the server exited with ${code}`)));
  });
  const [, origin, token] = /^serving (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]{32})$/.exec(line);
  const results = [];
  try {
    for (const [name, args] of calls) {
      const res = await fetch(`${origin}/ipc/${name}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Orvel-Token': token },
        body: JSON.stringify(args),
      });
      const text = await res.text();
      assert.equal(res.status, 200, text);
      results.push(JSON.parse(text));
    }
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
  }
  return results;
}

/** Stores the settings document through the browser bridge of a short run of the program. */
export async function storeSettings(home, value) {
  await callThroughBridge(home, [['set_settings', { value }]]);
}


/**
 * Starts the program's window on a screen of its own (`screen`, such as "1400x900x24") under
 * WebKitWebDriver, which drives the window's own web view, with `args` (a book to open); waits
 * for its interface (the library's navigation, unless a book is opened). Answers the session
 * (see webdriver.mjs), the log's path, `stop`, which ends the session, the program and the
 * screen, `root`, the pid every process of the run descends from, and `xenv`, the environment
 * that reaches the screen.
 */
export async function driveDesktop(home, { screen = '1400x900x24', args = [] } = {}) {
  const log = logPath(home);
  const display = join(home, 'display');
  rmSync(log, { force: true });
  rmSync(display, { force: true });
  const env = desktopEnv(home, { ORVEL_AUTOMATION: '1', WEBKIT_DISABLE_DMABUF_RENDERER: '1' });
  const bus = ['sh', '-c', 'echo "$DISPLAY" > "$0"; exec dbus-run-session -- "$@"', display];
  const driver = await startDriver({ wrap: [...onXvfb(screen), ...bus], env });
  let session;
  const stop = async () => {
    await session?.close();
    await stopGroup(driver.child, 500);
  };
  try {
    session = await openSession(driver.base, exe, args);
    await waitFor(() => existsSync(log) && readFileSync(log, 'utf8').includes('ipc: get_settings'), 'the interface', { timeout: 60000, every: 200 });
    if (args.length === 0) await session.waitFor("return !!document.querySelector('.sidebar .nav-item')", 'the main navigation', { timeout: 60000, every: 200 });
  } catch (e) {
    await stop();
    throw e;
  }
  const xenv = { ...process.env, DISPLAY: readFileSync(display, 'utf8').trim() };
  return { session, log, stop, root: driver.child.pid, xenv };
}

/**
 * Starts the program on a screen of its own (`screen`, such as "1400x900x24") and a session bus of
 * its own, with `book` to open when given, and waits for its interface. `bus`: the session bus's
 * address is wanted too. Answers the log's path, the Xvfb group's leader, the program's pid and
 * the environment that reaches its screen (and bus).
 */
export async function launchDesktop(home, { book, screen = '1400x900x24', bus = false } = {}) {
  const run = join(home, 'run');
  const log = logPath(home);
  // What an earlier start left behind must not be taken for this one's.
  rmSync(run, { recursive: true, force: true });
  rmSync(log, { force: true });
  mkdirSync(run, { recursive: true });
  const busLine = bus ? `echo "$DBUS_SESSION_BUS_ADDRESS" > "${run}/bus"; ` : '';
  const bookArg = book ? ' "$ORVEL_BOOK"' : '';
  const script = [
    `echo "$DISPLAY" > "${run}/display"`,
    `echo "$XAUTHORITY" > "${run}/xauth"`,
    `dbus-run-session -- sh -c '${busLine}"$ORVEL_EXE"${bookArg} & echo $! > "${run}/pid"; wait $!; echo $? > "${run}/rc"'`,
  ].join('\n');
  // Xvfb has no GPU: WebKit's DMA-BUF renderer would leave the screenshots blank.
  const env = desktopEnv(home, { ORVEL_EXE: exe, ...(book ? { ORVEL_BOOK: book } : {}), WEBKIT_DISABLE_DMABUF_RENDERER: '1' });
  const child = startXvfb(screen, ['sh', '-c', script], env);
  const slow = { timeout: 60000, every: 200 };
  await waitFor(() => existsSync(log) && readFileSync(log, 'utf8').includes('ipc: get_settings'), 'the interface', slow);
  await waitFor(() => existsSync(join(run, 'pid')) && (!bus || existsSync(join(run, 'bus'))), 'the program', slow);
  const read = (name) => readFileSync(join(run, name), 'utf8').trim();
  const xenv = { ...process.env, DISPLAY: read('display'), XAUTHORITY: read('xauth'), ...(bus ? { DBUS_SESSION_BUS_ADDRESS: read('bus') } : {}) };
  return { log, run, child, pid: Number(read('pid')), xenv };
}

/** The program's main window on the screen `xenv` reaches: its id, size and place, or null. */
export function mainWindow(xenv) {
  const tree = spawnSync('xwininfo', ['-root', '-tree'], { env: xenv, encoding: 'utf8' }).stdout;
  const line = tree.split('\n').find((l) => l.includes('"Orvel Reader"') && /\d+x\d+\+/.test(l));
  if (!line) return null;
  const m = /(0x[0-9a-f]+) .*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line);
  return { id: m[1], width: +m[2], height: +m[3], x: +m[4], y: +m[5] };
}
