// The end of a book against the real back end: turning past the last page of a series volume
// opens the next one (after a notice, or from the last-page screen when automatic opening is
// off), the last volume ends on "Start over", and a comic series goes on the same way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addPaths, browser, command, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { drawPage, makeZip } from './support/comicgen.mjs';
import { epub } from './support/epub.mjs';
import { showBars } from './support/reader.mjs';

const VOLUMES = ['North Tide: The First Crossing', 'North Tide: The Long Winter'];
const COMICS = ['Harbor Cats 1', 'Harbor Cats 2'];
let text;
let comics;

useApp({ setup: setUp });

const para = (n) => Array.from({ length: n }, (_, i) =>
  `<p>Paragraph ${i + 1}. The ferry left before dawn, and the gulls followed it far out past the breakwater.</p>`).join('');

async function setUp() {
  // The second volume's file name sorts first: the volume numbers decide the order.
  text = await addPaths('series', {
    'b-first.epub': epub({ title: VOLUMES[0], chapters: [{ title: 'One', body: `<h1>One</h1>${para(40)}` }] }),
    'a-second.epub': epub({ title: VOLUMES[1], chapters: [{ title: 'One', body: `<h1>One</h1>${para(20)}` }, { title: 'Two', body: `<h1>Two</h1>${para(40)}` }] }),
  });
  await command('lib_update_meta', { id: text[0].id, patch: { series: 'North Tide', volume: 1 } });
  await command('lib_update_meta', { id: text[1].id, patch: { series: 'North Tide', volume: 2 } });
  const page = (i) => ({ name: `${String(i + 1).padStart(2, '0')}.png`, data: drawPage(300, 450, { paper: [220 - i * 40, 200, 180] }) });
  comics = await addPaths('comics', {
    'cats-1.cbz': makeZip([page(0), page(1)]),
    'cats-2.cbz': makeZip([page(2), page(3)]),
  });
  for (const [i, c] of comics.entries()) await command('lib_update_meta', { id: c.id, patch: { title: COMICS[i], series: 'Harbor Cats', volume: i + 1 } });
  await settings();
}

const settings = ({ theme = 'light', locale = 'en', autoNext = true } = {}) =>
  setSettings({ theme, locale, reader: { transition: 'none' }, comic: { autoNext, spread: 'single' } });

async function openText(p, id) {
  await p.goto(`${server.url}#read/${id}`);
  await p.locator('.ov-text-content .ov-chapter').first().waitFor();
  await p.waitForFunction(() => /\d/.test(document.querySelector('.ov-page-text')?.textContent ?? ''));
}
const bookTitle = (p) => p.locator('.ov-book-title').textContent();
const waitTitle = (p, title) => p.waitForFunction((t) => document.querySelector('.ov-book-title')?.textContent === t, title);
const endDialog = (p, name) => p.getByRole('dialog', { name });

/** Goes to the last page of the book (of several) and turns once more. */
async function turnPastEnd(p) {
  await p.keyboard.press('End');
  await p.waitForFunction(() => {
    const m = /(\d+)\D+(\d+)/.exec(document.querySelector('.ov-page-text')?.textContent ?? '');
    return m && m[1] === m[2] && Number(m[2]) > 1;
  });
  await p.keyboard.press('ArrowRight');
}

/** A new page with the automatic opening on, turned past the end of the first volume. */
async function pastFirstVolume() {
  await settings();
  const p = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  await openText(p, text[0].id);
  await turnPastEnd(p);
  return p;
}

test('turning past the last page of a volume opens the next one; the last volume ends on "Start over"', async () => {
  const p = await pastFirstVolume();
  const notice = endDialog(p, 'Opening the next volume');
  await notice.waitFor();
  assert.equal(await notice.locator('.ov-endbook-book').textContent(), VOLUMES[1]);
  await waitTitle(p, VOLUMES[1]);
  await endDialog(p, 'Opening the next volume').waitFor({ state: 'detached' });
  // The finished volume's place was saved on the way out, and its last page finished it.
  const first = await command('get_book', { id: text[0].id });
  assert.ok(first.progress >= 0.995 && first.finished && first.position, JSON.stringify(first));

  await turnPastEnd(p);
  const last = endDialog(p, 'You’ve reached the last page');
  await last.waitFor();
  assert.equal(await last.locator('.ov-endbook-book').textContent(), VOLUMES[1]);
  assert.equal(await last.getByRole('button', { name: 'Open next volume' }).count(), 0);
  // Escape closes the screen and leaves the reader where it was.
  await p.keyboard.press('Escape');
  await last.waitFor({ state: 'detached' });
  assert.equal(await bookTitle(p), VOLUMES[1]);
  await p.keyboard.press('ArrowRight');
  await last.getByRole('button', { name: 'Start over' }).click();
  await last.waitFor({ state: 'detached' });
  await p.waitForFunction(() => /^0\s*%/.test(document.querySelector('.ov-percent')?.textContent ?? ''));
  assert.equal(await bookTitle(p), VOLUMES[1]);
  await p.close();
});

test('with automatic opening off the last-page screen offers the next volume; Cancel keeps the book open', async () => {
  const p = await pastFirstVolume();
  const notice = endDialog(p, 'Opening the next volume');
  await notice.getByRole('button', { name: 'Cancel' }).click();
  await notice.waitFor({ state: 'detached' });
  await p.waitForTimeout(1800);
  assert.equal(await bookTitle(p), VOLUMES[0]);

  // The switch of the comic settings is read when the end is reached.
  await settings({ autoNext: false });
  await p.reload();
  await p.locator('.ov-text-content .ov-chapter').first().waitFor();
  await turnPastEnd(p);
  const last = endDialog(p, 'You’ve reached the last page');
  await last.waitFor();
  await p.waitForTimeout(1800);
  assert.equal(await bookTitle(p), VOLUMES[0]);
  await last.getByRole('button', { name: 'Open next volume' }).click();
  await waitTitle(p, VOLUMES[1]);
  await p.close();
});

test('a comic goes on to the next volume of its series', async () => {
  await settings();
  const p = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  await p.goto(`${server.url}#read/${comics[0].id}`);
  await p.locator('.cx-item img').first().waitFor();
  await p.keyboard.press('ArrowRight');
  await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent === '2 / 2');
  await p.keyboard.press('ArrowRight');
  await endDialog(p, 'Opening the next volume').waitFor();
  await waitTitle(p, COMICS[1]);
  await p.locator('.cx-item img').first().waitFor();
  await p.keyboard.press('End');
  await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent === '2 / 2');
  await p.keyboard.press('ArrowRight');
  await endDialog(p, 'You’ve reached the last page').getByRole('button', { name: 'Start over' }).waitFor();
  await p.close();
});

test('screenshots of the end of a book: light and dark, English and Korean, wide and narrow', async (t) => {
  if (!process.env.E2E_SCREENSHOTS) return t.skip('E2E_SCREENSHOTS names no folder');
  for (const theme of ['light', 'dark']) {
    for (const locale of ['en', 'ko']) {
      for (const [width, height] of [[1440, 900], [800, 700]]) {
        const name = `${theme}-${locale}-${width}`;
        await settings({ theme, locale, autoNext: false });
        const p = await browser.newPage({ viewport: { width, height } });
        await openText(p, text[0].id);
        await turnPastEnd(p);
        await p.locator('.ov-endbook').waitFor();
        await showBars(p, { settle: 300 });
        await screenshot(p, `end-next-${name}`);
        await p.close();

        await settings({ theme, locale, autoNext: true });
        const q = await browser.newPage({ viewport: { width, height } });
        await openText(q, text[0].id);
        await turnPastEnd(q);
        await q.locator('.ov-endbook-timer').waitFor();
        await screenshot(q, `end-opening-${name}`);
        await q.locator('.ov-endbook .btn').click();
        await openText(q, text[1].id);
        await turnPastEnd(q);
        await q.locator('.ov-endbook').waitFor();
        await q.waitForTimeout(300);
        await screenshot(q, `end-last-${name}`);
        await q.close();
      }
    }
  }
});
