// The PDF viewer in headless Chromium against the real back end: a 500-page PDF of about 100 MB
// (a picture and text on every page), written here. Time from the viewer's first request to the
// first page drawn, the bytes of the file fetched by then, and the frame rate while scrolling
// through it and the time to draw the last page after a jump to the end; then the first page and
// the scroll in WebKitGTK, in MiniBrowser and in the desktop window. Then the same first page
// and scroll for a book printed by Chromium (embedded font subsets, JPEG photographs, its fonts
// at the file's end), as documents people read are written. One result per line.
// Run: node bench/pdf.mjs (the Release build, or ORVEL_READER_EXE)
import './support/release.mjs';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gradientImage, makePdf } from '../e2e/support/pdfgen.mjs';
import { launchBrowser, noteFirstPdfCanvas } from '../e2e/support/browser.mjs';
import { callCommand, startServer } from '../e2e/support/server.mjs';
import { printedPdf } from './support/printed_pdf.mjs';
import { inWebKit, leaveBook, printOpen, stopServer } from './support/webkit.mjs';

const PAGES = 500;
const lines = (n) => [`Page ${n}`, ...Array.from({ length: 30 }, (_, i) => `Line ${i + 1}: the harbour lights came on one by one while the ferry idled at the pier.`)];
const picture = gradientImage(256, 256);
const pdf = makePdf({
  pages: Array.from({ length: PAGES }, (_, i) => ({ lines: lines(i + 1) })),
  // One picture object per page (all the same bytes), so the file is as large as a scanned book.
  pageImage: () => picture,
});

const server = await startServer();
const browser = await launchBrowser();
try {
  const dir = join(server.home, 'books');
  mkdirSync(dir, { recursive: true });
  const file = join(dir, 'big.pdf');
  writeFileSync(file, pdf);
  console.log(`pdf_file_mb ${(pdf.length / 1048576).toFixed(1)}`);
  const printed = await printedPdf(browser);
  const docFile = join(dir, 'printed.pdf');
  writeFileSync(docFile, printed);
  console.log(`pdf_doc_file_mb ${(printed.length / 1048576).toFixed(1)}`);
  const [book, doc] = await callCommand(server, 'add_paths', { paths: [file, docFile] });
  await callCommand(server, 'set_settings', { value: { locale: 'en', ui: { onboarded: true }, pdf: { layout: 'scroll', fit: 'width' } } });

  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await noteFirstPdfCanvas(page);
  const measure = async (label) => {
    await page.waitForFunction(() => window.__firstCanvasAt !== undefined, null, { timeout: 120000 });
    const first = await page.evaluate(() => {
      const files = performance.getEntriesByType('resource').filter((e) => e.name.includes('/orvel/file/'));
      const open = performance.getEntriesByType('resource').find((e) => e.name.includes('/ipc/open_book'));
      const before = files.filter((e) => e.responseEnd <= window.__firstCanvasAt);
      return {
        sinceFile: window.__firstCanvasAt - files[0].startTime,
        sinceOpen: window.__firstCanvasAt - open.startTime,
        bytes: before.reduce((n, e) => n + e.encodedBodySize, 0),
        requests: before.length,
      };
    });
    console.log(`pdf_${label}_first_page_after_file_request_ms ${first.sinceFile.toFixed(1)}`);
    console.log(`pdf_${label}_first_page_after_open_book_ms ${first.sinceOpen.toFixed(1)}`);
    console.log(`pdf_${label}_bytes_before_first_page ${first.bytes}`);
    console.log(`pdf_${label}_requests_before_first_page ${first.requests}`);
  };
  // Cold: the interface, PDF.js and its worker are fetched for the first time. Warm: the same
  // book opened again with them in the browser's cache, as the desktop serves them from memory.
  await page.goto(`${server.url}#read/${book.id}`);
  await measure('cold');
  await callCommand(server, 'save_progress', { id: book.id, position: 'p:0:0.0000', progress: 0 });
  await page.reload();
  await measure('warm');

  const scroll = await page.evaluate(scrollFps);
  printScroll('', 'pdf', scroll);
  // Every page stays reachable: the end of the column, and the time until its last page is drawn.
  const last = await page.evaluate(async (n) => {
    const v = document.querySelector('.ov-pdf');
    const t0 = performance.now();
    v.scrollTop = v.scrollHeight;
    while (!document.querySelector(`.ov-pdf-page[data-page="${n - 1}"] canvas`)) {
      if (performance.now() - t0 > 60000) return { ms: -1, text: '' };
      await new Promise((r) => requestAnimationFrame(r));
    }
    return { ms: performance.now() - t0, text: document.querySelector('.ov-page-text')?.textContent ?? '' };
  }, PAGES);
  console.log(`pdf_last_page_drawn_ms ${last.ms.toFixed(1)}`);
  console.log(`pdf_last_page_reached ${last.text.replace(/\s+/g, '')}`);
  const total = await page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.includes('/orvel/file/')).reduce((n, e) => n + e.encodedBodySize, 0));
  console.log(`pdf_bytes_after_scroll ${total}`);
  // The printed book, opened with the interface in the cache (a new document, not a route's change).
  await page.goto('about:blank');
  await page.goto(`${server.url}#read/${doc.id}`);
  await measure('doc_warm');
  printScroll('', 'pdf_doc', await page.evaluate(scrollFps));
  await page.close();

  // WebKitGTK: the book opens from the home page, timed from the route's change to the frame
  // after its first canvas; cold, then warm (back to the library and opened again).
  const fromStart = async () => {
    for (const { id } of [book, doc]) await callCommand(server, 'save_progress', { id, position: 'p:0:0.0000', progress: 0 });
  };
  await inWebKit(server, async (prefix, { session }) => {
    for (const label of ['cold', 'warm']) {
      await printOpen(session, openTimed, book.id, prefix, `pdf_${label}_first_page`, 'sinceFile', 'file_request');
      if (label === 'cold') await leaveBook(session, '.ov-pdf');
    }
    printScroll(prefix, 'pdf', await session.run(`return (${scrollFps})();`));
    await leaveBook(session, '.ov-pdf');
    await printOpen(session, openTimed, doc.id, prefix, 'pdf_doc_warm_first_page', 'sinceFile', 'file_request');
    printScroll(prefix, 'pdf_doc', await session.run(`return (${scrollFps})();`));
  }, { before: fromStart });
} finally {
  await browser.close();
  await stopServer(server);
}

function printScroll(prefix, name, scroll) {
  console.log(`${prefix}${name}_scroll_fps ${scroll.fps.toFixed(1)}`);
  console.log(`${prefix}${name}_scroll_worst_frame_ms ${scroll.worst.toFixed(1)}`);
  console.log(`${prefix}${name}_scroll_reached ${scroll.pages.replace(/\s+/g, '')}`);
  console.log(`${prefix}${name}_canvases_kept ${scroll.canvases}`);
}

/** In the page: scrolls steadily (about 12 pages a second) for four seconds and counts the frames. */
async function scrollFps() {
  const v = document.querySelector('.ov-pdf');
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  await frame();
  const t0 = performance.now();
  let frames = 0;
  let worst = 0;
  let last = t0;
  while (performance.now() - t0 < 4000) {
    v.scrollTop += 160;
    await frame();
    const now = performance.now();
    worst = Math.max(worst, now - last);
    last = now;
    frames++;
  }
  const secs = (performance.now() - t0) / 1000;
  return { fps: frames / secs, worst, pages: document.querySelector('.ov-page-text')?.textContent ?? '', canvases: document.querySelectorAll('.ov-pdf-page canvas').length };
}

/**
 * In the page: opens the book `id` by its route; answers the ms from the route's change and from
 * the first request for the file's bytes (none where fetches leave no timing) to the frame after
 * the first page's canvas is in place.
 */
function openTimed(id) {
  performance.clearResourceTimings();
  performance.setResourceTimingBufferSize(10000);
  return new Promise((resolve) => {
    const t0 = performance.now();
    const obs = new MutationObserver(() => {
      if (!document.querySelector('.ov-pdf-page canvas')) return;
      obs.disconnect();
      requestAnimationFrame(() => {
        const painted = performance.now();
        const files = performance.getEntriesByType('resource').filter((e) => e.name.includes('/orvel/file/'));
        resolve({ sinceRoute: painted - t0, sinceFile: files.length ? painted - files[0].startTime : -1 });
      });
    });
    obs.observe(document, { subtree: true, childList: true });
    location.hash = `#read/${id}`;
  });
}
