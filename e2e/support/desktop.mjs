// The real window under Xvfb: what the desktop tests need to start the program on a screen of
// its own and end it with everything it started.
import { spawn, spawnSync } from 'node:child_process';
import { homeEnv } from './server.mjs';
import { sleep } from './wait.mjs';

/** Whether every one of `commands` is installed. */
export const haveCommands = (...commands) =>
  spawnSync('sh', ['-c', commands.map((c) => `command -v ${c}`).join(' && ')], { encoding: 'utf8' }).status === 0;

/**
 * The environment of a window run with `home` as its home: the shell traces its steps into the
 * log, and WebKit runs without its sandbox, which Xvfb's session cannot give it.
 */
export const desktopEnv = (home, extra = {}) =>
  homeEnv(home, { ORVEL_SHELL_TRACE: '1', WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1', ...extra });

/** Runs `args` under xvfb-run on a screen of `screen` (such as "1280x900x24"), as the leader of a process group. */
export const startXvfb = (screen, args, env) =>
  spawn('xvfb-run', ['-a', '-s', `-screen 0 ${screen}`, ...args], { env, stdio: 'ignore', detached: true });

/** Ends the process group that `child` leads (Xvfb, the session and the program), then gives it `ms` to go. */
export async function stopGroup(child, ms) {
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {}
  await sleep(ms);
}
