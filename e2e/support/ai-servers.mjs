// The real local model server for the browser tests: llama.cpp's llama-server (scripts/llama-server
// builds it, ORVEL_LLAMA_SERVER names it) serving the tiny test model on a loopback port as "tiny".
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, openSync, closeSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const makeModel = join(here, '../../tests/fixtures/ai/make-tiny-gguf.mjs');

export const llamaServerExe = process.env.ORVEL_LLAMA_SERVER;

/** For `test(name, { skip: llamaServerSkip }, ...)`: false, or why the test cannot run. */
export const llamaServerSkip =
  !llamaServerExe && 'ORVEL_LLAMA_SERVER is not set: scripts/llama-server builds the model server, scripts/test sets it';

/** A loopback port free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function tail(path) {
  try {
    const text = readFileSync(path, 'utf8');
    return text.length > 4000 ? `...${text.slice(-4000)}` : text;
  } catch {
    return '(no output)';
  }
}

/** Starts the server; answers { url, stop } with url "http://127.0.0.1:PORT". */
export async function startLlamaServer() {
  if (!llamaServerExe) throw new Error(llamaServerSkip);
  const dir = mkdtempSync(join(tmpdir(), 'orvel-llama-'));
  const model = join(dir, 'tiny.gguf');
  execFileSync(process.execPath, [makeModel, model], { stdio: ['ignore', 'ignore', 'inherit'] });

  let failure = '';
  // Another process may take the chosen port before the server binds it.
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const log = join(dir, `server-${attempt}.log`);
    const fd = openSync(log, 'a');
    const child = spawn(
      llamaServerExe,
      ['-m', model, '--host', '127.0.0.1', '--port', String(port), '--alias', 'tiny', '-t', '1', '-c', '32768',
        '-np', '1', '--no-jinja', '--chat-template', 'chatml', '--temp', '0'],
      { stdio: ['ignore', fd, fd] },
    );
    closeSync(fd);
    // A test file that ends without stopping it leaves no server behind.
    child.unref();
    const killOnExit = () => child.kill('SIGKILL');
    process.once('exit', killOnExit);
    const exited = new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    exited.then(() => process.off('exit', killOnExit));
    let gone = false;
    exited.then(() => (gone = true));
    const url = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 60000;
    let ready = false;
    while (!ready && !gone && Date.now() < deadline) {
      // 503 while the model loads, 200 once it answers.
      ready = await fetch(`${url}/health`, { signal: AbortSignal.timeout(5000) })
        .then((r) => r.status === 200)
        .catch(() => false);
      if (!ready) await sleep(50);
    }
    if (ready) {
      let stopped = false;
      return {
        url,
        async stop() {
          if (stopped) return;
          stopped = true;
          child.kill('SIGTERM');
          const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
          await exited;
          clearTimeout(timer);
          rmSync(dir, { recursive: true, force: true });
        },
      };
    }
    if (!gone) {
      child.kill('SIGKILL');
      await exited;
    }
    failure = tail(log);
    if (!gone) break;
  }
  rmSync(dir, { recursive: true, force: true });
  throw new Error(`llama-server did not come up:\n${failure}`);
}
