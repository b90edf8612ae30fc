// The side-by-side panel's book search on 50,000 catalogued books, in Chromium against the real
// back end: from the last keystroke (which starts the 120 ms wait) to the frame after the at most
// 60 rows are drawn, for a text that matches many books, one that matches a few and one that
// matches one; the wait before the request, the list_books answer time (to its headers) and the
// longest task are printed beside it.
// Run: node bench/split_search.mjs (the Release build, or ORVEL_READER_EXE; BENCH_BOOKS for another count)
process.env.BENCH_BOOKS ??= '50000';
const { bigLibrary, COUNT } = await import('./support/big_library.mjs');
const { callCommand } = await import('../e2e/support/server.mjs');

const lib = await bigLibrary();
try {
  const [first] = await callCommand(lib.server, 'list_books', { query: 'Book 7', filter: 'all', sort: 'recent' });
  const page = await lib.browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.addInitScript(() => {
    window.__longest = 0;
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: 'longtask', buffered: true });
    window.__answers = [];
    const orig = window.fetch;
    window.fetch = async (...args) => {
      const asked = performance.now();
      const res = await orig(...args);
      if (String(args[0]).includes('/ipc/list_books')) window.__answers.push({ asked, at: performance.now() });
      return res;
    };
    document.addEventListener('input', () => (window.__lastInput = performance.now()), true);
  });
  await page.goto(`${lib.server.url}#read/${first.id}`);
  await page.locator('.ov-stage').waitFor();
  await page.waitForFunction(() => /\d/.test(document.querySelector('.ov-page-text')?.textContent ?? ''), null, { timeout: 120000 });
  await page.keyboard.press('Control+\\');
  const input = page.locator('.ct-split-search input');
  await input.waitFor();
  // The panel lists the library at once; that first listing is all the books.
  await page.waitForFunction(() => document.querySelectorAll('.ct-split-item').length > 0, null, { timeout: 120000 });

  for (const [name, query] of [['many', 'Book 1'], ['few', 'Book 4242'], ['one', 'Book 31337']]) {
    await input.fill('');
    await page.waitForTimeout(400);
    await page.evaluate(() => {
      window.__answers = [];
      window.__longest = 0;
    });
    await input.pressSequentially(query, { delay: 30 });
    // The rows' commit is caught as it happens; the time taken is that of the frame that paints it.
    const r = await page.evaluate(() => new Promise((resolve) => {
      const ready = () => {
        const after = window.__answers.filter((a) => a.asked >= window.__lastInput);
        const shown = document.querySelectorAll('.ct-split-item').length;
        return after.length > 0 && shown > 0 && !document.querySelector('.ct-split-status') ? { after, shown } : null;
      };
      const done = (hit) => requestAnimationFrame(() => resolve({
        drawn: performance.now() - window.__lastInput,
        answer: hit.after[0].at - hit.after[0].asked,
        wait: hit.after[0].asked - window.__lastInput,
        rows: hit.shown,
        longest: window.__longest,
      }));
      const now = ready();
      if (now) return done(now);
      const obs = new MutationObserver(() => {
        const hit = ready();
        if (!hit) return;
        obs.disconnect();
        done(hit);
      });
      obs.observe(document.querySelector('.ct-split-panel'), { childList: true, subtree: true });
    }));
    console.log(`split_search_${COUNT}_${name}_keystroke_to_rows_ms ${Math.round(r.drawn)}`);
    console.log(`split_search_${COUNT}_${name}_list_books_ms ${Math.round(r.answer)}`);
    console.log(`split_search_${COUNT}_${name}_rows ${r.rows}`);
    console.log(`split_search_${COUNT}_${name}_keystroke_to_request_ms ${Math.round(r.wait)}`);
    console.log(`split_search_${COUNT}_${name}_longest_task_ms ${Math.round(r.longest)}`);
  }
} finally {
  await lib.close();
}
