// A small client of the W3C WebDriver protocol, enough to drive WebKitGTK through
// WebKitWebDriver: a session, scripts run in its page, and the session's end.
import { spawn } from 'node:child_process';
import { freePort } from './ai-servers.mjs';
import { waitFor } from './wait.mjs';

/** Starts WebKitWebDriver (through `wrap`, such as xvfb-run and its arguments) on a free loopback port. */
export async function startDriver({ wrap = [], env = process.env } = {}) {
  const port = await freePort();
  const args = [...wrap, 'WebKitWebDriver', `--port=${port}`];
  const child = spawn(args[0], args.slice(1), { env, stdio: 'ignore', detached: true });
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    try {
      return (await (await fetch(`${base}/status`)).json()).value?.ready;
    } catch {
      return false;
    }
  }, 'WebKitWebDriver', { timeout: 30000, every: 200 });
  return { base, child };
}

async function call(base, method, path, body) {
  const res = await fetch(`${base}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await res.json();
  if (!res.ok) throw new Error(`WebDriver ${path}: ${answer.value?.error}: ${answer.value?.message}`);
  return answer.value;
}

/**
 * Opens a session in which WebKitWebDriver starts `binary` with `args`; answers what drives it:
 * `run(script, ...args)` runs a function body in the page and answers its value (awaited when
 * it is a promise), `waitFor(script, what, options)` runs it until it answers something truthy.
 */
export async function openSession(base, binary, args = []) {
  const session = await call(base, 'POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
  });
  const id = session.sessionId;
  const run = (script, ...scriptArgs) =>
    call(base, 'POST', `/session/${id}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        Promise.resolve().then(() => (async function () { ${script} }).apply(null, Array.from(arguments).slice(0, -1)))
          .then((value) => done({ value }), (e) => done({ error: String(e?.stack ?? e) }));`,
      args: scriptArgs,
    }).then((r) => {
      if (r?.error) throw new Error(r.error);
      return r?.value;
    });
  // Scripts that take long (a long list parsed in WebKit) are not cut short.
  await call(base, 'POST', `/session/${id}/timeouts`, { script: 600000 });
  return {
    id,
    run,
    waitFor: (script, what, options) => waitFor(() => run(script), what, options),
    goTo: (url) => call(base, 'POST', `/session/${id}/url`, { url }),
    /** Sizes the window so that its page is `width` by `height` CSS pixels. */
    async setViewport({ width, height }) {
      const rect = await call(base, 'GET', `/session/${id}/window/rect`);
      const inner = await run('return [window.innerWidth, window.innerHeight];');
      await call(base, 'POST', `/session/${id}/window/rect`, { width: width + rect.width - inner[0], height: height + rect.height - inner[1] });
    },
    /** Writes a PNG of the page's viewport to `path`. */
    async shot(path) {
      const { writeFileSync } = await import('node:fs');
      writeFileSync(path, Buffer.from(await call(base, 'GET', `/session/${id}/screenshot`), 'base64'));
    },
    close: () => call(base, 'DELETE', `/session/${id}`).catch(() => {}),
  };
}
