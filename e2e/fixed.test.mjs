// Fixed-layout books against the real back end: pre-paginated EPUBs written here (spreads, single
// pages, right to left) show the right page pairs, zoom keeps the point under the cursor, search
// jumps to a hit on another page, and a bookmark added in the panel is there after a reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addEpubs, browser, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { drawPage } from './support/comicgen.mjs';
import { zip } from './support/epub.mjs';
import { showBars } from './support/reader.mjs';
import { waitFor } from './support/wait.mjs';

let books;

const W = 600;
const H = 800;
const pageDoc = (n, body) => `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE html>
<html xmlns="http://www.w3.org/1999/xhtml" lang="en">
<head><meta charset="utf-8"/><title>Page ${n}</title><meta name="viewport" content="width=${W}, height=${H}"/>
<link rel="stylesheet" href="../Styles/page.css"/></head>
<body class="page">${body}</body></html>`;

/** A pre-paginated EPUB 3: one page a spine item, with the sides and direction given. */
function fixedEpub({ title, pages, sides = [], rtl = false, spread = 'auto', toc }) {
  const manifest = pages.map((_, i) => `<item id="p${i}" href="Text/p${i + 1}.xhtml" media-type="application/xhtml+xml"/>`).join('');
  const spine = pages.map((_, i) => `<itemref idref="p${i}"${sides[i] ? ` properties="rendition:page-spread-${sides[i]}"` : ''}/>`).join('');
  const nav = (toc ?? pages.map((_, i) => [i, `Page ${i + 1}`])).map(([i, t]) => `<li><a href="Text/p${i + 1}.xhtml">${t}</a></li>`).join('');
  return zip([
    ['mimetype', 'application/epub+zip'],
    ['META-INF/container.xml', '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>'],
    ['OEBPS/content.opf', `<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="uid">urn:uuid:fxl-${title.length}</dc:identifier><dc:title>${title}</dc:title><dc:language>en</dc:language><meta property="rendition:layout">pre-paginated</meta><meta property="rendition:spread">${spread}</meta></metadata><manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/><item id="css" href="Styles/page.css" media-type="text/css"/>${manifest}</manifest><spine${rtl ? ' page-progression-direction="rtl"' : ''}>${spine}</spine></package>`],
    ['OEBPS/nav.xhtml', `<?xml version="1.0" encoding="UTF-8"?><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>Contents</title></head><body><nav epub:type="toc"><ol>${nav}</ol></nav></body></html>`],
    ['OEBPS/Styles/page.css', 'body.page { margin: 0; } .panel { position: absolute; left: 40px; top: 40px; width: 520px; height: 720px; border: 4px solid #345; } h1 { font-size: 48px; margin: 0 0 20px; } .big { font-size: 28px; }'],
    ...pages.map((body, i) => [`OEBPS/Text/p${i + 1}.xhtml`, pageDoc(i + 1, body)]),
  ]);
}

/** A picture book that declares nothing: every page one bare picture, no viewport. */
function pictureEpub(title, colours) {
  const pages = colours.map((_, i) => `<?xml version="1.0" encoding="UTF-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>${i + 1}</title></head><body><div><img src="../Images/p${i + 1}.png" alt=""/></div></body></html>`);
  const manifest = colours.map((_, i) => `<item id="p${i}" href="Text/p${i + 1}.xhtml" media-type="application/xhtml+xml"/><item id="i${i}" href="Images/p${i + 1}.png" media-type="image/png"/>`).join('');
  return zip([
    ['mimetype', 'application/epub+zip'],
    ['META-INF/container.xml', '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>'],
    ['OEBPS/content.opf', `<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="uid">urn:uuid:pic-${title.length}</dc:identifier><dc:title>${title}</dc:title><dc:language>en</dc:language></metadata><manifest>${manifest}</manifest><spine>${colours.map((_, i) => `<itemref idref="p${i}"/>`).join('')}</spine></package>`],
    ...pages.map((x, i) => [`OEBPS/Text/p${i + 1}.xhtml`, x]),
    ...colours.map((c, i) => [`OEBPS/Images/p${i + 1}.png`, drawPage(400, 600, { paper: c })]),
  ]);
}

const story = (n, extra = '') => `<div class="panel"><h1>Page ${n}</h1><p class="big">The kite rose over the hill on page ${n}.</p>${extra}</div>`;

useApp({ setup: setUp });

// The file's books and settings.
async function setUp() {
  const files = {
    ltr: fixedEpub({
      title: 'Kite Days',
      pages: Array.from({ length: 7 }, (_, i) => story(i + 1, i === 5 ? '<p class="big">A lighthouse blinked far away.</p>' : '')),
      toc: [[0, 'Cover'], [1, 'Morning'], [5, 'Evening']],
    }),
    rtl: fixedEpub({
      title: 'Right to Left',
      rtl: true,
      pages: Array.from({ length: 5 }, (_, i) => story(i + 1)),
      sides: ['', 'right', 'left', 'right', 'left'],
    }),
    pictures: pictureEpub('Colour Pages', [[200, 40, 40], [40, 160, 60], [40, 60, 200], [220, 180, 30]]),
    single: fixedEpub({ title: 'One at a Time', spread: 'none', pages: Array.from({ length: 3 }, (_, i) => story(i + 1)) }),
  };
  books = await addEpubs(files);
  await settings();
}

/** The whole settings document (the command replaces it). */
const settings = ({ theme = 'light', locale = 'en', reader = {} } = {}) =>
  setSettings({ theme, locale, reader });

async function open(p, id) {
  await p.goto(`${server.url}#read/${id}`);
  await p.locator('.ov-fxl .fxl-body').first().waitFor();
  await p.waitForFunction(() => /\d/.test(document.querySelector('.ov-page-text')?.textContent ?? ''));
}

/** The pages on screen, from left to right. */
const shownPages = (p) => p.evaluate(() => [...document.querySelectorAll('.fxl-page')]
  .map((el) => ({ n: Number(el.dataset.page), x: el.getBoundingClientRect().left }))
  .sort((a, b) => a.x - b.x).map((e) => e.n));

async function turnTo(p, key, want) {
  await p.keyboard.press(key);
  await p.waitForFunction((w) => JSON.stringify([...document.querySelectorAll('.fxl-page')].map((el) => Number(el.dataset.page)).sort((a, b) => a - b)) === w,
    JSON.stringify([...want].sort((a, b) => a - b)));
}

test('pages pair into spreads by the book’s sides and direction, and stand alone where asked', async () => {
  const p = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await open(p, books.ltr);
  assert.deepEqual(await shownPages(p), [0]);
  await turnTo(p, 'ArrowRight', [1, 2]);
  assert.deepEqual(await shownPages(p), [1, 2]);
  assert.equal(await p.locator('.ov-page-text').textContent(), '2 of 7');
  await turnTo(p, 'ArrowRight', [3, 4]);
  await turnTo(p, 'End', [5, 6]);
  // The page keeps its own size and is scaled as a whole: the box is 600 × 800 times the scale.
  const box = await p.locator('.fxl-page').first().boundingBox();
  assert.ok(Math.abs(box.width / box.height - W / H) < 0.01, JSON.stringify(box));
  assert.ok(box.height > 800 && box.height <= 900 - 32 + 1, JSON.stringify(box));
  // The book's sheet reaches the page, scoped to it.
  assert.equal(await p.locator('.fxl-body .bk-panel').first().evaluate((el) => getComputedStyle(el).position), 'absolute');
  await screenshot(p, 'fxl-spread-wide');

  // The user's "Single page" wins over the window.
  await settings({ reader: { spread: 'single' } });
  await p.reload();
  await p.locator('.ov-fxl .fxl-body').first().waitFor();
  assert.equal((await shownPages(p)).length, 1);
  await settings();
  await p.close();

  // Right to left: the lower page of a pair is on the right, and ArrowLeft goes forward.
  const r = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await open(r, books.rtl);
  assert.deepEqual(await shownPages(r), [0]);
  await turnTo(r, 'ArrowLeft', [1, 2]);
  assert.deepEqual(await shownPages(r), [2, 1]);
  await turnTo(r, 'ArrowLeft', [3, 4]);
  assert.deepEqual(await shownPages(r), [4, 3]);
  await screenshot(r, 'fxl-rtl');
  // A narrow window shows one page at a time and keeps the first page of the spread.
  await r.setViewportSize({ width: 700, height: 900 });
  await r.waitForFunction(() => document.querySelectorAll('.fxl-page').length === 1);
  assert.deepEqual(await shownPages(r), [3]);
  await r.close();

  // A picture book that declares nothing is seen as image-only: dark surround, pages at the
  // pictures' own size, the picture filling its page.
  const q = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await open(q, books.pictures);
  await q.locator('.ov-fxl.is-images').waitFor();
  await turnTo(q, 'ArrowRight', [1, 2]);
  const sizes = await q.evaluate(() => [...document.querySelectorAll('.fxl-page')].map((el) => {
    const r = el.getBoundingClientRect();
    const img = el.querySelector('img').getBoundingClientRect();
    return { ratio: r.width / r.height, fill: img.height / r.height };
  }));
  for (const s of sizes) {
    assert.ok(Math.abs(s.ratio - 400 / 600) < 0.01, JSON.stringify(sizes));
    assert.ok(s.fill > 0.99, JSON.stringify(sizes));
  }
  await screenshot(q, 'fxl-pictures');
  await q.close();

  // A book that asks for no spreads shows single pages in a wide window.
  const s = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await open(s, books.single);
  await turnTo(s, 'ArrowRight', [1]);
  await s.close();
});

test('Ctrl with the wheel zooms about the cursor; zoomed, the wheel scrolls instead of turning', async () => {
  const p = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  await open(p, books.single);
  const pointUnder = (x, y) => p.evaluate(([cx, cy]) => {
    const box = document.querySelector('.fxl-page');
    const r = box.getBoundingClientRect();
    const scale = r.width / 600;
    return { x: (cx - r.left) / scale, y: (cy - r.top) / scale, scale };
  }, [x, y]);
  // Ctrl+= zooms about the middle; past the window's size the page scrolls both ways.
  await p.mouse.move(600, 450);
  for (let i = 0; i < 5; i++) await p.keyboard.press('Control+=');
  await p.locator('.ov-fxl.is-zoomed').waitFor();
  const mid = await pointUnder(600, 450);
  assert.ok(Math.abs(mid.x - 300) < 40 && Math.abs(mid.y - 400) < 40, JSON.stringify(mid));
  const cursor = { x: 800, y: 250 };
  const before = await pointUnder(cursor.x, cursor.y);
  await p.mouse.move(cursor.x, cursor.y);
  await p.keyboard.down('Control');
  for (let i = 0; i < 3; i++) {
    await p.mouse.wheel(0, -100);
    await p.waitForTimeout(30);
  }
  await p.keyboard.up('Control');
  const after = await pointUnder(cursor.x, cursor.y);
  assert.ok(after.scale > before.scale * 1.35, `${before.scale} → ${after.scale}`);
  assert.ok(Math.abs(after.x - before.x) < 2 && Math.abs(after.y - before.y) < 2, `${JSON.stringify(before)} → ${JSON.stringify(after)}`);
  await screenshot(p, 'fxl-zoomed');

  // Zoomed: the wheel scrolls the page and does not turn it.
  const top = await p.locator('.ov-fxl').evaluate((el) => el.scrollTop);
  await p.mouse.wheel(0, 200);
  await waitFor(async () => (await p.locator('.ov-fxl').evaluate((el) => el.scrollTop)) > top, 'the zoomed page to scroll');
  assert.deepEqual(await shownPages(p), [0]);

  // Dragging pans.
  const left = await p.locator('.ov-fxl').evaluate((el) => el.scrollLeft);
  await p.mouse.move(600, 500);
  await p.mouse.down();
  await p.mouse.move(500, 500, { steps: 5 });
  await p.mouse.up();
  assert.ok((await p.locator('.ov-fxl').evaluate((el) => el.scrollLeft)) > left);

  // Ctrl+0 fits again; then the wheel turns.
  await p.keyboard.press('Control+0');
  await p.locator('.ov-fxl:not(.is-zoomed)').waitFor();
  await p.mouse.wheel(0, 120);
  await p.waitForFunction(() => document.querySelector('.fxl-page')?.dataset.page === '1');
  await p.close();
});

test('search finds a word on another page and jumps there with the hit marked; a bookmark survives a reload', async () => {
  const p = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await open(p, books.ltr);
  await p.keyboard.press('Control+f');
  const field = p.locator('[data-reader-search]');
  await field.fill('lighthouse');
  await p.locator('.ov-hit').first().waitFor();
  assert.equal(await p.locator('.ov-hit').count(), 1);
  assert.equal(await p.locator('.ov-hit-label').first().textContent(), 'Evening');
  await p.locator('.ov-hit').first().click();
  await p.waitForFunction(() => [...document.querySelectorAll('.fxl-page')].some((el) => el.dataset.page === '5'));
  await p.waitForFunction(() => CSS.highlights?.has('search'));
  await screenshot(p, 'fxl-search');
  await p.keyboard.press('Escape');
  await p.getByRole('dialog').waitFor({ state: 'detached' });
  assert.equal(await p.evaluate(() => CSS.highlights.has('search')), false);

  // The contents entry of the spread is marked; picking one turns there.
  await showBars(p, { settle: 250 });
  await p.getByRole('button', { name: 'Contents (T)' }).click();
  const toc = p.getByRole('dialog', { name: 'Contents' });
  assert.equal(await toc.locator('[aria-current]').textContent(), 'Evening');
  await toc.getByRole('button', { name: 'Morning' }).click();
  await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent === '2 of 7');

  await showBars(p, { settle: 250 });
  await p.getByRole('button', { name: 'Bookmarks', exact: true }).click();
  const panel = p.getByRole('dialog', { name: 'Bookmarks' });
  await panel.getByText('No bookmarks yet. Press Ctrl+B to save your current spot.').waitFor();
  await panel.getByRole('button', { name: 'Bookmark this page' }).click();
  await panel.locator('.ov-bookmark.is-current').waitFor();
  assert.equal(await panel.locator('.ov-bookmark-label').textContent(), 'Morning');
  await p.keyboard.press('Escape');

  // Elsewhere, then reload: the bookmark is listed and takes the reader back.
  await turnTo(p, 'End', [5, 6]);
  await p.waitForTimeout(1100);
  await p.reload();
  await p.locator('.ov-fxl .fxl-body').first().waitFor();
  await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent === '6 of 7');
  await showBars(p, { settle: 250 });
  await p.getByRole('button', { name: 'Bookmarks', exact: true }).click();
  const again = p.getByRole('dialog', { name: 'Bookmarks' });
  assert.equal(await again.locator('.ov-bookmark').count(), 1);
  await again.locator('.ov-bookmark-go').click();
  await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent === '2 of 7');
  assert.deepEqual(await shownPages(p), [1, 2]);
  await p.close();
});

test('screens in both themes, English and Korean, narrow and wide', { skip: !process.env.E2E_SCREENSHOTS }, async () => {
  for (const [theme, locale, width] of [['light', 'en', 1400], ['dark', 'ko', 700], ['dark', 'en', 1400], ['light', 'ko', 700]]) {
    await settings({ theme, locale });
    const p = await browser.newPage({ viewport: { width, height: 900 } });
    await open(p, books.ltr);
    await p.keyboard.press('ArrowRight');
    await p.waitForTimeout(300);
    await showBars(p, { settle: 250 });
    await screenshot(p, `fxl-${theme}-${locale}-${width}`);
    await p.getByRole('button', { name: locale === 'ko' ? '보기 설정' : 'Display settings' }).click();
    await p.waitForTimeout(200);
    await screenshot(p, `fxl-display-${theme}-${locale}-${width}`);
    await p.keyboard.press('Escape');
    await p.keyboard.press('t');
    await p.getByRole('dialog').locator('.ov-panel-head .btn-ghost').click();
    await p.locator('.ov-dock').waitFor();
    await p.waitForTimeout(300);
    await screenshot(p, `fxl-dock-${theme}-${locale}-${width}`);
    await p.locator('.ov-dock .btn-ghost').click();
    await p.close();
  }
  await settings();
});
