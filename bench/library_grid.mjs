// Library grid with 100,000 catalogued books against the real back end, in headless Chromium,
// in WebKitGTK (MiniBrowser on the --serve address) and in the desktop window itself: time from
// the click on "Library" and from the lib_list answer to the first painted grid, the longest task
// (Chromium) or gap between frames (WebKit) while loading, the time until the whole list is in
// (its count shown), frames per second while scrolling from top to bottom with the slowest gaps
// between frames, and the resident memory of the page's process (Chromium's renderer, WebKit's
// web process) with the list shown and after the scroll; in WebKit also once idle before and after it,
// and after browsing the grid with covers in thirty jumps.
// Run: node bench/library_grid.mjs (the Release build, or ORVEL_READER_EXE)
import { readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { drawPage } from '../e2e/support/comicgen.mjs';
import { bigLibrary, gridPainted, rendererMegabytes, watchedPage } from './support/big_library.mjs';
import { libraryTimed, scrollThrough } from './support/grid_page.mjs';
import { inBothWebKits, webProcessMegabytes } from './support/webkit.mjs';

const idle = (ms) => new Promise((r) => setTimeout(r, ms));
const printScroll = (prefix, scroll) => {
  console.log(`${prefix}grid_scroll_fps ${scroll.fps.toFixed(1)}`);
  console.log(`${prefix}grid_scroll_frame_gap_p95_ms ${scroll.p95.toFixed(1)}`);
  console.log(`${prefix}grid_scroll_frame_gap_max_ms ${scroll.worst.toFixed(1)}`);
};

/**
 * Jumps through the grid in `stops` steps, resting at each until its covers are in; answers how
 * many covers were shown in all.
 */
async function browse(stops) {
  const el = document.querySelector('.lib-scroller');
  const max = el.scrollHeight - el.clientHeight;
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  let shown = 0;
  for (let k = 1; k <= stops; k++) {
    el.scrollTop = (max * k) / (stops + 1);
    // The covers are asked for once the view has rested a moment.
    await wait(400);
    for (let t = 0; t < 100 && [...document.querySelectorAll('.lib-window img')].some((i) => !i.complete); t++) await wait(50);
    shown += document.querySelectorAll('.lib-window img.ready').length;
  }
  return shown;
}

// The bench's books have no covers of their own; for browsing, a picture in each shelf becomes
// the cover of its books, and goes again afterwards, so that every run starts without covers.
function shelfCovers(home, on) {
  const books = join(home, 'Books');
  readdirSync(books).forEach((shelf, i) => {
    const path = join(books, shelf, 'cover.png');
    if (on) writeFileSync(path, drawPage(600, 900, { paper: [(i * 37) % 256, (i * 91) % 256, (i * 53) % 256] }));
    else rmSync(path, { force: true });
  });
}

// One WebKit run: the page is the interface, just loaded; the figures go out with `prefix`.
async function webkitRun(prefix, { session, root }) {
  await session.waitFor("return !!document.querySelector('.sidebar .nav-item')", 'the interface', { timeout: 120000, every: 200 });
  const t = await session.run(`return (${libraryTimed})();`);
  console.log(`${prefix}grid_click_to_first_paint_ms ${Math.round(t.painted)}`);
  console.log(`${prefix}grid_first_paint_after_answer_ms ${Math.round(t.paintedAfterAnswer)}`);
  console.log(`${prefix}grid_longest_frame_gap_while_loading_ms ${Math.round(t.longestLoading)}`);
  console.log(`${prefix}grid_whole_list_after_click_ms ${Math.round(t.whole)}`);
  console.log(`${prefix}grid_whole_list_after_answer_ms ${Math.round(t.wholeAfterAnswer)}`);
  console.log(`${prefix}grid_answer_first_chunk_after_answer_ms ${Math.round(t.firstChunk)}`);
  console.log(`${prefix}grid_answer_chunks ${t.chunks} (${(t.chunkBytes / 1e6).toFixed(1)} MB, largest ${(t.largestChunk / 1024).toFixed(0)} KiB)`);
  console.log(`${prefix}grid_longest_frame_gap_until_whole_list_ms ${Math.round(t.longest)}`);
  console.log(`${prefix}grid_cards_in_document ${t.cards}`);
  // Memory soon after the list is in, and once the page has been idle a while (its collector
  // runs when it likes, so the first figure varies from run to run).
  await idle(2000);
  console.log(`${prefix}grid_web_process_mb ${webProcessMegabytes(root).toFixed(0)}`);
  await idle(15000);
  console.log(`${prefix}grid_web_process_idle_mb ${webProcessMegabytes(root).toFixed(0)}`);
  printScroll(prefix, await session.run(`return (${scrollThrough})();`));
  console.log(`${prefix}grid_web_process_after_scroll_mb ${webProcessMegabytes(root).toFixed(0)}`);
  await idle(15000);
  console.log(`${prefix}grid_web_process_after_scroll_idle_mb ${webProcessMegabytes(root).toFixed(0)}`);
  // Browsing a library with covers: what the pictures of the cards passed by leave behind.
  shelfCovers(lib.server.home, true);
  try {
    console.log(`${prefix}grid_covers_shown_while_browsing ${await session.run(`return (${browse})(30);`)}`);
  } finally {
    shelfCovers(lib.server.home, false);
  }
  console.log(`${prefix}grid_web_process_after_browsing_mb ${webProcessMegabytes(root).toFixed(0)}`);
}

const lib = await bigLibrary();
try {
  const page = await watchedPage(lib.browser);
  await page.goto(lib.server.url);
  await page.locator('.sidebar .nav-item', { hasText: /^Library$/ }).click();
  const painted = await gridPainted(page);
  const marks = await page.evaluate(() => ({ clicked: window.__clicked, answered: window.__listAnswered, longest: window.__longest }));
  console.log(`grid_click_to_first_paint_ms ${Math.round(painted - marks.clicked)}`);
  console.log(`grid_first_paint_after_answer_ms ${Math.round(painted - marks.answered)}`);
  console.log(`grid_longest_task_while_loading_ms ${Math.round(marks.longest)}`);
  // The first screen is drawn before the rest of the list is parsed; the count shows once all of it is.
  await page.waitForSelector('.lib-count', { timeout: 600000 });
  const whole = await page.evaluate(() => performance.now() - window.__listAnswered);
  console.log(`grid_whole_list_after_answer_ms ${Math.round(whole)}`);
  console.log(`grid_longest_task_until_whole_list_ms ${Math.round(await page.evaluate(() => window.__longest))}`);
  const cards = await page.evaluate(() => document.querySelectorAll('.lib-window [data-library-item]').length);
  console.log(`grid_cards_in_document ${cards}`);
  await idle(2000);
  console.log(`grid_renderer_mb ${rendererMegabytes().toFixed(0)}`);
  await page.evaluate(() => (window.__longest = 0));
  printScroll('', await page.evaluate(scrollThrough));
  console.log(`grid_longest_task_ms ${Math.round(await page.evaluate(() => window.__longest))}`);
  console.log(`grid_renderer_after_scroll_mb ${rendererMegabytes().toFixed(0)}`);
  await page.close();

  await inBothWebKits(lib, webkitRun);
} finally {
  await lib.close();
  rmSync(lib.server.home, { recursive: true, force: true });
}
