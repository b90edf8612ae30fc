// The Discover screen's result cache in Chromium against the real back end: the time from the
// click on the catalogue tab to the painted grid of 300 cached rows, scrolling through it, and the time to load a cache
// of 30 searches of 300 rows each from local storage (with its size, and how much of it the
// storage took). No request reaches a service: the cached lists are fresh.
// Run: node bench/discover.mjs (the Release build, or ORVEL_READER_EXE)
import './support/release.mjs';
import { launchBrowser } from '../e2e/support/browser.mjs';
import { callCommand, startServer } from '../e2e/support/server.mjs';

const ROWS = Number(process.env.ROWS ?? 300);
const ENTRIES = 30;

// Rows shaped like the catalogue's: a cover, two formats, a summary.
function rows(prefix) {
  return Array.from({ length: ROWS }, (_, i) => ({
    id: `${prefix}${i}`,
    title: `The Collected Works of an Author, Volume ${i + 1}`,
    author: 'Jane Q. Author',
    coverUrl: `https://www.gutenberg.org/cache/epub/${10000 + i}/pg${10000 + i}.cover.medium.jpg`,
    summary: 'A long and patient novel about a family, a house by the sea and three generations who never quite leave it; '
      + 'told in letters, diaries and the recollections of a servant who outlived them all.',
    language: 'en',
    formats: [
      { label: 'EPUB', url: `https://www.gutenberg.org/ebooks/${10000 + i}.epub3.images`, mime: 'application/epub+zip' },
      { label: 'TXT', url: `https://www.gutenberg.org/ebooks/${10000 + i}.txt.utf-8`, mime: 'text/plain; charset=utf-8' },
    ],
    source: 'gutenberg',
  }));
}
const entry = (prefix, at) => ({ results: rows(prefix), count: ROWS, hasNext: true, page: 4, at });

const server = await startServer();
const browser = await launchBrowser();
try {
  await callCommand(server, 'set_settings', { value: { locale: 'en', theme: 'light', ui: { onboarded: true } } });

  async function openWith(cache) {
    const page = await (await browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage();
    await page.goto(server.url);
    const stored = await page.evaluate((text) => {
      localStorage.setItem('orvel.discoverTab', 'wikisource');
      try {
        localStorage.setItem('orvel.discoverCache.v1', text);
        return true;
      } catch {
        return false;
      }
    }, JSON.stringify(cache));
    await page.reload();
    return { page, stored };
  }

  // The catalogue tab's popular list, 300 rows, fresh: click to the painted grid.
  {
    const now = Date.now();
    const { page } = await openWith([['gutenberg||', entry('p', now)]]);
    await page.locator('nav').getByRole('button', { name: 'Discover', exact: true }).click();
    await page.getByRole('tab', { name: 'Korean literature (Wikisource)' }).waitFor();
    // Only the rows near the visible part are drawn; scrolling draws the others.
    const t = await page.evaluate(() => new Promise((resolve) => {
      let longest = 0;
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) longest = Math.max(longest, e.duration);
      }).observe({ type: 'longtask' });
      const start = performance.now();
      document.querySelector('#dc-tab-gutenberg').click();
      const check = () => {
        if (document.querySelector('.dc-card')) {
          requestAnimationFrame(() => {
            const painted = performance.now() - start;
            setTimeout(() => resolve({ painted, longest, cards: document.querySelectorAll('.dc-card').length }), 100);
          });
        } else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    }));
    console.log(`discover_300_cached_rows_click_to_paint_ms ${t.painted.toFixed(1)}`);
    console.log(`discover_300_cached_rows_cards_drawn ${t.cards}`);
    console.log(`discover_300_cached_rows_longest_task_ms ${t.longest.toFixed(1)}`);
    // Scrolling to the last row, a screen at a time.
    const scroll = await page.evaluate(() => new Promise((resolve) => {
      const el = document.querySelector('.content');
      let frames = 0;
      let worst = 0;
      let last = performance.now();
      const start = last;
      const tick = () => {
        const now = performance.now();
        worst = Math.max(worst, now - last);
        last = now;
        frames++;
        el.scrollTop += 120;
        if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) {
          requestAnimationFrame(() => resolve({ fps: (frames * 1000) / (performance.now() - start), worst,
            lastShown: [...document.querySelectorAll('.dc-card-title')].at(-1)?.textContent }));
        } else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }));
    console.log(`discover_300_cached_rows_scroll_fps ${scroll.fps.toFixed(1)}`);
    console.log(`discover_300_cached_rows_scroll_worst_frame_ms ${scroll.worst.toFixed(1)}`);
    if (!scroll.lastShown?.endsWith(`Volume ${ROWS}`)) throw new Error(`the last row is not drawn: ${scroll.lastShown}`);
    await page.context().close();
  }

  // Thirty searches of 300 rows: as much as local storage takes, the oldest going first.
  {
    const now = Date.now();
    let cache = Array.from({ length: ENTRIES }, (_, i) => [`gutenberg||q${i}`, entry(`q${i}-`, now - (ENTRIES - i) * 1000)]);
    const fullBytes = Buffer.byteLength(JSON.stringify(cache));
    console.log(`discover_cache_30x300_size_bytes ${fullBytes}`);
    let opened = await openWith(cache);
    while (!opened.stored && cache.length > 1) {
      await opened.page.context().close();
      cache = cache.slice(1);
      opened = await openWith(cache);
    }
    const { page } = opened;
    console.log(`discover_cache_stored_entries ${cache.length}`);
    console.log(`discover_cache_stored_size_bytes ${Buffer.byteLength(JSON.stringify(cache))}`);
    await page.locator('nav').getByRole('button', { name: 'Discover', exact: true }).click();
    await page.locator('.dc-caption').waitFor();
    const ms = await page.evaluate(() => performance.getEntriesByName('orvel.discoverCache.load')[0]?.duration ?? -1);
    console.log(`discover_cache_load_ms ${ms.toFixed(1)}`);
    await page.context().close();
  }
} finally {
  await browser.close();
  await server.stop();
}
