// Reading beyond one book in one window, against the real back end: book tabs opened from the
// library and switched and closed with the mouse and the keys, two books side by side with a
// divider moved by the keys, and pages turned by a gamepad, touch and pen swipes, with a pen held
// still opening the menu.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addEpubs, addPaths, browser, command, openPage, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { drawPage, makeZip } from './support/comicgen.mjs';
import { epub } from './support/epub.mjs';
import { card, showLibrary } from './support/library.mjs';
import { openTextReader, pageText, showBars } from './support/reader.mjs';

let books;

const para = (title, n) => Array.from({ length: n }, (_, i) =>
  `<p>${title}, paragraph ${i + 1}. The harbour lights came on one by one while the ferry idled at the pier, and the old captain read aloud from a battered logbook about storms, lost cargo and the long winter of the northern passage.</p>`).join('\n');
const longBook = (title) => epub({ title, chapters: [{ title: 'One', body: `<h1>${title}</h1>${para(title, 50)}` }, { title: 'Two', body: para(title, 20) }] });

useApp({ setup: setUp });

async function setUp() {
  books = await addEpubs({
    north: longBook('North Harbour'),
    south: longBook('South Ferry'),
    east: longBook('East Lighthouse'),
    west: longBook('West Pier'),
  });
  const pages = Array.from({ length: 6 }, (_, i) => ({
    name: `${String(i + 1).padStart(2, '0')}.png`,
    data: drawPage(600, 900, { paper: [230 - i * 20, 200, 170 + i * 10], rects: [{ x: 60, y: 80 + i * 100, w: 480, h: 90, rgb: [30, 30, 30] }] }),
  }));
  [{ id: books.comic }] = await addPaths('comics', { 'Harbour Comic.cbz': makeZip(pages) });
  await setSettings({ reader: { transition: 'none' } });
}

const tabs = (page) => page.getByRole('tablist', { name: 'Open books' }).getByRole('tab');
const tabTitles = (page) => tabs(page).allTextContents();
const shownTitle = (page, pane = '') => page.locator(`${pane} .ov-book-title`).first().textContent();
const waitTitle = (page, title, pane = '') =>
  page.waitForFunction(([t, p]) => document.querySelector(`${p} .ov-book-title`)?.textContent === t, [title, pane]);

/** Waits until the page indicator (of the first reader, or of `scope`) reads otherwise than `before`. */
const waitPageChange = (page, before, scope = '') =>
  page.waitForFunction(([b, s]) => {
    const t = document.querySelector(`${s} .ov-page-text`)?.textContent ?? '';
    return /\d/.test(t) && t !== b;
  }, [before, scope], { timeout: 10000 });

test('tabs open from the library, switch by click and Ctrl+Tab, and close by Ctrl+W', async () => {
  const page = await openPage();
  await openTextReader(page, books.north);
  // One book: no tabs bar.
  assert.equal(await tabs(page).count(), 0);
  await page.keyboard.press('Escape');
  await page.locator('.titlebar .tabs-btn', { hasText: 'Open books: 1' }).waitFor();

  await showLibrary(page, 'South Ferry');
  await card(page, 'South Ferry').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Open in new tab' }).click();
  await waitTitle(page, 'South Ferry');
  await showBars(page);
  await page.waitForFunction(() => [...document.querySelectorAll('[role=tab]')].map((t) => t.textContent).join('|') === 'North Harbour|South Ferry');
  assert.deepEqual(await tabs(page).evaluateAll((els) => els.map((e) => e.getAttribute('aria-selected'))), ['false', 'true']);
  // The tabs lie above the page's first lines, in every column on screen, not over them.
  const { strip, firstLine } = await page.evaluate(() => {
    const lines = [...document.querySelectorAll('.ov-text-content p, .ov-text-content h1')].flatMap((el) => [...el.getClientRects()])
      .filter((r) => r.right > 0 && r.left < innerWidth && r.bottom > 0 && r.top < innerHeight);
    return { strip: document.querySelector('.ct-tabs').getBoundingClientRect().bottom, firstLine: Math.min(...lines.map((r) => r.top)) };
  });
  assert.ok(firstLine >= strip, `first line at ${firstLine}, tabs down to ${strip}`);
  await screenshot(page, 'connect-tabs-bar');

  await tabs(page).first().click();
  await waitTitle(page, 'North Harbour');
  await page.keyboard.press('Control+Tab');
  await waitTitle(page, 'South Ferry');
  await page.keyboard.press('Control+Shift+Tab');
  await waitTitle(page, 'North Harbour');

  // Ctrl+W closes the current book's tab and shows its neighbour; with one tab left the bar goes.
  await page.keyboard.press('Control+w');
  await waitTitle(page, 'South Ferry');
  await page.locator('[role=tablist]').waitFor({ state: 'detached' });
  assert.equal(await tabs(page).count(), 0);
  await page.close();
});

test('side by side: the panel opens the second book, the divider moves by the keys, Ctrl+W ends it', async () => {
  const page = await openPage();
  await openTextReader(page, books.north);
  // The main book's reader goes on as it is when the second book joins it: marked, it is found again.
  await page.evaluate(() => (document.querySelector('.ov-root').__kept = true));
  await page.keyboard.press('Control+\\');
  const panel = page.getByRole('dialog', { name: 'Side by side & tabs' });
  await panel.waitFor();
  const search = panel.getByRole('searchbox', { name: 'Find a book to read alongside' });
  await search.fill('Light');
  const row = panel.locator('.ct-split-item', { hasText: 'East Lighthouse' });
  await row.waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.ct-split-item').length === 1);
  await panel.getByRole('switch', { name: 'Sync progress' }).click();
  await row.getByRole('button', { name: 'Side by side' }).click();

  await page.locator('[data-pane=right] .ov-text-content .ov-chapter').first().waitFor();
  await waitTitle(page, 'East Lighthouse', '[data-pane=right]');
  assert.equal(await shownTitle(page, '[data-pane=left]'), 'North Harbour');
  assert.equal(await page.evaluate(() => document.querySelector('[data-pane=left] .ov-root').__kept), true);
  const divider = page.getByRole('separator', { name: 'Divider between books (adjust with left/right arrow keys)' });
  assert.equal(await divider.getAttribute('aria-valuenow'), '50');
  await divider.focus();
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await divider.getAttribute('aria-valuenow'), '46');
  const widths = await page.evaluate(() => ['left', 'right'].map((s) => document.querySelector(`[data-pane=${s}]`).getBoundingClientRect().width));
  assert.ok(widths[0] < widths[1], `left ${widths[0]} narrower than right ${widths[1]}`);
  for (let i = 0; i < 20; i++) await page.keyboard.press('ArrowRight');
  assert.equal(await divider.getAttribute('aria-valuenow'), '78');
  await divider.dblclick();
  assert.equal(await divider.getAttribute('aria-valuenow'), '50');

  // A press in the right pane makes it the active one: the keys turn its pages.
  await page.locator('[data-pane=right] .ov-stage').click({ position: { x: 200, y: 300 } });
  await page.locator('[data-pane=right].is-active').waitFor();
  await screenshot(page, 'connect-split-view');

  // With the progress coupled, the left book follows the right one to the same point.
  const percent = (side) => page.locator(`[data-pane=${side}] .ov-percent`).textContent();
  assert.equal(await percent('left'), '0%');
  await page.keyboard.press('End');
  await page.waitForFunction(() => document.querySelector('[data-pane=right] .ov-percent')?.textContent !== '0%');
  await page.waitForFunction(() => parseInt(document.querySelector('[data-pane=left] .ov-percent')?.textContent ?? '0', 10) > 50,
    null, { timeout: 10000 });
  const [left, right] = [parseInt(await percent('left'), 10), parseInt(await percent('right'), 10)];
  assert.ok(Math.abs(left - right) <= 5, `left ${left}% follows right ${right}%`);

  await page.keyboard.press('Control+w');
  await page.locator('[data-pane]').first().waitFor({ state: 'detached' });
  await waitTitle(page, 'North Harbour');
  await page.close();
});

test('side by side: both books show their highlights, and a new tab from the right pane keeps that book as a tab', async () => {
  for (const [id, title] of [[books.north, 'North Harbour'], [books.east, 'East Lighthouse']]) {
    const text = `${title}, paragraph 2.`;
    await command('annot_add_highlight', { input: { bookId: id, kind: 'text', chapter: 0, start: 0, end: text.length, text, color: 'yellow', note: '' } });
  }
  await command('save_progress', { id: books.north, position: 'c:0:0', progress: 0 });
  await command('save_progress', { id: books.east, position: 'c:0:0', progress: 0 });
  const page = await openPage({ viewport: { width: 1400, height: 800 } });
  await openTextReader(page, books.north);
  await page.keyboard.press('Control+\\');
  await page.locator(`.ct-split-item[data-book-id="${books.east}"] button`).first().click();
  await page.locator('[data-pane=right] .ov-text-content .ov-chapter').first().waitFor();
  // The highlight layer holds ranges in both panes, each over its own book's text.
  const painted = () => page.evaluate(() => {
    const layer = CSS.highlights.get('hl-yellow');
    return [...(layer ?? [])].map((r) => {
      const pane = r.startContainer.parentElement?.closest('[data-pane]')?.dataset.pane ?? '';
      return `${pane}:${r.toString()}`;
    }).sort();
  });
  await page.waitForFunction(() => {
    const layer = CSS.highlights.get('hl-yellow');
    return layer && [...layer].some((r) => r.startContainer.parentElement?.closest('[data-pane=left]'))
      && [...layer].some((r) => r.startContainer.parentElement?.closest('[data-pane=right]'));
  }, null, { timeout: 10000 });
  assert.deepEqual(await painted(), ['left:North Harbour, paragraph 2.', 'right:East Lighthouse, paragraph 2.']);
  await screenshot(page, 'connect-split-highlights');

  // From the right pane's panel, "New tab": the side book stays open as a tab beside the new one.
  await page.locator('[data-pane=right] .ov-stage').click({ position: { x: 200, y: 300 } });
  await page.locator('[data-pane=right].is-active').waitFor();
  await page.keyboard.press('Control+\\');
  await page.locator(`[data-pane=right] .ct-split-item[data-book-id="${books.south}"] button`).nth(1).click();
  await waitTitle(page, 'South Ferry');
  await page.locator('[data-pane]').first().waitFor({ state: 'detached' });
  await showBars(page);
  await page.waitForFunction(() => [...document.querySelectorAll('[role=tab]')].map((t) => t.textContent).join('|')
    === 'North Harbour|East Lighthouse|South Ferry');
  await tabs(page).nth(1).click();
  await waitTitle(page, 'East Lighthouse');
  await page.close();
});

/** A gamepad whose buttons the test holds through `window.__pad`, in place of the browser's. */
const fakeGamepad = () => {
  const buttons = Array.from({ length: 17 }, () => ({ pressed: false, touched: false, value: 0 }));
  const pad = { id: 'test pad', index: 0, connected: true, mapping: 'standard', axes: [0, 0, 0, 0], buttons, timestamp: 0 };
  window.__pad = {
    hold: (i, on) => { buttons[i].pressed = on; buttons[i].value = on ? 1 : 0; },
    connect: () => window.dispatchEvent(new Event('gamepadconnected')),
  };
  navigator.getGamepads = () => [pad, null, null, null];
};

const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
/** Holds a pad button for a couple of display frames, then lets go and lets the loop see it released. */
const pressPad = async (page, button) => {
  await page.evaluate((b) => window.__pad.hold(b, true), button);
  await frames(page);
  await page.evaluate((b) => window.__pad.hold(b, false), button);
  await frames(page);
};
const pageNumber = async (page) => Number((await pageText(page)).match(/\d+/)?.[0] ?? NaN);

test('a gamepad turns pages: D-pad right forward and left back, held it repeats, A toggles the bars once', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(fakeGamepad);
  await openTextReader(page, books.south);
  await page.evaluate(() => window.__pad.connect());
  const first = await pageText(page);
  await pressPad(page, 15);
  await waitPageChange(page, first);
  const second = await pageText(page);
  await pressPad(page, 14);
  await waitPageChange(page, second);
  assert.equal(await pageText(page), first);

  // Held for a second: one turn at once, one after 420 ms, then one every 170 ms.
  const before = await pageNumber(page);
  await page.evaluate(() => window.__pad.hold(15, true));
  await page.waitForTimeout(1000);
  await page.evaluate(() => window.__pad.hold(15, false));
  await frames(page);
  assert.ok(await pageNumber(page) - before >= 3, `held D-pad turned ${await pageNumber(page) - before} pages`);

  const idle = () => page.evaluate(() => document.querySelector('.ov-root').classList.contains('is-idle'));
  const bars = await idle();
  await page.evaluate(() => window.__pad.hold(0, true));
  await page.waitForTimeout(600);
  await page.evaluate(() => window.__pad.hold(0, false));
  await frames(page);
  assert.equal(await idle(), !bars);
  await page.close();
});

/** Sends a pointer gesture of `type` ("touch" or "pen") from one point to another, holding `holdMs` before moving. */
const gesture = (page, pointerType, from, to, holdMs = 0) => page.evaluate(async ([type, a, b, hold]) => {
  // Sent where a finger or pen would land: on what is shown at the start point.
  const target = document.elementFromPoint(a[0], a[1]);
  const at = (name, p) => target.dispatchEvent(new PointerEvent(name, {
    bubbles: true, cancelable: true, pointerId: 5, pointerType: type, clientX: p[0], clientY: p[1], isPrimary: true,
  }));
  at('pointerdown', a);
  if (hold) await new Promise((r) => setTimeout(r, hold));
  at('pointermove', b);
  at('pointerup', b);
}, [pointerType, from, to, holdMs]);

test('touch and pen swipes turn pages; a mostly vertical move does not', async () => {
  const page = await openPage({ viewport: { width: 1280, height: 800 } });
  await openTextReader(page, books.west);
  const first = await pageText(page);
  await gesture(page, 'touch', [900, 400], [500, 420]);
  await waitPageChange(page, first);
  const second = await pageText(page);
  await gesture(page, 'pen', [500, 400], [900, 390]);
  await waitPageChange(page, second);
  assert.equal(await pageText(page), first);
  await gesture(page, 'touch', [600, 200], [680, 600]);
  await page.waitForTimeout(300);
  assert.equal(await pageText(page), first);
  await page.close();
});

const waitComicPage = (page, n) =>
  page.waitForFunction((want) => document.querySelector('.ov-page-text')?.textContent?.startsWith(`${want} /`), n, { timeout: 10000 });

test('a comic read right to left: swipe right and D-pad left go forward, D-pad down too; a pen held still opens the menu', async () => {
  await setSettings({ reader: { transition: 'none' }, comic: { direction: 'rtl', spread: 'single' } });
  const page = await browser.newPage({ viewport: { width: 1000, height: 760 } });
  await page.addInitScript(fakeGamepad);
  await page.goto(`${server.url}#read/${books.comic}`);
  await page.locator('.cx-item img').first().waitFor();
  await waitComicPage(page, 1);
  await page.evaluate(() => window.__pad.connect());

  await gesture(page, 'touch', [300, 380], [700, 390]);
  await waitComicPage(page, 2);
  await pressPad(page, 14);
  await waitComicPage(page, 3);
  await pressPad(page, 13);
  await waitComicPage(page, 4);
  await pressPad(page, 15);
  await waitComicPage(page, 3);

  await gesture(page, 'pen', [500, 380], [503, 382], 800);
  await page.getByRole('menu').waitFor();
  await page.keyboard.press('Escape');
  await page.close();
  await setSettings({ reader: { transition: 'none' } });
});

test('screens: tabs bar, side by side, mini window and tablet mode, light and dark, English and Korean, narrow and wide', async () => {
  // Without a screenshot folder one combination is enough to keep these screens working.
  const quick = !process.env.E2E_SCREENSHOTS;
  const combos = quick ? [['light', 'en', 1280]] : ['light', 'dark'].flatMap((theme) => ['en', 'ko'].flatMap((locale) => [640, 1360].map((w) => [theme, locale, w])));
  for (const [theme, locale, width] of combos) {
    const name = `${theme}-${locale}-${width}`;
    for (const tablet of [false, true]) {
      await setSettings({ theme, locale, reader: { transition: 'none' }, connect: { tablet } });
      // Every screen starts at the books' beginnings, wherever the tests before left them.
      for (const id of [books.north, books.south, books.east]) await command('save_progress', { id, position: 'c:0:0', progress: 0 });
      const page = await openPage({ viewport: { width, height: 800 } });
      await openTextReader(page, books.north);
      const tag = tablet ? `tablet-${name}` : name;
      await page.keyboard.press('Control+\\');
      await page.locator(`.ct-split-item[data-book-id="${books.south}"]`).waitFor();
      if (!tablet) await screenshot(page, `connect-split-panel-${tag}`);
      await page.locator(`.ct-split-item[data-book-id="${books.south}"] button`).nth(1).click();
      await waitTitle(page, 'South Ferry');
      await showBars(page, { settle: 300 });
      await page.locator('.ct-tabs:not(.is-hidden)').waitFor();
      await page.waitForFunction(() => !document.querySelector('.ct-tab-title')?.textContent?.includes('…'));
      await screenshot(page, `connect-tabs-${tag}`);
      if (tablet) {
        await page.keyboard.press('Escape');
        await page.locator('.sidebar').waitFor();
        await page.waitForTimeout(300);
        await screenshot(page, `connect-tablet-library-${name}`);
        await page.close();
        continue;
      }
      await page.keyboard.press('Control+\\');
      await page.locator(`.ct-split-item[data-book-id="${books.east}"] button`).first().click();
      await page.locator('[data-pane=right] .ov-text-content .ov-chapter').first().waitFor();
      await page.mouse.move(width / 4, 300);
      await page.mouse.move(width / 4 + 40, 330);
      await page.locator('[data-pane=left] .ov-root:not(.is-idle)').waitFor();
      await page.waitForTimeout(300);
      await screenshot(page, `connect-split-${tag}`);
      await page.keyboard.press('Control+\\');
      await page.locator('.ct-split-active').waitFor();
      await page.waitForTimeout(300);
      await screenshot(page, `connect-split-panel-active-${tag}`);
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
      await page.locator('.ct-split-panel').waitFor({ state: 'detached' });
      await page.keyboard.press('Control+w');
      await page.locator('[data-pane]').first().waitFor({ state: 'detached' });
      await page.locator('.ov-text-content .ov-chapter').first().waitFor();

      // The mini window: the shell shrinks the window; here the page is made that small.
      await page.keyboard.press('Control+m');
      await page.locator('html.mini-mode').waitFor();
      await page.setViewportSize({ width: 420, height: 560 });
      await page.mouse.move(200, 12);
      await page.waitForTimeout(400);
      await screenshot(page, `connect-mini-reader-${tag}`);
      await page.keyboard.press('Escape');
      await page.locator('.mini-bar').waitFor();
      await page.mouse.move(200, 12);
      await page.waitForTimeout(400);
      await screenshot(page, `connect-mini-library-${tag}`);
      await page.locator('.mini-bar button').click();
      await page.locator('html:not(.mini-mode)').waitFor();
      await page.close();
    }
  }
  await setSettings({ reader: { transition: 'none' } });
});
