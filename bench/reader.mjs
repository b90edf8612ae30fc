// The text reader in headless Chromium against the real back end: a book whose first chapter is
// 1 MB of XHTML; time from open_book and from the chapter's arrival to the first page painted
// (with the requests' share of it), a page turn in paged mode, and re-pagination after a
// font-size change (first the page in view, then the whole chapter, which arrives in slices);
// then the first page (at the chapter's start, at a saved place in it, deep in it, and at places
// whose chapter was never built whole here) and the page turn in WebKitGTK, in MiniBrowser and in
// the desktop window; with each first page, where its time went.
// One result per line.
// Run: node bench/reader.mjs (the Release build, or ORVEL_READER_EXE)
import './support/release.mjs';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { epub } from '../e2e/support/epub.mjs';
import { launchBrowser } from '../e2e/support/browser.mjs';
import { callCommand, startServer } from '../e2e/support/server.mjs';
import { inWebKit, leaveBook, printOpen, stopServer } from './support/webkit.mjs';

const sentence = 'The harbour lights came on one by one while the ferry idled at the pier, and the captain read aloud. ';
let body = '<h1>Chapter One</h1>';
// Paragraphs of one to seven sentences, in an order of their own, as prose has them.
for (let i = 0, seed = 7; body.length < 1024 * 1024; i++) {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  body += `<p id="p${i}">${sentence.repeat(1 + (seed >> 16) % 7)}<em>${i}</em></p>\n`;
}

/**
 * Places opened after the book is left there: deep in the chapter, and ones whose chapter was
 * never laid out here (what was kept of it gone, as on another machine after a sync).
 */
const PLACES = [
  { name: 'place_90', at: 0.9, neverBuilt: false },
  { name: 'never_built_place_50', at: 0.5, neverBuilt: true },
  { name: 'never_built_place_90', at: 0.9, neverBuilt: true },
];

const server = await startServer();
const browser = await launchBrowser();
try {
  const dir = join(server.home, 'books');
  mkdirSync(dir, { recursive: true });
  const file = join(dir, 'big.epub');
  writeFileSync(file, epub({ title: 'Big Chapter', chapters: [{ title: 'Chapter One', body }, { title: 'Chapter Two', body: '<p>end</p>' }] }));
  const [book] = await callCommand(server, 'add_paths', { paths: [file] });
  await callCommand(server, 'set_settings', { value: { locale: 'en', ui: { onboarded: true }, reader: { transition: 'none' } } });

  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  // Notes when the page text first shows a page count, and the frame after that.
  await page.addInitScript(() => {
    const obs = new MutationObserver(() => {
      const el = document.querySelector('.ov-page-text');
      if (!el || !/\d/.test(el.textContent ?? '')) return;
      obs.disconnect();
      requestAnimationFrame(() => {
        window.__painted = performance.now();
      });
    });
    obs.observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.goto(`${server.url}#read/${book.id}`);
  await page.waitForFunction(() => window.__painted !== undefined, null, { timeout: 60000 });
  const first = await page.evaluate(() => {
    const entries = performance.getEntriesByType('resource').filter((e) => e.name.includes('/ipc/get_chapter'));
    const open = performance.getEntriesByType('resource').find((e) => e.name.includes('/ipc/open_book'));
    const chapter = entries[0];
    return {
      sinceChapter: window.__painted - chapter.responseEnd,
      sinceOpen: window.__painted - open.startTime,
      // Where the time after open_book's start goes: each request's time on the back end, and
      // when the chapter is asked for and arrives.
      openServer: open.responseStart - open.requestStart,
      chapterAsked: chapter.startTime - open.startTime,
      chapterServer: chapter.responseStart - chapter.requestStart,
      chapterArrived: chapter.responseEnd - open.startTime,
    };
  });
  console.log(`reader_first_page_after_chapter_ms ${first.sinceChapter.toFixed(1)}`);
  console.log(`reader_first_page_after_open_book_ms ${first.sinceOpen.toFixed(1)}`);
  console.log(`reader_open_book_back_end_ms ${first.openServer.toFixed(1)}`);
  console.log(`reader_chapter_asked_after_open_book_ms ${first.chapterAsked.toFixed(1)}`);
  console.log(`reader_get_chapter_back_end_ms ${first.chapterServer.toFixed(1)}`);
  console.log(`reader_chapter_arrived_after_open_book_ms ${first.chapterArrived.toFixed(1)}`);

  const turns = await page.evaluate(turnTimes);
  // Timed from a frame to the next one: never below one frame (16.7 ms at 60 Hz).
  console.log(`reader_page_turn_median_ms ${turns.frame.median.toFixed(1)}`);
  console.log(`reader_page_turn_max_ms ${turns.frame.max.toFixed(1)}`);
  console.log(`reader_page_turn_work_median_ms ${turns.work.median.toFixed(1)}`);
  console.log(`reader_page_turn_work_max_ms ${turns.work.max.toFixed(1)}`);

  // A long chapter arrives in slices after its first page: wait until the page count is final.
  const settled = () => page.evaluate(settledIn);
  const whole = await settled();
  console.log(`reader_rest_of_chapter_after_turns_ms ${whole.toFixed(1)}`);

  const repaginate = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const text = () => document.querySelector('.ov-page-text')?.textContent;
    const before = text();
    const t0 = performance.now();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: '=', code: 'Equal', bubbles: true }));
    for (let i = 0; i < 600 && text() === before; i++) await frame();
    return performance.now() - t0;
  });
  console.log(`reader_repaginate_after_font_size_ms ${repaginate.toFixed(1)}`);
  console.log(`reader_repaginate_whole_chapter_ms ${(repaginate + (await settled())).toFixed(1)}`);

  // Page turns by real key presses, the pointer resting on the text, timed by the browser from
  // the input to the frame that shows it on screen (its own input latency trace, which Event
  // Timing reports rounded to 8 ms).
  await page.mouse.move(640, 400);
  await page.waitForTimeout(2500);
  const presses = await pressTimes(browser, page);
  console.log(`reader_page_turn_input_to_paint_median_ms ${presses.median}`);
  console.log(`reader_page_turn_input_to_paint_max_ms ${presses.max}`);
  // The same presses on a page whose only work is to recolour a small box: the least time from a
  // key to its paint this browser takes on this machine, whatever the page does.
  const blank = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await blank.setContent(`<div id="box" style="width:40px;height:40px;background:#123"></div><script>
    let on = false;
    addEventListener('keydown', () => { on = !on; box.style.background = on ? '#c33' : '#123'; });
  </script>`);
  await blank.mouse.move(640, 400);
  await blank.waitForTimeout(1000);
  const floor = await pressTimes(browser, blank);
  console.log(`browser_key_to_paint_floor_median_ms ${floor.median}`);
  console.log(`browser_key_to_paint_floor_max_ms ${floor.max}`);
  await blank.close();
  // The book closed to the library and reopened there at the place the turns left, as in WebKit.
  await settled();
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.ov-text') && !!document.querySelector('.sidebar .nav-item'));
  const reopened = await page.evaluate(openTimed, book.id);
  console.log(`reader_saved_place_first_page_after_chapter_ms ${reopened.sinceChapter.toFixed(1)}`);
  console.log(`reader_saved_place_first_page_after_route_ms ${reopened.sinceRoute.toFixed(1)}`);
  printSplit('', 'saved_place', reopened);
  for (const c of PLACES) {
    await page.evaluate(placeFor, c);
    const opened = await page.evaluate(openTimed, book.id);
    console.log(`reader_${c.name}_first_page_after_chapter_ms ${opened.sinceChapter.toFixed(1)}`);
    console.log(`reader_${c.name}_first_page_after_route_ms ${opened.sinceRoute.toFixed(1)}`);
    printSplit('', c.name, opened);
  }
  await page.close();

  // WebKitGTK: MiniBrowser on the served interface, then the desktop window on the same home.
  // The book opens from the home page (no script runs in a page before it loads there), timed
  // from the route's change to the frame after the first page.
  const fromStart = () => callCommand(server, 'save_progress', { id: book.id, position: 'c:0:0.00000', progress: 0 });
  await inWebKit(server, async (prefix, { session }) => {
    // First at the chapter's start; then, after the turns, at the place they left, which the
    // screen saves as it closes: there the whole chapter is built before its page.
    for (const at of ['', 'saved_place_']) {
      const opened = await printOpen(session, openTimed, book.id, prefix, `reader_${at}first_page`, 'sinceChapter', 'chapter');
      printSplit(prefix, at ? 'saved_place' : 'chapter_start', opened);
      if (at) break;
      const t = await session.run(`return (${turnTimes})();`);
      console.log(`${prefix}reader_page_turn_median_ms ${t.frame.median.toFixed(1)}`);
      console.log(`${prefix}reader_page_turn_max_ms ${t.frame.max.toFixed(1)}`);
      console.log(`${prefix}reader_page_turn_work_median_ms ${t.work.median.toFixed(1)}`);
      // The reader rests on the page before closing the book, so the whole chapter is in.
      await session.run(`return (${settledIn})();`);
      await leaveBook(session, '.ov-text');
    }
    for (const c of PLACES) {
      await session.run(`return (${placeFor})(arguments[0]);`, c);
      printSplit(prefix, c.name, await printOpen(session, openTimed, book.id, prefix, `reader_${c.name}_first_page`, 'sinceChapter', 'chapter'));
    }
  }, { before: fromStart });
} finally {
  await browser.close();
  await stopServer(server);
}


/** Prints where the first page's time went: the steps the reader measures, then the frame after them. */
function printSplit(prefix, name, opened) {
  const parts = Object.entries(opened.split).map(([k, v]) => `${k}=${v.toFixed(1)}`).join(' ');
  console.log(`${prefix}reader_${name}_split_ms ${parts}`);
}

/**
 * In the page, the book open: moves to `at` of its first chapter by the progress
 * slider, leaves it there (which saves the place) and, for `neverBuilt`, forgets the chapter's
 * text length and page break kept here.
 */
async function placeFor({ at, neverBuilt }) {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const until = async (ok, what) => {
    const t0 = performance.now();
    while (!ok()) {
      if (performance.now() - t0 > 60000) throw new Error(`waited too long for ${what}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const text = () => document.querySelector('.ov-page-text')?.textContent ?? '';
  await until(() => /\d/.test(text()), 'the book');
  const before = text();
  const slider = document.querySelector('.ov-progress');
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(slider, String(Math.round(at * 1000)));
  slider.dispatchEvent(new Event('input', { bubbles: true }));
  slider.dispatchEvent(new KeyboardEvent('keyup', { bubbles: true }));
  await until(() => text() !== before, 'the place');
  // Until the page count stops changing: the rest of the chapter is in.
  let last = text();
  let since = performance.now();
  while (performance.now() - since < 800) {
    await frame();
    if (text() !== last) [last, since] = [text(), performance.now()];
  }
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', bubbles: true }));
  await until(() => !document.querySelector('.ov-text') && !!document.querySelector('.sidebar .nav-item'), 'the library');
  if (neverBuilt) for (const k of Object.keys(localStorage)) if (/^ov\.text(len|break)\./.test(k)) localStorage.removeItem(k);
}

/** In the page: ms until the page count stops changing for half a second (a long chapter's rest is in). */
async function settledIn() {
  const text = () => document.querySelector('.ov-page-text')?.textContent;
  const t0 = performance.now();
  let last = text();
  let since = performance.now();
  while (performance.now() - since < 500 && performance.now() - t0 < 30000) {
    await new Promise((r) => setTimeout(r, 20));
    if (text() !== last) {
      last = text();
      since = performance.now();
    }
  }
  return since - t0;
}

/** In the page: 30 page turns by ArrowRight, each timed to the next frame, and its own work. */
async function turnTimes() {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const times = [];
  const work = [];
  for (let i = 0; i < 30; i++) {
    const t0 = performance.now();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', code: 'ArrowRight', bubbles: true }));
    // The turn's own work: its handling, then the style and layout the next frame needs.
    void document.querySelector('[data-testid="reader-viewport"]')?.getBoundingClientRect();
    work.push(performance.now() - t0);
    await frame();
    times.push(performance.now() - t0);
    await frame();
  }
  const stats = (v) => {
    v.sort((a, b) => a - b);
    return { median: v[v.length >> 1], max: v[v.length - 1] };
  };
  return { frame: stats(times), work: stats(work) };
}

/**
 * In the page: opens the book `id` by its route; answers the ms from the route's change and from
 * the chapter's arrival (the last answer read before: /ipc/get_chapter in a browser, a long
 * answer fetched over the scheme in the window) to the frame after its first page.
 */
function openTimed(id) {
  // The home page's own requests could fill the timing buffer before the book's come.
  performance.clearResourceTimings();
  performance.setResourceTimingBufferSize(10000);
  return new Promise((resolve) => {
    const t0 = performance.now();
    const obs = new MutationObserver(() => {
      const el = document.querySelector('.ov-page-text');
      if (!el || !/\d/.test(el.textContent ?? '')) return;
      obs.disconnect();
      requestAnimationFrame(() => {
        const painted = performance.now();
        const answers = performance.getEntriesByType('resource')
          .filter((e) => /\/ipc\/get_chapter|\/answer\//.test(e.name) && e.responseEnd <= painted);
        const chapter = answers[answers.length - 1];
        // The reader's own steps since the route changed, and the frame after the last of them.
        const split = {};
        let end = t0;
        for (const m of performance.getEntriesByType('measure')) {
          if (!m.name.startsWith('ov-text:') || m.startTime < t0) continue;
          split[m.name.slice(8)] = m.duration;
          end = Math.max(end, m.startTime + m.duration);
        }
        split.frame = painted - end;
        resolve({ sinceRoute: painted - t0, sinceChapter: chapter ? painted - chapter.responseEnd : -1, split });
      });
    });
    obs.observe(document, { subtree: true, childList: true, characterData: true });
    location.hash = `#read/${id}`;
  });
}

/** The median and longest of 30 key presses from input to presentation, from the browser's trace. */
async function pressTimes(browser, page) {
  const file = join(tmpdir(), `orvel-presses-${process.pid}.json`);
  await browser.startTracing(page, { path: file, categories: ['input'] });
  const presses = 30;
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press('ArrowRight');
    await page.waitForTimeout(120 + Math.random() * 60);
  }
  await page.waitForTimeout(300);
  await browser.stopTracing();
  const trace = JSON.parse(readFileSync(file, 'utf8'));
  rmSync(file, { force: true });
  // Each key press is an EventLatency slice from its input to the presentation of its frame.
  const open = new Map();
  const times = [];
  for (const e of (trace.traceEvents ?? trace).filter((x) => x.name === 'EventLatency').sort((x, y) => x.ts - y.ts)) {
    const id = JSON.stringify(e.id2 ?? e.id);
    if (e.ph === 'b') open.set(id, e);
    else if (e.ph === 'e' && open.has(id)) {
      const begin = open.get(id);
      open.delete(id);
      if (begin.args?.event_latency?.event_type === 'KEY_PRESSED') times.push((e.ts - begin.ts) / 1000);
    }
  }
  times.sort((x, y) => x - y);
  return {
    median: times.length ? times[times.length >> 1].toFixed(1) : 'none',
    max: times.length ? `${times[times.length - 1].toFixed(1)} (${times.length} presses)` : 'none',
  };
}
