// The first lib_list of a process on a library of 100,000 catalogued books, three seconds after
// the program starts (its start-up scan and list warm-up have run or are running), against the
// lists after it in the same process: time until the answer's head and until its whole body is
// in, medians over several starts. Run: node bench/library_first_list.mjs (the Release build,
// or ORVEL_READER_EXE); BENCH_BOOKS, BENCH_STARTS and BENCH_WAIT_MS change the figures' setting.
import './support/release.mjs';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { callCommand, exe, homeEnv, watchEnd } from '../e2e/support/server.mjs';

const COUNT = Number(process.env.BENCH_BOOKS ?? 100_000);
const STARTS = Number(process.env.BENCH_STARTS ?? 5);
const WAIT_MS = Number(process.env.BENCH_WAIT_MS ?? 3000);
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

/** One whole-shelf list as the library page asks for it: ms until the head and until the body. */
async function timedList(server) {
  const q = { query: '', filter: 'all', sort: 'recent', order: 'desc', collectionId: null, tag: null, series: null, folder: null };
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

const home = mkdtempSync(join(tmpdir(), 'orvel-bench-first-list-'));
try {
  const folder = join(home, 'Books');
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
  const first = { head: [], whole: [] };
  const later = { head: [], whole: [] };
  let bytes = 0;
  for (let s = 0; s < STARTS; s++) {
    const server = await start(home);
    try {
      await idle(WAIT_MS);
      const f = await timedList(server);
      first.head.push(f.head);
      first.whole.push(f.whole);
      bytes = f.bytes;
      for (let k = 0; k < 3; k++) {
        await idle(300);
        const l = await timedList(server);
        later.head.push(l.head);
        later.whole.push(l.whole);
      }
    } finally {
      await server.stop();
    }
  }
  const ms = (v) => Math.round(median(v));
  console.log(`lib_list_first_${COUNT}_after_${WAIT_MS}ms_head_ms ${ms(first.head)}`);
  console.log(`lib_list_first_${COUNT}_after_${WAIT_MS}ms_whole_ms ${ms(first.whole)} (${(bytes / 1e6).toFixed(1)} MB, median of ${STARTS} starts)`);
  console.log(`lib_list_later_${COUNT}_head_ms ${ms(later.head)}`);
  console.log(`lib_list_later_${COUNT}_whole_ms ${ms(later.whole)} (the same process's next lists)`);
} finally {
  rmSync(home, { recursive: true, force: true });
}
