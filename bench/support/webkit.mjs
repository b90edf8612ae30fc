// WebKitGTK for the interface benches, on an Xvfb screen of its own (software rendering, as a
// machine without a GPU driver has): MiniBrowser, the engine's own browser, on the --serve
// address, and the desktop window itself, both driven over WebDriver (WebKitWebDriver).
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { driveDesktop, onXvfb } from '../../e2e/support/desktop.mjs';
import { parentOf } from './big_library.mjs';
import { openSession, startDriver } from '../../e2e/support/webdriver.mjs';
import { waitFor } from '../../e2e/support/wait.mjs';

export const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

/** Why WebKitGTK cannot be measured here, or nothing when it can. */
export function webkitMissing() {
  const have = (c) => spawnSync('sh', ['-c', `command -v ${c}`]).status === 0;
  if (!have('WebKitWebDriver') || !have('Xvfb')) return 'WebKitWebDriver or Xvfb is not installed';
  if (!existsSync(MINIBROWSER)) return `no MiniBrowser at ${MINIBROWSER}`;
  return null;
}

// Xvfb has no GPU: without this WebKit's DMA-BUF renderer draws nothing there.
const webkitEnv = () => ({ ...process.env, WEBKIT_DISABLE_DMABUF_RENDERER: '1', WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1' });
const screenOf = ({ width, height }) => `${width}x${height + 200}x24`;

/** MiniBrowser at `viewport`'s size, driven over WebDriver; answers the session, the driver's pid and `close`. */
export async function miniBrowser(viewport = { width: 1600, height: 900 }) {
  const driver = await startDriver({ wrap: onXvfb(screenOf(viewport)), env: webkitEnv() });
  const session = await openSession(driver.base, MINIBROWSER, ['--automation']);
  await session.setViewport(viewport);
  return {
    session,
    root: driver.child.pid,
    async close() {
      await session.close();
      try {
        process.kill(-driver.child.pid, 'SIGTERM');
      } catch {}
    },
  };
}

/** The desktop window on a library under `home`, driven over WebDriver at `viewport`'s size. */
export async function desktopWindow(home, viewport = { width: 1600, height: 900 }) {
  const d = await driveDesktop(home, { screen: screenOf(viewport) });
  await d.session.setViewport(viewport);
  return { session: d.session, root: d.root, close: d.stop };
}

/** The resident memory of the largest WebKit web process under `root`, in MB. */
export function webProcessMegabytes(root) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) if (/^\d+$/.test(name)) parent.set(Number(name), parentOf(Number(name)));
  const under = (pid) => {
    for (let p = parent.get(pid); p && p > 1; p = parent.get(p)) if (p === root) return true;
    return false;
  };
  let most = 0;
  for (const pid of parent.keys()) {
    if (!under(pid)) continue;
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('WebKitWebProcess')) continue;
      const kb = Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
      most = Math.max(most, kb / 1024);
    } catch {
      // gone meanwhile
    }
  }
  return most;
}

/** Ends a server of startServer, keeping its home for another run of the program on it. */
export async function endServerKeepingHome(server) {
  process.kill(server.pid, 'SIGTERM');
  const gone = () => !existsSync(`/proc/${server.pid}/status`) || /State:\s+Z/.test(readFileSync(`/proc/${server.pid}/status`, 'utf8'));
  await waitFor(gone, 'the server to end', { timeout: 30000 });
}

/**
 * Runs `run(prefix, webkit, server)` in MiniBrowser on `server`'s interface, then in the desktop
 * window on the same home, each once the interface is up; `server` is null in the window, since
 * the server is ended first (by `end`, else keeping its home). `before` runs before each. Says so
 * when WebKitGTK cannot be measured here. End the server with `stopServer`.
 */
export async function inWebKit(server, run, {
  before = async () => {}, viewport = { width: 1280, height: 800 }, end = () => endServerKeepingHome(server),
} = {}) {
  const missing = webkitMissing();
  if (missing) return void console.log(`# WebKitGTK not measured: ${missing}`);
  const ready = (session) => session.waitFor("return !!document.querySelector('.sidebar .nav-item')", 'the interface', { timeout: 120000, every: 200 });
  await before();
  const mini = await miniBrowser(viewport);
  try {
    await mini.session.goTo(server.url);
    await ready(mini.session);
    await run('webkit_', mini, server);
  } finally {
    await mini.close();
  }
  await before();
  await end();
  server.ended = true;
  const win = await desktopWindow(server.home, viewport);
  try {
    await ready(win.session);
    await run('desktop_', win, null);
  } finally {
    await win.close();
  }
}

/** The same on a library of bigLibrary, in its viewport. */
export const inBothWebKits = (lib, run) =>
  inWebKit(lib.server, run, { viewport: { width: 1600, height: 900 }, end: () => lib.endServer() });

/** Ends a server of startServer, or only removes its home when inWebKit has ended it. */
export async function stopServer(server) {
  if (server.ended) rmSync(server.home, { recursive: true, force: true });
  else await server.stop();
}

/** Leaves the open book by its key (Escape) and waits for the library, `view` (the book's screen) gone. */
export async function leaveBook(session, view) {
  await session.run("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', bubbles: true }));");
  await session.waitFor(`return !document.querySelector('${view}') && !!document.querySelector('.sidebar .nav-item');`, 'the library', { timeout: 60000, every: 100 });
}

// Sessions whose first book has been opened.
const paused = new WeakSet();
const USER_PAUSE_MS = 2000;

/**
 * Opens book `id` in `session` by the page function `openTimed` and prints the time from the
 * route's change as `${prefix}${name}_after_route_ms`, and from `opened[key]` as
 * `${prefix}${name}_after_${label}_ms` where there is one: the window's scheme fetches leave no
 * resource timing in WebKit. The session's first open waits USER_PAUSE_MS after the interface
 * shows. Answers what `openTimed` answered.
 */
export async function printOpen(session, openTimed, id, prefix, name, key, label) {
  // The first book of a session is opened as a user opens it: a moment after the library shows,
  // not in the same instant.
  if (!paused.has(session)) await new Promise((r) => setTimeout(r, USER_PAUSE_MS));
  paused.add(session);
  const opened = await session.run(`return (${openTimed})(arguments[0]);`, id);
  if (opened[key] >= 0) console.log(`${prefix}${name}_after_${label}_ms ${opened[key].toFixed(1)}`);
  console.log(`${prefix}${name}_after_route_ms ${opened.sinceRoute.toFixed(1)}`);
  return opened;
}
