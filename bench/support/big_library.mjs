// A library of many small text books, catalogued by the real back end, and a page of the
// interface on it, for the library benches.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import './release.mjs';
import { launchBrowser } from '../../e2e/support/browser.mjs';
import { callCommand, startServer } from '../../e2e/support/server.mjs';
import { endServerKeepingHome } from './webkit.mjs';

export const COUNT = Number(process.env.BENCH_BOOKS ?? 100_000);

/** Starts the back end and a browser with COUNT books in one library folder; prints the scan time. */
export async function bigLibrary() {
  const server = await startServer();
  const browser = await launchBrowser();
  const folder = join(server.home, 'Books');
  for (let d = 0; d < Math.ceil(COUNT / 1000); d++) {
    const dir = join(folder, `shelf-${d}`);
    mkdirSync(dir, { recursive: true });
    for (let i = d * 1000; i < Math.min(COUNT, (d + 1) * 1000); i++) writeFileSync(join(dir, `Book ${i}.txt`), `Book ${i}\n\nText.\n`);
  }
  await callCommand(server, 'set_settings', { value: { locale: 'en', ui: { onboarded: true } } });
  const scanStart = performance.now();
  await callCommand(server, 'add_folder', { path: folder });
  console.log(`scan_${COUNT}_books_ms ${Math.round(performance.now() - scanStart)}`);
  let ended = false;
  return {
    server,
    browser,
    /** Ends the server, keeping its home (the library) for another run of the program. */
    async endServer() {
      ended = true;
      await endServerKeepingHome(server);
    },
    async close() {
      await browser.close();
      if (!ended) await server.stop();
    },
  };
}

/** A page that notes the longest task, when the last lib_list answer arrived and when "Library" was clicked. */
export async function watchedPage(browser, viewport = { width: 1600, height: 900 }) {
  const page = await browser.newPage({ viewport });
  await page.addInitScript(() => {
    window.__longest = 0;
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: 'longtask', buffered: true });
    const orig = window.fetch;
    window.fetch = async (...args) => {
      const res = await orig(...args);
      if (String(args[0]).includes('/ipc/lib_list')) window.__listAnswered = performance.now();
      return res;
    };
    document.addEventListener('click', () => (window.__clicked = performance.now()), true);
  });
  return page;
}

/** Waits for the grid's first cards and answers the time of the frame after them. */
export async function gridPainted(page) {
  await page.waitForFunction(() => document.querySelectorAll('.lib-window [data-library-item]').length > 0, null, { timeout: 600000 });
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now()))));
}

/** Resident memory of the back end's process, in MB. */
export function backEndMegabytes(server) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${server.pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

/** The page's JavaScript heap in use after a garbage collection, in MB. */
export async function pageMegabytes(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const { metrics } = await cdp.send('Performance.getMetrics');
  await cdp.detach();
  return (metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? NaN) / 1048576;
}

/** The parent of a process; undefined when it is gone. */
export function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return undefined;
  }
}

/**
 * The renderer processes of pages started by a process (this bench, by default) and its children;
 * not the one of Chromium's own interface (its omnibox popup, about 155 MB even headless).
 */
function rendererPids(root = process.pid) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const p = parentOf(Number(name));
    if (p !== undefined) parent.set(Number(name), p);
  }
  const mine = (pid) => {
    for (let p = parent.get(pid); p && p > 1; p = parent.get(p)) if (p === root) return true;
    return false;
  };
  const out = [];
  for (const pid of parent.keys()) {
    if (!mine(pid)) continue;
    try {
      const command = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (command.includes('--type=renderer') && !command.includes('--top-chrome-webui')) out.push(pid);
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/** A process's resident memory in MB: all of it, and its anonymous, file-backed and shared parts. */
function residentParts(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const mb = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)?.[1] ?? NaN) / 1024;
    return { rss: mb('VmRSS'), anon: mb('RssAnon'), file: mb('RssFile'), shmem: mb('RssShmem') };
  } catch {
    return null;
  }
}

/** The resident memory of the largest renderer among these (all of this bench's), in MB, by part. */
export function rendererParts(pids = rendererPids()) {
  let most = { rss: 0, anon: 0, file: 0, shmem: 0 };
  for (const pid of pids) {
    const parts = residentParts(pid);
    if (parts && parts.rss > most.rss) most = parts;
  }
  return most;
}

/** Resident memory of the largest renderer process this bench's browser started, in MB. */
export function rendererMegabytes() {
  return rendererParts().rss;
}

/**
 * The renderer of a blank page in a browser set up as the bench's, idle, in MB by part: what
 * Chromium itself holds in a renderer before any page of ours.
 */
export async function blankPageRenderer() {
  const before = new Set(readdirSync('/proc'));
  const browser = await launchBrowser();
  // The new browser: the child of this bench that was not there before.
  const root = Number(readdirSync('/proc').find((name) => /^\d+$/.test(name) && !before.has(name) && parentOf(Number(name)) === process.pid));
  try {
    const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
    await page.setContent('<!doctype html><title>blank</title><p>Blank page</p>');
    await new Promise((r) => setTimeout(r, 3000));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.detach();
    return rendererParts(rendererPids(root));
  } finally {
    await browser.close();
  }
}
