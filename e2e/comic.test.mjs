// The comic viewer against the real back end with a CBZ written here: it opens, pages forward and
// back in both reading directions, pairs pages into spreads (a wide scan alone), resumes at the
// saved page after a reload, and steps through the panels of a drawn page, and of two-page spreads
// page by page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addPaths, browser, command, openPage, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { drawPage, makeZip, panelGridPage } from './support/comicgen.mjs';
import { pageText, showBars, waitPageText } from './support/reader.mjs';

let book;
let grid;
const COUNT = 8;
const GRID_COUNT = 10;
const GRID_PAGE = 3;
const WIDE_PAGE = 5;

useApp({ setup: setUp });

// The file's books and settings.
async function setUp() {
  const tone = (i) => [200 - i * 15, 170 + i * 8, 120 + i * 12];
  const entries = Array.from({ length: COUNT }, (_, i) => {
    const name = `vol1/${String(i + 1).padStart(3, '0')}.png`;
    if (i === GRID_PAGE) return { name, data: panelGridPage(600, 900) };
    if (i === WIDE_PAGE) return { name, data: drawPage(1200, 800, { paper: tone(i), rects: [{ x: 100, y: 100, w: 400, h: 600, rgb: [20, 20, 20] }] }) };
    return { name, data: drawPage(600, 900, { paper: tone(i), rects: [{ x: 60, y: 60 + i * 60, w: 480, h: 120, rgb: [20, 20, 20] }] }) };
  });
  // Archive order differs from page order: pages come by their names.
  [book] = await addPaths('books', { 'story.cbz': makeZip([...entries].reverse()) });
  // Every page a 2 × 3 grid: in two-page mode, cover alone, then 2–3, …, 8–9 and 10 alone.
  const pages = Array.from({ length: GRID_COUNT }, (_, i) => ({ name: `${String(i + 1).padStart(2, '0')}.png`, data: panelGridPage(600, 900) }));
  [grid] = await addPaths('grids', { 'grid.cbz': makeZip(pages) });
  await settings();
}

/** The whole settings document (the command replaces it). */
function settings({ theme = 'light', locale = 'en', comic = {} } = {}) {
  return setSettings({ theme, locale, comic });
}

async function open(p) {
  await p.goto(`${server.url}#read/${book.id}`);
  await p.locator('.cx-item img').first().waitFor();
  await p.waitForFunction(() => /\/ \d+$/.test(document.querySelector('.ov-page-text')?.textContent ?? ''));
}

/** The pages on screen from left to right, once their images have loaded. */
const shownPages = (p) => p.evaluate(() => [...document.querySelectorAll('.cx-item')]
  .map((el) => ({ n: Number(el.dataset.page), x: el.getBoundingClientRect().left, ok: el.querySelector('img').complete }))
  .sort((a, b) => a.x - b.x).map((e) => (e.ok ? e.n : -1)));

test('the comic opens on its first page, pages forward and back in two-page spreads, and a wide scan stands alone', async () => {
  const p = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  await open(p);
  assert.equal(await pageText(p), `1 / ${COUNT}`);
  assert.deepEqual(await shownPages(p), [0]);
  const steps = [['2–3', [1, 2]], ['4–5', [3, 4]], ['6', [5]], ['7–8', [6, 7]]];
  for (const [text, pages] of steps) {
    await p.keyboard.press('ArrowRight');
    await waitPageText(p, `${text} / ${COUNT}`);
    assert.deepEqual(await shownPages(p), pages);
  }
  await screenshot(p, 'comic-spread');
  for (const text of ['6', '4–5', '2–3', '1']) {
    await p.keyboard.press('ArrowLeft');
    await waitPageText(p, `${text} / ${COUNT}`);
  }
  // Clicks at the sides turn pages too; D switches to single pages.
  await p.mouse.click(1150, 400);
  await waitPageText(p, `2–3 / ${COUNT}`);
  await p.keyboard.press('d');
  await waitPageText(p, `2 / ${COUNT}`);
  assert.deepEqual(await shownPages(p), [1]);
  await p.keyboard.press('End');
  await waitPageText(p, `8 / ${COUNT}`);
  await p.keyboard.press('d');
  await p.keyboard.press('Home');
  await waitPageText(p, `1 / ${COUNT}`);
  await p.close();
});

test('right to left: the first page of a spread stands on the right and the left arrow goes forward', async () => {
  await settings({ comic: { direction: 'rtl' } });
  const p = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  await open(p);
  await p.keyboard.press('ArrowLeft');
  await waitPageText(p, `2–3 / ${COUNT}`);
  assert.deepEqual(await shownPages(p), [2, 1]);
  await p.keyboard.press('ArrowLeft');
  await waitPageText(p, `4–5 / ${COUNT}`);
  await p.keyboard.press('ArrowRight');
  await waitPageText(p, `2–3 / ${COUNT}`);
  // A click on the left side goes forward as well.
  await p.mouse.click(50, 400);
  await waitPageText(p, `4–5 / ${COUNT}`);
  await screenshot(p, 'comic-rtl');
  await p.close();
  await settings();
});

test('the reading position is saved and the viewer resumes there after a reload', async () => {
  const p = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  await open(p);
  await p.keyboard.press('ArrowRight');
  await p.keyboard.press('ArrowRight');
  await waitPageText(p, `4–5 / ${COUNT}`);
  await p.waitForFunction(async ([origin, token, id]) => {
    const r = await fetch(`${origin}/ipc/get_book`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Orvel-Token': token }, body: JSON.stringify({ id }) });
    return (await r.json()).position === 'i:3';
  }, [server.origin, server.token, book.id], { polling: 200, timeout: 10000 });
  await p.reload();
  await p.locator('.cx-item img').first().waitFor();
  await waitPageText(p, `4–5 / ${COUNT}`);
  const saved = await command('get_book', { id: book.id });
  assert.ok(saved.progress > 0.5 && saved.progress < 0.6, String(saved.progress));
  // The jump dialog goes to a page, and refuses numbers outside the book.
  await p.keyboard.press('g');
  const field = p.getByRole('dialog').locator('input');
  await field.fill('9');
  assert.equal(await p.getByRole('button', { name: 'Go', exact: true }).isDisabled(), true);
  await field.fill('7');
  await p.keyboard.press('Enter');
  await waitPageText(p, `7–8 / ${COUNT}`);
  await command('save_progress', { id: book.id, position: 'i:0', progress: 0 });
  await p.close();
});

/** The panel chip's count and the spread's scale. */
async function panelState(p) {
  return p.evaluate(() => {
    const m = /matrix\(([^)]+)\)/.exec(getComputedStyle(document.querySelector('.cx-spread')).transform);
    const [a, , , , e] = m ? m[1].split(',').map(Number) : [1, 0, 0, 1, 0];
    return { count: document.querySelector('.cx-root').dataset.panel ?? '', scale: a, x: e };
  });
}

async function panelRun(p, key) {
  const seen = [];
  for (let i = 0; i < 6; i++) {
    await p.waitForFunction((n) => document.querySelector('.cx-root')?.dataset.panel === `${n} / 6`, i + 1);
    await p.waitForTimeout(300);
    seen.push(await panelState(p));
    if (i < 5) await p.keyboard.press(key);
  }
  return seen;
}

test('panel view steps through the panels of a drawn page in reading order, then on to the next page', async () => {
  for (const direction of ['ltr', 'rtl']) {
    await settings({ comic: { spread: 'single', direction } });
    const p = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    await open(p);
    const forward = direction === 'rtl' ? 'ArrowLeft' : 'ArrowRight';
    await p.evaluate(() => window.dispatchEvent(new CustomEvent('ov:comic-opt', { detail: { panelView: true } })));
    await p.keyboard.press('End');
    await p.keyboard.press('Home');
    for (let i = 0; i < GRID_PAGE; i++) await p.keyboard.press(forward);
    await waitPageText(p, `${GRID_PAGE + 1} / ${COUNT}`);
    await showBars(p);
    await p.locator('.cx-chip-count').waitFor();
    const seen = await panelRun(p, forward);
    assert.ok(seen.every((s) => s.scale > 1.2), JSON.stringify(seen));
    // Top row first; the first panel is on the left in ltr and on the right in rtl.
    if (direction === 'ltr') assert.ok(seen[0].x > seen[1].x, JSON.stringify(seen));
    else assert.ok(seen[0].x < seen[1].x, JSON.stringify(seen));
    await screenshot(p, `comic-panel-${direction}`);
    // Past the last panel to the next page; back again enters at the last panel.
    await p.keyboard.press(forward);
    await waitPageText(p, `${GRID_PAGE + 2} / ${COUNT}`);
    await p.keyboard.press(direction === 'rtl' ? 'ArrowRight' : 'ArrowLeft');
    await waitPageText(p, `${GRID_PAGE + 1} / ${COUNT}`);
    await p.waitForFunction(() => document.querySelector('.cx-root')?.dataset.panel === '6 / 6');
    await p.keyboard.press('p');
    await p.waitForFunction(() => document.querySelector('.cx-root')?.dataset.panel === undefined);
    await p.close();
  }
  await command('save_progress', { id: book.id, position: 'i:0', progress: 0 });
  await settings();
});

// The panels of panelGridPage(600, 900): column centres and row centres as fractions of the page,
// and a panel's size.
const GRID_COLS = { L: 157.5 / 600, R: 442.5 / 600 };
const GRID_ROWS = { T: 160 / 900, M: 450 / 900, B: 740 / 900 };
const GRID_PANEL = { w: 255 / 600, h: 260 / 900 };

/** What panel view shows: the page and panel under the view's centre, how well that panel fills the view, and the counter. */
const panelShown = (p) => p.evaluate(() => {
  const v = document.querySelector('.cx-view').getBoundingClientRect();
  const cx = v.left + v.width / 2;
  const cy = v.top + v.height / 2;
  const hit = [...document.querySelectorAll('.cx-item')].map((el) => ({ el, r: el.getBoundingClientRect() }))
    .find(({ r }) => cx >= r.left && cx < r.right && cy >= r.top && cy < r.bottom);
  const at = hit ? { page: Number(hit.el.dataset.page), fx: (cx - hit.r.left) / hit.r.width, fy: (cy - hit.r.top) / hit.r.height,
    pw: hit.r.width / v.width, ph: hit.r.height / v.height } : null;
  return { at, text: document.querySelector('.ov-page-text')?.textContent, panel: document.querySelector('.cx-root')?.dataset.panel };
});

test('panel view steps through a two-page spread one panel of one page at a time, in reading order, with a steady counter', async () => {
  const near = (a, b) => Math.abs(a - b) < 0.02;
  for (const [direction, key, cols] of [['ltr', 'ArrowRight', 'LR'], ['rtl', ' ', 'RL']]) {
    await settings({ comic: { direction } });
    await command('save_progress', { id: grid.id, position: 'i:7', progress: 0.8 });
    const p = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    await p.goto(`${server.url}#read/${grid.id}`);
    await p.locator('.cx-item img').first().waitFor();
    await waitPageText(p, `8–9 / ${GRID_COUNT}`);
    await p.evaluate(() => window.dispatchEvent(new CustomEvent('ov:comic-opt', { detail: { panelView: true } })));
    // The spread 8–9, then page 10 alone: each page's six panels, the first page in reading order first.
    const want = [];
    for (const [page, text, of, from] of [[7, '8–9', 12, 1], [8, '8–9', 12, 7], [9, '10', 6, 1]]) {
      let n = from;
      for (const row of 'TMB') for (const col of cols) want.push({ page, col, row, text: `${text} / ${GRID_COUNT}`, panel: `${n++} / ${of}` });
    }
    for (const [i, w] of want.entries()) {
      await p.waitForFunction((c) => document.querySelector('.cx-root')?.dataset.panel === c, w.panel);
      await p.waitForTimeout(350);
      const s = await panelShown(p);
      const ok = s.at && s.at.page === w.page && s.text === w.text && near(s.at.fx, GRID_COLS[w.col]) && near(s.at.fy, GRID_ROWS[w.row])
        // One panel fitted: its wider side fills 96 % of the view.
        && near(Math.max(GRID_PANEL.w * s.at.pw, GRID_PANEL.h * s.at.ph), 0.96);
      assert.ok(ok, `${direction} step ${i + 1}: want ${JSON.stringify(w)}, saw ${JSON.stringify(s)}`);
      if (i === 2) await screenshot(p, `comic-panel-spread-${direction}`);
      if (i < want.length - 1) await p.keyboard.press(key);
    }
    await p.close();
  }
  await command('save_progress', { id: grid.id, position: 'i:0', progress: 0 });
  await settings();
});

test('vertical mode scrolls through the pages and reports the page in view', async () => {
  await settings({ comic: { direction: 'vertical' } });
  await command('save_progress', { id: book.id, position: 'i:5', progress: 0.7 });
  const p = await openPage({ viewport: { width: 1000, height: 800 } }, `#read/${book.id}`);
  await p.locator('.cx-column img').first().waitFor();
  // Opens scrolled to the saved page.
  await waitPageText(p, `6 / ${COUNT}`);
  await p.keyboard.press('End');
  await waitPageText(p, `${COUNT} / ${COUNT}`);
  await p.keyboard.press('Home');
  await waitPageText(p, `1 / ${COUNT}`);
  await screenshot(p, 'comic-vertical');
  await p.close();
  await command('save_progress', { id: book.id, position: 'i:0', progress: 0 });
  await settings();
});

test('screens in both themes, English and Korean, narrow and wide', { skip: !process.env.E2E_SCREENSHOTS }, async () => {
  for (const [theme, locale, width] of [['light', 'en', 1400], ['dark', 'ko', 700], ['dark', 'en', 1400], ['light', 'ko', 700]]) {
    await settings({ theme, locale });
    const p = await browser.newPage({ viewport: { width, height: 900 } });
    await open(p);
    await p.keyboard.press('ArrowRight');
    await p.waitForTimeout(400);
    await showBars(p);
    await screenshot(p, `comic-${theme}-${locale}-${width}`);
    await p.getByRole('button', { name: locale === 'ko' ? '만화 보정' : 'Comic adjustments' }).click();
    await p.waitForTimeout(250);
    await screenshot(p, `comic-tools-${theme}-${locale}-${width}`);
    await p.keyboard.press('Escape');
    await showBars(p);
    await p.getByRole('button', { name: locale === 'ko' ? '보기 설정' : 'Display settings' }).click();
    await p.waitForTimeout(250);
    await screenshot(p, `comic-display-${theme}-${locale}-${width}`);
    await p.keyboard.press('Escape');
    await p.mouse.click(width / 2, 300, { button: 'right' });
    await p.waitForTimeout(250);
    await screenshot(p, `comic-menu-${theme}-${locale}-${width}`);
    await p.keyboard.press('Escape');
    await p.keyboard.press('g');
    await p.waitForTimeout(250);
    await screenshot(p, `comic-jump-${theme}-${locale}-${width}`);
    await p.close();
  }
  await command('save_progress', { id: book.id, position: 'i:0', progress: 0 });
  await settings();
});
