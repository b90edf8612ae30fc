// The first lib_list of a process on a library of 100,000 catalogued books, three seconds after
// the program starts (its start-up scan and list warm-up have run or are running), against the
// lists after it in the same process: medians over several starts of the time until the answer's
// head and until its whole body is in, asked with Node's fetch. BENCH_CLIENT=socket reads the
// answer straight off a socket instead (the bridge's own share); BENCH_CLIENT=page asks from a
// page in headless Chromium through the interface's own bridge: time until the head, the first
// screen of items and the whole list parsed (run it on the interface benches' cores; the
// interface's packages must be installed). Run: node bench/library_first_list.mjs (the Release
// build, or ORVEL_READER_EXE); BENCH_BOOKS, BENCH_STARTS and BENCH_WAIT_MS change the figures'
// setting; BENCH_HOME keeps the catalogued library in that folder for the next run.
import './support/release.mjs';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launchBrowser } from '../e2e/support/browser.mjs';
import { callCommand, exe, homeEnv, watchEnd } from '../e2e/support/server.mjs';

const COUNT = Number(process.env.BENCH_BOOKS ?? 100_000);
const STARTS = Number(process.env.BENCH_STARTS ?? 5);
const WAIT_MS = Number(process.env.BENCH_WAIT_MS ?? 3000);
const CLIENT = process.env.BENCH_CLIENT ?? 'fetch';
const IN_PAGE = CLIENT === 'page';
if (!['fetch', 'socket', 'page'].includes(CLIENT)) throw new Error(`BENCH_CLIENT is fetch, socket or page, not ${CLIENT}`);
const idle = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

/** The program on `home`, serving the browser bridge; answers {origin, token, stop}. */
async function start(home) {
  const child = spawn(exe, ['--serve', '127.0.0.1:0'], { env: homeEnv(home, { DISPLAY: '' }), stdio: ['ignore', 'pipe', 'pipe'] });
  const end = watchEnd(child);
  const line = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(buf.slice(0, nl));
    });
    child.on('exit', (code) => reject(new Error(`the program exited with ${code}`)));
  });
  const m = /^serving (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]{32})$/.exec(line);
  if (!m) throw new Error(`unexpected first line: ${line}`);
  return {
    origin: m[1],
    token: m[2],
    async stop() {
      child.kill('SIGTERM');
      await end.ended('SIGTERM');
    },
  };
}

const listQuery = { query: '', filter: 'all', sort: 'recent', order: 'desc', collectionId: null, tag: null, series: null, folder: null };

// The interface's own bridge (its reading and parsing of answers), bundled for a page.
async function bridgeBundle() {
  const ui = fileURLToPath(new URL('../ui/', import.meta.url));
  const { build } = await import(pathToFileURL(createRequire(join(ui, 'package.json')).resolve('rolldown')).href);
  const out = await build({
    input: join(ui, 'src/api/bridge.ts'),
    write: false,
    logLevel: 'silent',
    output: { format: 'iife', name: 'orvelBridge' },
  });
  return out.output[0].code;
}

/** The same list asked by the interface's bridge in a page of the bridge's origin: ms until the
 *  head, until the first screen of items and until the whole list is parsed. */
function pageList(page) {
  return page.evaluate(async (q) => {
    const t = performance.now();
    let head = NaN;
    let first = NaN;
    const fetched = window.fetch;
    window.fetch = async (...args) => {
      const res = await fetched(...args);
      head = performance.now() - t;
      return res;
    };
    try {
      const items = await window.orvelBridge.invokeList('lib_list', { q }, () => (first = performance.now() - t));
      if (!items.length) throw new Error('lib_list answered no books');
    } finally {
      window.fetch = fetched;
    }
    return { head, first, parsed: performance.now() - t };
  }, listQuery);
}

/** The same list read straight off a socket, no HTTP client in between: what the bridge's own
 *  sending costs. */
function socketList(server) {
  const { hostname, port } = new URL(server.origin);
  const body = JSON.stringify({ q: listQuery });
  return new Promise((resolve, reject) => {
    const t = performance.now();
    let head = NaN;
    let want = Infinity;
    let got = 0;
    let text = '';
    const socket = connect({ host: hostname, port: Number(port) }, () => {
      socket.write(`POST /ipc/lib_list HTTP/1.1\r\nHost: ${server.origin.slice(7)}\r\nX-Orvel-Token: ${server.token}\r\n` +
        `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
    });
    socket.on('data', (d) => {
      got += d.length;
      if (want === Infinity) {
        text += d.toString('latin1');
        const end = text.indexOf('\r\n\r\n');
        if (end < 0) return;
        head = performance.now() - t;
        if (!text.startsWith('HTTP/1.1 200')) return reject(new Error(`lib_list answered ${text.slice(0, 12)}`));
        want = end + 4 + Number(/\r\ncontent-length: *(\d+)/i.exec(text)[1]);
      }
      if (got >= want) {
        resolve({ head, whole: performance.now() - t, bytes: want });
        socket.destroy();
      }
    });
    socket.on('error', reject);
  });
}

/** One whole-shelf list as the library page asks for it: ms until the head and until the body. */
async function timedList(server) {
  const q = listQuery;
  const t = performance.now();
  const res = await fetch(`${server.origin}/ipc/lib_list`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Orvel-Token': server.token },
    body: JSON.stringify({ q }),
  });
  const head = performance.now() - t;
  const body = await res.arrayBuffer();
  if (!res.ok) throw new Error(`lib_list answered ${res.status}`);
  return { head, whole: performance.now() - t, bytes: body.byteLength };
}

const kept = process.env.BENCH_HOME;
const home = kept ?? mkdtempSync(join(tmpdir(), 'orvel-bench-first-list-'));
const browser = IN_PAGE ? await launchBrowser() : null;
const bridge = IN_PAGE ? await bridgeBundle() : null;
try {
  const folder = join(home, 'Books');
  if (!kept || !existsSync(folder)) {
    for (let d = 0; d < Math.ceil(COUNT / 1000); d++) {
      const dir = join(folder, `shelf-${d}`);
      mkdirSync(dir, { recursive: true });
      for (let i = d * 1000; i < Math.min(COUNT, (d + 1) * 1000); i++) writeFileSync(join(dir, `Book ${i}.txt`), `Book ${i}\n\nText.\n`);
    }
    {
      const server = await start(home);
      await callCommand(server, 'add_folder', { path: folder });
      await server.stop();
    }
  }
  const figures = IN_PAGE ? ['head', 'first', 'parsed'] : ['head', 'whole'];
  const first = Object.fromEntries(figures.map((k) => [k, []]));
  const later = Object.fromEntries(figures.map((k) => [k, []]));
  const note = (into, t) => {
    for (const k of figures) into[k].push(t[k]);
  };
  let bytes = 0;
  for (let s = 0; s < STARTS; s++) {
    const server = await start(home);
    const page = browser ? await browser.newPage() : null;
    try {
      // A page of the bridge's origin that runs no interface of its own.
      if (page) {
        await page.goto(`${server.origin}/orvel/bench-origin?token=${server.token}`);
        await page.evaluate((token) => {
          const meta = document.createElement('meta');
          meta.name = 'orvel-token';
          meta.content = token;
          document.head.append(meta);
        }, server.token);
        await page.addScriptTag({ content: bridge });
      }
      await idle(WAIT_MS);
      const list = () => (page ? pageList(page) : CLIENT === 'socket' ? socketList(server) : timedList(server));
      const f = await list();
      note(first, f);
      bytes = f.bytes ?? 0;
      for (let k = 0; k < 3; k++) {
        await idle(300);
        note(later, await list());
      }
    } finally {
      await page?.close();
      await server.stop();
    }
  }
  const ms = (v) => Math.round(median(v));
  const client = CLIENT === 'fetch' ? '' : `${CLIENT}_`;
  const what = { head: 'head', whole: 'whole', first: 'first_screen', parsed: 'parsed' };
  for (const k of figures) {
    const size = k === figures.at(-1) ? ` (${bytes ? `${(bytes / 1e6).toFixed(1)} MB, ` : ''}median of ${STARTS} starts)` : '';
    console.log(`lib_list_${client}first_${COUNT}_after_${WAIT_MS}ms_${what[k]}_ms ${ms(first[k])}${size}`);
  }
  for (const k of figures) console.log(`lib_list_${client}later_${COUNT}_${what[k]}_ms ${ms(later[k])}`);
} finally {
  await browser?.close();
  if (!kept) rmSync(home, { recursive: true, force: true });
}
