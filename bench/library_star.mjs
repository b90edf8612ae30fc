// The library at 100,000 books against the real back end: a favourite click on a card of the
// grid until the card shows it (and, in Chromium, the longest task meanwhile), then the memory of
// the back end and of the page, idle after the list is shown and again after a scroll to the
// end. Chromium gives its renderer's anonymous, file-backed and shared parts, and a blank page's
// renderer in a browser set up the same way for comparison; WebKitGTK (MiniBrowser on the
// --serve address, and the desktop window) gives its web process's resident memory.
// Run: node bench/library_star.mjs (the Release build, or ORVEL_READER_EXE)
import { rmSync } from 'node:fs';
import { backEndMegabytes, bigLibrary, blankPageRenderer, gridPainted, pageMegabytes, rendererMegabytes, rendererParts, watchedPage } from './support/big_library.mjs';
import { scrollToEnd, starClick } from './support/grid_page.mjs';
import { inBothWebKits, webProcessMegabytes } from './support/webkit.mjs';

const idle = (ms) => new Promise((r) => setTimeout(r, ms));
const printParts = (prefix, parts) => {
  for (const part of ['anon', 'file', 'shmem']) console.log(`${prefix}_${part}_mb ${parts[part].toFixed(0)}`);
};
const CLICKS = 6;
// Each click toggles the star of one of the first cards; `click(i)` answers its ms to the frame that shows it.
async function printClicks(prefix, click, between = async () => {}) {
  const times = [];
  for (let i = 0; i < CLICKS; i++) {
    times.push(await click(i % 3));
    await idle(1500);
    await between();
  }
  times.sort((a, b) => a - b);
  console.log(`${prefix}star_click_to_card_median_ms ${times[times.length >> 1].toFixed(1)}`);
  console.log(`${prefix}star_click_to_card_max_ms ${times[times.length - 1].toFixed(1)}`);
}

// One WebKit run: the page is the interface, just loaded; the figures go out with `prefix`.
async function webkitRun(prefix, { session, root }, server) {
  await session.waitFor("return !!document.querySelector('.sidebar .nav-item')", 'the interface', { timeout: 120000, every: 200 });
  await session.run("[...document.querySelectorAll('.sidebar .nav-item')].find((b) => b.textContent.trim() === 'Library').click();");
  await session.waitFor("return !!document.querySelector('.lib-count') && !!document.querySelector('.lib-window .lib-fav')", 'the whole list',
    { timeout: 600000, every: 200 });
  await idle(3000);
  if (server) console.log(`${prefix}memory_idle_after_list_back_end_mb ${backEndMegabytes(server).toFixed(0)}`);
  console.log(`${prefix}memory_idle_after_list_web_process_mb ${webProcessMegabytes(root).toFixed(0)}`);
  await printClicks(prefix, (i) => session.run(`return (${starClick})(arguments[0]);`, i));
  await session.run(`return (${scrollToEnd})();`);
  await idle(3000);
  console.log(`${prefix}memory_idle_after_scroll_web_process_mb ${webProcessMegabytes(root).toFixed(0)}`);
}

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

  let longest = 0;
  await printClicks('', async (i) => {
    await page.evaluate(() => (window.__longest = 0));
    return page.evaluate(starClick, i);
  }, async () => {
    longest = Math.max(longest, await page.evaluate(() => window.__longest));
  });
  console.log(`star_click_longest_task_ms ${Math.round(longest)}`);

  await page.evaluate(scrollToEnd);
  await idle(3000);
  console.log(`memory_idle_after_scroll_back_end_mb ${backEndMegabytes(lib.server).toFixed(0)}`);
  console.log(`memory_idle_after_scroll_page_js_heap_mb ${(await pageMegabytes(page)).toFixed(0)}`);
  console.log(`memory_idle_after_scroll_page_renderer_mb ${rendererMegabytes().toFixed(0)}`);
  printParts('memory_idle_after_scroll_page_renderer', rendererParts());
  await page.close();
  const blank = await blankPageRenderer();
  console.log(`memory_blank_page_renderer_mb ${blank.rss.toFixed(0)}`);
  printParts('memory_blank_page_renderer', blank);

  await inBothWebKits(lib, webkitRun);
} finally {
  await lib.close();
  rmSync(lib.server.home, { recursive: true, force: true });
}
