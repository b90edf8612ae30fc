// The library at 100,000 books in Chromium against the real back end: a favourite click on a
// card of the grid until the card shows it (and the longest task meanwhile), then the memory of
// the back end and of the page, idle after the list is shown and again after a scroll to the
// end, with the renderer's anonymous, file-backed and shared parts, and a blank page's renderer in
// a browser set up the same way for comparison. Run: node bench/library_star.mjs (the Release build, or
// ORVEL_READER_EXE)
import { backEndMegabytes, bigLibrary, blankPageRenderer, gridPainted, pageMegabytes, rendererMegabytes, rendererParts, watchedPage } from './support/big_library.mjs';

const idle = (ms) => new Promise((r) => setTimeout(r, ms));
const printParts = (prefix, parts) => {
  for (const part of ['anon', 'file', 'shmem']) console.log(`${prefix}_${part}_mb ${parts[part].toFixed(0)}`);
};
const lib = await bigLibrary();
try {
  console.log(`memory_after_scan_back_end_mb ${backEndMegabytes(lib.server).toFixed(0)}`);
  const page = await watchedPage(lib.browser);
  await page.goto(lib.server.url);
  await page.locator('.sidebar .nav-item', { hasText: /^Library$/ }).click();
  await gridPainted(page);
  await idle(3000);
  console.log(`memory_idle_after_list_back_end_mb ${backEndMegabytes(lib.server).toFixed(0)}`);
  console.log(`memory_idle_after_list_page_js_heap_mb ${(await pageMegabytes(page)).toFixed(0)}`);
  console.log(`memory_idle_after_list_page_renderer_mb ${rendererMegabytes().toFixed(0)}`);
  printParts('memory_idle_after_list_page_renderer', rendererParts());

  // Each click toggles the star of one of the first cards; timed to the frame that shows it.
  const times = [];
  let longest = 0;
  for (let i = 0; i < 6; i++) {
    const r = await page.evaluate((i) => new Promise((resolve) => {
      window.__longest = 0;
      const cardAt = () => document.querySelector(`.lib-window [data-index="${i}"]`);
      const on = cardAt().querySelector('.lib-fav').classList.contains('on');
      const t0 = performance.now();
      cardAt().querySelector('.lib-fav').click();
      const check = () => {
        if (cardAt()?.querySelector('.lib-fav')?.classList.contains('on') !== on)
          requestAnimationFrame(() => resolve({ ms: performance.now() - t0 }));
        else requestAnimationFrame(check);
      };
      check();
    }), i % 3);
    times.push(r.ms);
    await idle(1500);
    longest = Math.max(longest, await page.evaluate(() => window.__longest));
  }
  times.sort((a, b) => a - b);
  console.log(`star_click_to_card_median_ms ${times[times.length >> 1].toFixed(1)}`);
  console.log(`star_click_to_card_max_ms ${times[times.length - 1].toFixed(1)}`);
  console.log(`star_click_longest_task_ms ${Math.round(longest)}`);

  await page.evaluate(() => new Promise((resolve) => {
    const el = document.querySelector('.lib-scroller');
    const max = el.scrollHeight - el.clientHeight;
    const tick = () => {
      el.scrollTop = Math.min(max, el.scrollTop + max / 300);
      if (el.scrollTop >= max - 1) resolve();
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }));
  await idle(3000);
  console.log(`memory_idle_after_scroll_back_end_mb ${backEndMegabytes(lib.server).toFixed(0)}`);
  console.log(`memory_idle_after_scroll_page_js_heap_mb ${(await pageMegabytes(page)).toFixed(0)}`);
  console.log(`memory_idle_after_scroll_page_renderer_mb ${rendererMegabytes().toFixed(0)}`);
  printParts('memory_idle_after_scroll_page_renderer', rendererParts());
  const blank = await blankPageRenderer();
  console.log(`memory_blank_page_renderer_mb ${blank.rss.toFixed(0)}`);
  printParts('memory_blank_page_renderer', blank);
} finally {
  await lib.close();
}
