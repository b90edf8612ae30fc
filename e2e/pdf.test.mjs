// The PDF viewer against the real back end, with PDFs written here: the first page draws, pages
// turn in both layouts and in spreads, search finds a word on a later page, the outline and a
// link jump, the position and a highlight made through the annotation host survive a reload; a
// large file opens from its start and its end fetched side by side, and the next book after it
// opens on the same worker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { addPaths, browser, command, server, setSettings, useApp } from './support/app.mjs';
import { noteFirstPdfCanvas, screenshot } from './support/browser.mjs';
import { gradientImage, makePdf } from './support/pdfgen.mjs';
import { pageText, waitPageText } from './support/reader.mjs';
import { waitFor } from './support/wait.mjs';

let page;
let books;

const PAGES = 12;
const LARGE_PAGES = 40;
const ZEBRA_PAGE = 8;
const text = (n) => [
  `Page ${n} heading`,
  'The harbour lights came on one by one while the ferry idled',
  'at the pier, and the old captain read aloud from a battered',
  'logbook about storms, lost cargo and the long winter.',
  ...(n === ZEBRA_PAGE + 1 ? ['', 'A zebra crossed the quay at dawn. Nobody saw it leave.'] : []),
  ...Array.from({ length: 20 }, (_, i) => `Line ${i + 1} of page ${n}: gulls circled over the grey water.`),
];

useApp({ setup: setUp });

// The file's books and settings.
async function setUp() {
  const guide = makePdf({
    pages: Array.from({ length: PAGES }, (_, i) => ({
      lines: text(i + 1),
      links: i === 0 ? [{ rect: [56, 690, 400, 706], page: 5 }] : [],
    })),
    outline: [
      { title: 'Introduction', page: 0 },
      { title: 'Middle part', page: 4, children: [{ title: 'Zebra chapter', page: ZEBRA_PAGE }] },
    ],
  });
  // About 8 MB: a picture on every page, the cross-reference table at the end.
  const picture = gradientImage(256, 256);
  const large = makePdf({ pages: Array.from({ length: LARGE_PAGES }, (_, i) => ({ lines: [`Large page ${i + 1}`] })), pageImage: () => picture });
  const added = await addPaths('books', { 'guide.pdf': guide, 'gone.pdf': makePdf({ pages: [{ lines: ['soon gone'] }] }), 'large.pdf': large });
  books = { guide: added[0].id, gone: added[1].id, large: added[2].id };
  rmSync(join(server.home, 'books', 'gone.pdf'));
  await setSettings({ pdf: { layout: 'scroll', spread: 'single', fit: 'page', coverAlone: true } });
  page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
}

const textLayer = (n) => page.locator(`.ov-pdf-page[data-page="${n}"] .textLayer`);

async function openGuide() {
  await page.goto(`${server.url}#read/${books.guide}`);
  await page.locator('.ov-pdf-page canvas').first().waitFor();
  await page.waitForFunction(() => /\d+ \/ \d+/.test(document.querySelector('.ov-page-text')?.textContent ?? ''));
}

/** Moves the pointer so that the auto-hidden bars show. */
async function showBars() {
  await page.mouse.move(300, 300);
  await page.mouse.move(340, 340);
}

async function openContents() {
  await showBars();
  await page.getByRole('button', { name: /^Contents/ }).click();
}

async function pickDisplay(label) {
  await showBars();
  await page.getByRole('button', { name: 'Display' }).click();
  await page.locator('.ov-pdf-display [role=radio]', { hasText: label }).click();
  await page.keyboard.press('Escape');
}

test('the first page draws with its text layer, and a cover is made for the book', async () => {
  await openGuide();
  assert.equal(await pageText(page), `1 / ${PAGES}`);
  await textLayer(0).getByText('Page 1 heading').waitFor();
  const inked = await page.evaluate(() => {
    const c = document.querySelector('.ov-pdf-page[data-page="0"] canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let dark = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] < 128) dark++;
    return { dark, width: c.width };
  });
  assert.ok(inked.width > 100, 'the canvas has a size');
  assert.ok(inked.dark > 50, 'the page text is painted');
  assert.ok((await page.locator('.ov-pdf-page canvas').count()) <= 12);
  // The generated cover arrives through save_cover.
  await page.waitForFunction(async (id) => (await fetch(`/orvel/cover/${id}`, { method: 'HEAD' })).status === 200, books.guide, { timeout: 15000, polling: 300 });
  await screenshot(page, 'pdf-scroll');
});

test('pages turn in the scrolling layout, and a link inside the document jumps', async () => {
  await page.keyboard.press('ArrowRight');
  await waitPageText(page, `2 / ${PAGES}`);
  await page.keyboard.press('End');
  await waitPageText(page, `${PAGES} / ${PAGES}`);
  await page.keyboard.press('Home');
  await waitPageText(page, `1 / ${PAGES}`);
  await page.locator('.ov-pdf-page[data-page="0"] .ov-pdf-link').click();
  await waitPageText(page, `6 / ${PAGES}`);
  await page.keyboard.press('Home');
  await waitPageText(page, `1 / ${PAGES}`);
});

test('pages and spreads turn in the paged layout', async () => {
  await pickDisplay('Pages');
  await page.locator('.ov-pdf.is-paged').waitFor();
  assert.equal(await page.locator('.ov-pdf-page').count(), 1);
  await page.keyboard.press('ArrowRight');
  await waitPageText(page, `2 / ${PAGES}`);
  assert.equal(await page.locator('.ov-pdf-page').getAttribute('data-page'), '1');
  await pickDisplay('Two pages');
  await page.locator('.ov-pdf-inner.is-spread').waitFor();
  await waitPageText(page, `2–3 / ${PAGES}`);
  await page.keyboard.press('ArrowRight');
  await waitPageText(page, `4–5 / ${PAGES}`);
  await page.keyboard.press('ArrowLeft');
  await waitPageText(page, `2–3 / ${PAGES}`);
  await page.keyboard.press('ArrowLeft');
  await waitPageText(page, `1 / ${PAGES}`);
  assert.equal(await page.locator('.ov-pdf-page').count(), 1, 'the cover stands alone');
  // A click in the right quarter turns on.
  const box = await page.locator('.ov-pdf').boundingBox();
  await page.mouse.click(box.x + box.width * 0.9, box.y + box.height / 2);
  await waitPageText(page, `2–3 / ${PAGES}`);
  await screenshot(page, 'pdf-spread');
  await pickDisplay('Single page');
  await pickDisplay('Scroll');
  await page.locator('.ov-pdf:not(.is-paged)').waitFor();
  await waitPageText(page, `2 / ${PAGES}`);
});

test('search finds a word on a later page and opens it', async () => {
  await page.keyboard.press('Control+f');
  await page.locator('.ov-search-form input').fill('zebra');
  const hit = page.locator('.ov-hit').first();
  await hit.waitFor();
  assert.equal(await page.locator('.ov-hit').count(), 1);
  assert.equal(await hit.locator('.ov-hit-label').textContent(), `Page ${ZEBRA_PAGE + 1}`);
  assert.match(await hit.locator('.ov-hit-snippet').textContent(), /zebra crossed/i);
  await hit.click();
  await waitPageText(page, `${ZEBRA_PAGE + 1} / ${PAGES}`);
  await page.keyboard.press('Escape');
});

test('the outline is the table of contents and jumps to its pages', async () => {
  await openContents();
  const entries = page.locator('.ov-panel .ov-toc-item');
  assert.deepEqual(await entries.allTextContents(), ['Introduction', 'Middle part', 'Zebra chapter']);
  await entries.filter({ hasText: 'Middle part' }).click();
  await waitPageText(page, `5 / ${PAGES}`);
  await openContents();
  await page.locator('.ov-panel .ov-toc-item', { hasText: 'Zebra chapter' }).click();
  await waitPageText(page, `${ZEBRA_PAGE + 1} / ${PAGES}`);
});

test('the reflowed view shows the page text as paragraphs, and colours invert', async () => {
  await showBars();
  await page.getByRole('button', { name: 'Display' }).click();
  await page.getByRole('switch', { name: 'Invert colors for dark mode' }).click();
  await page.locator('.ov-pdf.is-inverted').waitFor();
  await page.getByRole('switch', { name: 'Invert colors for dark mode' }).click();
  await page.locator('.ov-pdf:not(.is-inverted)').waitFor();
  await page.getByRole('switch', { name: 'Reflow view' }).click();
  await page.keyboard.press('Escape');
  await page.locator('.ov-pdf.is-reflow').waitFor();
  const body = page.locator(`.ov-reflow-page[data-page="${ZEBRA_PAGE}"] .ov-reflow-body p`);
  await body.first().waitFor();
  assert.match((await body.allTextContents()).join(' '), /A zebra crossed the quay at dawn\./);
  await waitPageText(page, `${ZEBRA_PAGE + 1} / ${PAGES}`);
  assert.equal(await page.evaluate(() => window.__ovAnnotHost.canHighlight), false);
  await screenshot(page, 'pdf-reflow');
  await showBars();
  await page.getByRole('button', { name: 'Display' }).click();
  await page.getByRole('switch', { name: 'Reflow view' }).click();
  await page.keyboard.press('Escape');
  await page.locator(`.ov-pdf:not(.is-reflow) .ov-pdf-page[data-page="${ZEBRA_PAGE}"] canvas`).waitFor();
  await waitPageText(page, `${ZEBRA_PAGE + 1} / ${PAGES}`);
  assert.equal(await page.evaluate(() => window.__ovAnnotHost.canHighlight), true);
});

test('the position survives a reload', async () => {
  await page.keyboard.press('Home');
  await waitPageText(page, `1 / ${PAGES}`);
  for (let i = 0; i < 6; i++) await page.keyboard.press('ArrowRight');
  await waitPageText(page, `7 / ${PAGES}`);
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
  // The place is saved a moment after the scroll stops.
  await waitFor(async () => /^p:6:0\.\d{4}$/.test((await command('get_book', { id: books.guide })).position ?? ''),
    'the place to be saved');
  const before = await page.evaluate(() => document.querySelector('.ov-pdf').scrollTop);
  await page.reload();
  await page.locator('.ov-pdf-page[data-page="6"] canvas').waitFor();
  await waitPageText(page, `7 / ${PAGES}`);
  const after = await page.evaluate(() => document.querySelector('.ov-pdf').scrollTop);
  assert.ok(Math.abs(after - before) < 4, `scrolled to ${after}, was ${before}`);
});

test('the place a scroll ended at is kept when the book is left at once', async () => {
  const saved = (await command('get_book', { id: books.guide })).position;
  // A move within the page, then the book left before the screen would have heard of it.
  const before = await page.evaluate(async () => {
    const v = document.querySelector('.ov-pdf');
    v.scrollTop += 37;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return v.scrollTop;
  });
  await page.keyboard.press('Escape');
  await page.locator('.ov-pdf').waitFor({ state: 'detached' });
  await waitFor(async () => (await command('get_book', { id: books.guide })).position !== saved, 'the new place to be saved');
  await page.evaluate((id) => (location.hash = `#read/${id}`), books.guide);
  await page.locator('.ov-pdf-page[data-page="6"] canvas').waitFor();
  const after = await page.evaluate(() => document.querySelector('.ov-pdf').scrollTop);
  assert.ok(Math.abs(after - before) < 4, `scrolled to ${after}, was ${before}`);
});

test('a highlight made through the annotation host is painted, and again after a reload', async () => {
  await openContents();
  await page.locator('.ov-panel .ov-toc-item', { hasText: 'Zebra chapter' }).click();
  await textLayer(ZEBRA_PAGE).getByText(/zebra crossed/).waitFor();
  const rec = await page.evaluate((n) => {
    const layer = document.querySelector(`.ov-pdf-page[data-page="${n}"] .textLayer`);
    const walker = document.createTreeWalker(layer, NodeFilter.SHOW_TEXT);
    let node;
    while ((node = walker.nextNode()) && !node.data.includes('zebra'));
    const at = node.data.indexOf('zebra');
    const r = document.createRange();
    r.setStart(node, at);
    r.setEnd(node, at + 'zebra crossed'.length);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
    return window.__ovAnnotHost.getSelection();
  }, ZEBRA_PAGE);
  assert.equal(rec.kind, 'pdf');
  assert.equal(rec.chapter, ZEBRA_PAGE);
  assert.equal(rec.text, 'zebra crossed');
  assert.equal(rec.end - rec.start, 'zebra crossed'.length);
  assert.match(rec.sentence, /^A zebra crossed the quay at dawn\./);
  assert.ok(rec.rect.width > 0);
  const added = await command('annot_add_highlight', {
    input: { bookId: books.guide, kind: rec.kind, chapter: rec.chapter, start: rec.start, end: rec.end, text: rec.text, color: 'green', note: '' },
  });
  await page.evaluate((h) => {
    getSelection().removeAllRanges();
    window.__ovAnnotHost.setHighlights([h]);
  }, added);
  const painted = page.locator(`.ov-pdf-page[data-page="${ZEBRA_PAGE}"] .ov-pdf-hl.c-green[data-id="${added.id}"]`);
  await painted.first().waitFor();
  const hit = await page.evaluate((id) => {
    const r = document.querySelector(`.ov-pdf-hl[data-id="${id}"]`).getBoundingClientRect();
    const host = window.__ovAnnotHost;
    return { at: host.hitTest(r.left + r.width / 2, r.top + r.height / 2), off: host.hitTest(2, 2), rect: host.rectOf(id) };
  }, added.id);
  assert.equal(hit.at, added.id);
  assert.equal(hit.off, null);
  assert.ok(hit.rect && hit.rect.width > 0);
  await screenshot(page, 'pdf-highlight');

  await page.reload();
  await painted.first().waitFor({ timeout: 15000 });
});

test('a PDF whose file is gone shows the open error', async () => {
  await page.goto(`${server.url}#read/${books.gone}`);
  await page.getByText('Can’t open this book. The file may have been moved or damaged.').first().waitFor();
});

test('a large PDF draws its first page from its start and end alone, then its last page, and the next book opens after it', async () => {
  const ranges = [];
  const onRequest = (r) => r.url().includes(`/orvel/file/${books.large}`) && ranges.push(r.headers().range);
  page.on('request', onRequest);
  // The pages after the first are asked for only once its canvas is in.
  await noteFirstPdfCanvas(page);
  try {
    await page.goto('about:blank');
    await page.goto(`${server.url}#read/${books.large}`);
    await page.waitForFunction(() => window.__firstCanvasAt !== undefined);
    const before = await page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.includes('/orvel/file/') && e.startTime < window.__firstCanvasAt).length);
    assert.equal(before, 2, 'nothing but the start and the end before the first page');
    assert.deepEqual(ranges.slice(0, 2), ['bytes=0-524287', 'bytes=-524288']);
    await textLayer(0).getByText('Large page 1').waitFor();
    await page.keyboard.press('End');
    await waitPageText(page, `${LARGE_PAGES} / ${LARGE_PAGES}`);
    await textLayer(LARGE_PAGES - 1).getByText(`Large page ${LARGE_PAGES}`).waitFor();
    assert.ok(ranges.length > 2, 'the pages between were fetched as asked for');
  } finally {
    page.off('request', onRequest);
  }
  // The large book's worker, done with it, serves the next one.
  await page.keyboard.press('Escape');
  await page.locator('.ov-pdf').waitFor({ state: 'detached' });
  await page.waitForFunction(() => !!document.querySelector('.sidebar .nav-item'));
  await command('save_progress', { id: books.guide, position: 'p:0:0.0000', progress: 0 });
  await page.evaluate((id) => (location.hash = `#read/${id}`), books.guide);
  await textLayer(0).getByText('Page 1 heading').waitFor();
  assert.equal(await pageText(page), `1 / ${PAGES}`);
});
