// A library of many small text books, catalogued by the real back end, and a page of the
// interface on it, for the library benches.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import './release.mjs';
import { launchBrowser } from '../../e2e/support/browser.mjs';
import { callCommand, startServer } from '../../e2e/support/server.mjs';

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
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.stop();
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

/** Resident memory of the largest renderer process this bench's browser started, in MB. */
export function rendererMegabytes() {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const mine = (pid) => {
    for (let p = parent.get(pid); p && p > 1; p = parent.get(p)) if (p === process.pid) return true;
    return false;
  };
  let most = 0;
  for (const pid of parent.keys()) {
    if (!mine(pid)) continue;
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue;
      const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) most = Math.max(most, Number(m[1]) / 1024);
    } catch {
      // gone meanwhile
    }
  }
  return most;
}
