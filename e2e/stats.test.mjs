// Reading statistics and the trash against the real back end: reading time measured in the
// reader reaches the statistics screen; a book moved to the trash comes back with Restore.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addFolder, browser, command, listBooks, openPage, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { shortEpub } from './support/epub.mjs';
import { cards } from './support/library.mjs';

const TITLES = ['Persuasion', 'Middlemarch', 'The Remains of the Day'];
let ids = {};

const pad = (n) => String(n).padStart(2, '0');
const localDay = (d = new Date()) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const yearStart = () => new Date(new Date().getFullYear(), 0, 1).getTime();
const stats = () => command('lib_stats', { today: localDay(), days: 30, yearStartMs: yearStart() });

useApp({ setup: setUp });

// The file's books and settings.
async function setUp() {
  const body = (title) => Array.from({ length: 30 }, (_, i) => `<p>${title}, paragraph ${i + 1}. It is a truth universally acknowledged.</p>`).join('');
  await setSettings({ reader: { transition: 'none' } });
  await addFolder('Books', Object.fromEntries(TITLES.map((title) => [`${title}.epub`, shortEpub(title, body(title))])));
  const books = await listBooks();
  ids = Object.fromEntries(books.map((b) => [b.title, b.id]));
  for (const id of Object.values(ids)) await command('lib_update_meta', { id, patch: { author: 'Jane Austen' } });
}

const nav = (page, name) => page.locator('.sidebar nav').getByRole('button', { name, exact: true });
const LABELS = { en: { stats: 'Reading stats', trash: 'Trash' }, ko: { stats: '독서 통계', trash: '휴지통' } };

test('reading time from the reader shows on the statistics screen; a trashed book is restored', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  await page.clock.install();
  await page.goto(`${server.url}#read/${ids.Persuasion}`);
  await page.locator('.ov-text-content .ov-chapter').first().waitFor();
  // A minute and a bit of focused reading with a page turn: two samples go out on the way.
  await page.mouse.move(300, 300);
  await page.keyboard.press('ArrowRight');
  await page.clock.runFor(65_000);
  await page.mouse.move(320, 310);
  await page.keyboard.press('Escape');
  await page.locator('.ov-root').waitFor({ state: 'detached' });
  let s;
  for (let i = 0; i < 50; i++) {
    s = await stats();
    if (s.todaySeconds >= 60) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(s.todaySeconds >= 60 && s.todaySeconds <= 75, `today ${s.todaySeconds}`);
  assert.equal(s.streak, 1);
  assert.deepEqual(s.topBooks.map((b) => b.name), ['Persuasion']);
  assert.deepEqual(s.topAuthors.map((a) => a.name), ['Jane Austen']);

  // The statistics screen shows the minute, the streak and the book; the book opens from the list.
  await nav(page, 'Reading stats').click();
  const kpis = page.locator('.lx-kpis');
  await kpis.getByText('1 min', { exact: true }).first().waitFor();
  await kpis.getByText('1 day', { exact: true }).waitFor();
  await page.getByRole('img', { name: 'Bar chart of daily reading time over the last 30 days' }).waitFor();
  const top = page.locator('.lx-toplist').first();
  await top.getByText('Persuasion').waitFor();
  assert.equal(await page.locator('.lx-toplist').nth(1).getByRole('button').isDisabled(), true);

  // The recap dialog of this year draws its card.
  await page.getByRole('button', { name: `${new Date().getFullYear()} recap` }).click();
  const dialog = page.getByRole('dialog', { name: `Your ${new Date().getFullYear()} in reading` });
  await dialog.locator('canvas').waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Save as PNG' }).isDisabled(), false);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  // Trash a book from its menu, find it on the trash page, restore it.
  await nav(page, 'Library').click();
  await cards(page).filter({ hasText: 'Middlemarch' }).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Move to trash' }).click();
  await page.getByText('Moved “Middlemarch” to trash').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.lib-window [data-library-item]').length === 2);
  await nav(page, 'Trash').click();
  await page.getByText('Items are removed automatically after 30 days').waitFor();
  const trashed = cards(page).filter({ hasText: 'Middlemarch' });
  await trashed.waitFor();
  assert.equal(await cards(page).count(), 1);
  await trashed.click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Restore' }).click();
  await page.getByText('Restored 1 book').waitFor();
  await page.getByText('Trash is empty').waitFor();
  // The button's count comes from its own list of the trash, which may arrive a moment later.
  await page.locator('button:disabled', { hasText: 'Empty trash' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Empty trash' }).isDisabled(), true);
  const listed = await listBooks();
  assert.equal(listed.length, 3);
  await page.close();
});

test('emptying the trash purges its books and reports the count', async () => {
  await command('lib_trash', { bookIds: [ids.Middlemarch] });
  const page = await openPage({ viewport: { width: 1000, height: 700 } });
  await nav(page, 'Trash').click();
  await cards(page).filter({ hasText: 'Middlemarch' }).waitFor();
  await page.getByRole('button', { name: 'Empty trash' }).click();
  await page.getByRole('dialog', { name: 'Empty the trash?' }).getByRole('button', { name: 'Empty trash' }).click();
  await page.getByText('Permanently removed 1 book').waitFor();
  await page.getByText('Trash is empty').waitFor();
  await page.close();
});

test('screenshots of the statistics, recap and trash screens', { skip: !process.env.E2E_SCREENSHOTS }, async () => {
  // A month of history and a finished book, so that the screens have something to show.
  const today = new Date();
  for (let i = 1; i < 26; i++) {
    if (i % 6 === 0) continue;
    const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - i);
    await command('lib_log_reading', { bookId: ids[TITLES[i % 3]] ?? ids.Persuasion, day: localDay(d), seconds: 300 + ((i * 397) % 2400), pages: 5, progress: 0.01 });
  }
  await command('set_finished', { id: ids['The Remains of the Day'], value: true });
  await command('lib_trash', { bookIds: [ids['The Remains of the Day']] });
  for (const theme of ['light', 'dark']) {
    for (const locale of ['en', 'ko']) {
      await setSettings({ theme, locale });
      for (const [w, h] of [[1360, 860], [760, 900]]) {
        const page = await browser.newPage({ viewport: { width: w, height: h } });
        await page.goto(`${server.url}`);
        const name = `${theme}-${locale}-${w}`;
        await page.locator('.home-strip').waitFor();
        await screenshot(page, `home-${name}`);
        await nav(page, LABELS[locale].stats).click();
        await page.locator('.lx-kpis').waitFor();
        await page.waitForTimeout(400);
        await screenshot(page, `stats-${name}`);
        await page.locator('.lx-stats-head .btn-primary').click();
        await page.locator('.lx-recap canvas').waitFor();
        await page.waitForTimeout(500);
        await screenshot(page, `recap-${name}`);
        await page.keyboard.press('Escape');
        await nav(page, LABELS[locale].trash).click();
        await page.locator('.lx-trash-note').waitFor();
        await cards(page).first().waitFor();
        await page.waitForTimeout(300);
        await screenshot(page, `trash-${name}`);
        await page.close();
      }
    }
  }
});
