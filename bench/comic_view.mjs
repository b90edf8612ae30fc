// The comic viewer in headless Chromium against the real back end: a 40-page CBZ of
// 1,200 × 1,800 pages written here. Time from the key press to the next spread painted with its
// images complete, with the next pages preloaded (a pause after each turn), in two-page and
// single-page mode, and for turns in quick succession. One result per line.
// Run: node bench/comic_view.mjs (the Release build, or ORVEL_READER_EXE)
import './support/release.mjs';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { drawPage, makeZip } from '../e2e/support/comicgen.mjs';
import { launchBrowser } from '../e2e/support/browser.mjs';
import { callCommand, startServer } from '../e2e/support/server.mjs';

const PAGES = 40;
const entries = Array.from({ length: PAGES }, (_, i) => ({
  name: `${String(i + 1).padStart(3, '0')}.png`,
  data: drawPage(1200, 1800, {
    paper: [250 - (i % 5) * 10, 245, 235],
    rects: Array.from({ length: 6 }, (_, k) => ({ x: 40 + (k % 2) * 580, y: 40 + Math.floor(k / 2) * 580, w: 540, h: 540, rgb: [(i * 37 + k * 50) % 200, 90, 60] })),
  }),
}));

const server = await startServer();
const browser = await launchBrowser();
try {
  const dir = join(server.home, 'books');
  mkdirSync(dir, { recursive: true });
  const file = join(dir, 'bench.cbz');
  writeFileSync(file, makeZip(entries));
  const [book] = await callCommand(server, 'add_paths', { paths: [file] });
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });

  await callCommand(server, 'set_settings', { value: { locale: 'en', ui: { onboarded: true }, comic: { spread: 'single' } } });
  await page.goto(`${server.url}#read/${book.id}`);
  const cold = await page.evaluate(() => new Promise((resolve) => {
    const check = () => {
      const img = document.querySelector('.cx-spread img');
      if (img?.complete && img.naturalWidth > 0) {
        requestAnimationFrame(() => {
          const open = performance.getEntriesByType('resource').find((e) => e.name.includes('/ipc/open_book'));
          resolve({ sinceOpen: performance.now() - open.startTime, sinceStart: performance.now() });
        });
      } else requestAnimationFrame(check);
    };
    check();
  }));
  console.log(`comic_view_first_page_cold_after_open_book_ms ${cold.sinceOpen.toFixed(1)}`);
  console.log(`comic_view_first_page_cold_after_navigation_ms ${cold.sinceStart.toFixed(1)}`);

  async function run(label, spread, pause, turns) {
    // Away from the book first: leaving it saves its position, which must not win over this one.
    await page.goto('about:blank');
    await callCommand(server, 'save_progress', { id: book.id, position: 'i:0', progress: 0 });
    await callCommand(server, 'set_settings', { value: { locale: 'en', ui: { onboarded: true }, comic: { spread } } });
    await page.goto(`${server.url}#read/${book.id}`);
    await page.locator('.cx-item img').first().waitFor();
    await page.waitForTimeout(800);
    const result = await page.evaluate(async ({ pause, turns }) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      // Resolves at the commit that shows the next spread with its images complete.
      const shownAfter = (before) => new Promise((resolve) => {
        const check = () => {
          if (!shown(before)) return false;
          obs.disconnect();
          resolve();
          return true;
        };
        const obs = new MutationObserver(check);
        obs.observe(document.querySelector('.cx-root'), { subtree: true, attributes: true, childList: true });
        const poll = () => {
          if (!check()) requestAnimationFrame(poll);
        };
        requestAnimationFrame(poll);
      });
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      const shown = (before) => {
        const s = document.querySelector('.cx-spread');
        return s.dataset.spread !== before && [...s.querySelectorAll('img')].every((img) => img.complete && img.naturalWidth > 0);
      };
      const ready = [];
      const painted = [];
      for (let i = 0; i < turns; i++) {
        const before = document.querySelector('.cx-spread').dataset.spread;
        const t0 = performance.now();
        const done = shownAfter(before);
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
        await done;
        // Style and layout of the new spread, as the next frame needs them.
        void document.querySelector('.cx-spread').getBoundingClientRect();
        ready.push(performance.now() - t0);
        await frame();
        painted.push(performance.now() - t0);
        if (pause) await wait(pause);
      }
      return { ready, painted };
    }, { pause, turns });
    for (const [what, times] of [['turn', result.ready], ['to_next_frame', result.painted]]) {
      times.sort((a, b) => a - b);
      const mean = times.reduce((s, v) => s + v, 0) / times.length;
      console.log(`comic_view_${label}_${what}_mean_ms ${mean.toFixed(1)}`);
      console.log(`comic_view_${label}_${what}_p90_ms ${times[Math.floor(times.length * 0.9)].toFixed(1)}`);
    }
  }

  await run('double_preloaded', 'double', 400, 15);
  await run('single_preloaded', 'single', 400, 30);
  await run('single_rapid', 'single', 0, 30);
} finally {
  await browser.close();
  await server.stop();
}
