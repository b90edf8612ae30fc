// Library grid with 100,000 catalogued books, in Chromium against the real back end: time from
// the lib_list answer to the first painted grid, frames per second while scrolling from top to
// bottom, and the longest task. Run: ORVEL_READER_EXE=build-rel/orvel-reader node bench/library_grid.mjs
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser } from '../e2e/support/browser.mjs';
import { callCommand, startServer } from '../e2e/support/server.mjs';

const COUNT = Number(process.env.BENCH_BOOKS ?? 100_000);
const server = await startServer();
const browser = await launchBrowser();
try {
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

  const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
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
  });
  await page.goto(server.url);
  await page.locator('.sidebar .nav-item', { hasText: /^Library$/ }).click();
  await page.waitForFunction(() => document.querySelectorAll('.lib-window [data-library-item]').length > 0, null, { timeout: 600000 });
  const firstPaint = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now() - window.__listAnswered))));
  console.log(`grid_first_paint_after_answer_ms ${Math.round(firstPaint)}`);
  const cards = await page.evaluate(() => document.querySelectorAll('.lib-window [data-library-item]').length);
  console.log(`grid_cards_in_document ${cards}`);
  await page.evaluate(() => (window.__longest = 0));
  const fps = await page.evaluate(() => new Promise((resolve) => {
    const el = document.querySelector('.lib-scroller');
    const max = el.scrollHeight - el.clientHeight;
    const step = Math.max(1, max / 600);
    let frames = 0;
    const start = performance.now();
    const tick = () => {
      frames++;
      el.scrollTop = Math.min(max, el.scrollTop + step);
      if (el.scrollTop >= max - 1) resolve((frames * 1000) / (performance.now() - start));
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }));
  console.log(`grid_scroll_fps ${fps.toFixed(1)}`);
  console.log(`grid_longest_task_ms ${Math.round(await page.evaluate(() => window.__longest))}`);
} finally {
  await browser.close();
  await server.stop();
}
