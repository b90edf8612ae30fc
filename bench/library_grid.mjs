// Library grid with 100,000 catalogued books, in Chromium against the real back end: time from
// the click on "Library" and from the lib_list answer to the first painted grid, the longest task
// while loading, the time until the whole list is in (its count shown), frames per second while
// scrolling from top to bottom with the slowest gaps between frames, and the longest task then.
// Run: node bench/library_grid.mjs (the Release build, or ORVEL_READER_EXE)
import { bigLibrary, gridPainted, watchedPage } from './support/big_library.mjs';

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
  await page.evaluate(() => (window.__longest = 0));
  // The frame rate stops at the display's; the gaps between frames show how close to it the
  // slowest frames come.
  const scroll = await page.evaluate(() => new Promise((resolve) => {
    const el = document.querySelector('.lib-scroller');
    const max = el.scrollHeight - el.clientHeight;
    const step = Math.max(1, max / 600);
    let frames = 0;
    const start = performance.now();
    const gaps = [];
    let prev = start;
    const tick = (now) => {
      frames++;
      gaps.push(now - prev);
      prev = now;
      el.scrollTop = Math.min(max, el.scrollTop + step);
      if (el.scrollTop >= max - 1) {
        gaps.sort((a, b) => a - b);
        resolve({ fps: (frames * 1000) / (performance.now() - start), p95: gaps[Math.floor(gaps.length * 0.95)], worst: gaps[gaps.length - 1] });
      } else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }));
  console.log(`grid_scroll_fps ${scroll.fps.toFixed(1)}`);
  console.log(`grid_scroll_frame_gap_p95_ms ${scroll.p95.toFixed(1)}`);
  console.log(`grid_scroll_frame_gap_max_ms ${scroll.worst.toFixed(1)}`);
  console.log(`grid_longest_task_ms ${Math.round(await page.evaluate(() => window.__longest))}`);
} finally {
  await lib.close();
}
