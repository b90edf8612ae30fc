// Bulk edits in the library against the real back end: three books selected, tagged and rated
// together, marked unread and brought back with Undo; the sidebar's tag menu; the details
// dialog's revert to the file's info.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addFolder, command, listBooks, openPage, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { shortEpub } from './support/epub.mjs';
import { card, cards, goTo, mainNav, showLibrary } from './support/library.mjs';
import { waitFor } from './support/wait.mjs';

const TITLES = ['Moby Dick', 'Emma', 'Dracula', 'Walden'];

useApp({ setup: setUp });

// The file's books and settings.
async function setUp() {
  await setSettings({ libraryView: 'grid' });
  const files = Object.fromEntries(TITLES.map((title) => [`${title}.epub`, shortEpub(title, '<p>Call me reader.</p>')]));
  await addFolder('Books', files, { expect: TITLES.length });
}

const all = () => listBooks({ order: 'asc' });
const byTitle = async () => Object.fromEntries((await all()).map((b) => [b.title, b]));

test('three books tagged and rated together, then marked unread and restored with Undo', async () => {
  const chosen = ['Moby Dick', 'Emma', 'Dracula'];
  const books = await byTitle();
  // Reading state worth restoring: one book half read, one finished.
  await command('save_progress', { id: books['Moby Dick'].id, position: 'c:0:0.5', progress: 0.5 });
  await command('set_finished', { id: books.Emma.id, value: true });
  const before = await byTitle();

  const page = await openPage();
  await showLibrary(page);
  for (const title of chosen) await card(page, title).click({ modifiers: ['Control'] });
  const bar = page.getByRole('toolbar', { name: 'Actions for selected books' });
  await bar.getByText('3 selected').waitFor();
  await bar.getByRole('button', { name: 'Select all (4)' }).waitFor();

  // Tags: a comma and Enter each make a chip; the "#" is dropped.
  await bar.getByRole('button', { name: 'Tags' }).click();
  const tags = page.getByRole('dialog', { name: 'Edit tags' });
  await tags.getByText('3 books').waitFor();
  const field = tags.getByRole('combobox', { name: 'Tags' });
  await field.fill('#classic,');
  await field.pressSequentially('sea');
  await field.press('Enter');
  await tags.locator('.tag-chip', { hasText: '#sea' }).waitFor();
  await tags.getByRole('button', { name: 'Save' }).click();
  await tags.waitFor({ state: 'detached' });
  await waitFor(async () => (await all()).filter((b) => b.tags.join() === 'classic,sea').length === 3,
    'the tags of the three books');
  assert.deepEqual((await byTitle()).Walden.tags, []);

  // Rating: the popover's fourth star rates all three; the cards show it.
  await bar.getByRole('button', { name: 'Rating' }).click();
  await page.getByRole('dialog', { name: 'Rating' }).getByRole('button', { name: '4 stars' }).click();
  await waitFor(async () => (await all()).filter((b) => b.rating === 4).length === 3, 'the ratings');
  await card(page, 'Dracula').locator('.stars').waitFor();
  assert.equal((await byTitle()).Walden.rating, 0);

  // The selection survives the edits. Mark all three finished, then the same button marks
  // them unread, and Undo gives back exactly what they had.
  await bar.getByText('3 selected').waitFor();
  await bar.getByRole('button', { name: 'Mark as finished' }).click();
  await bar.getByRole('button', { name: 'Mark as unread' }).click();
  const snack = page.locator('.snackbar');
  await snack.getByText('Marked 3 books as unread').waitFor();
  await waitFor(async () => (await all()).filter((b) => chosen.includes(b.title)).every((b) => !b.finished && b.progress === 0 && b.position === null),
    'the reset');
  await snack.getByRole('button', { name: 'Undo' }).click();
  await snack.waitFor({ state: 'detached' });
  await waitFor(async () => (await all()).filter((b) => b.finished).length === 3, 'the restore');
  const restored = await byTitle();
  assert.equal(restored['Moby Dick'].progress, 0.5);
  assert.equal(restored['Moby Dick'].position, 'c:0:0.5');
  assert.equal(restored['Moby Dick'].lastOpened, before['Moby Dick'].lastOpened);
  assert.equal(restored.Emma.lastOpened, before.Emma.lastOpened);
  for (const title of chosen) assert.equal(restored[title].rating, 4);

  // The sidebar's tag entry filters the library by a tag.
  await page.keyboard.press('Escape');
  await bar.waitFor({ state: 'detached' });
  await goTo(page, 'Tags');
  await page.getByRole('menuitem', { name: /^#classic\s+·\s+3$/ }).click();
  await page.getByRole('heading', { name: '#classic' }).waitFor();
  await waitFor(async () => (await cards(page).count()) === 3, 'the tag scope');
  await mainNav(page).getByRole('button', { name: '#classic' }).waitFor();
  await page.close();
});

test('the details dialog saves the info and reverts it to what the file says', async () => {
  const page = await openPage();
  await showLibrary(page);
  await card(page, 'Walden').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Edit info…' }).click();
  let dialog = page.getByRole('dialog', { name: 'Edit info' });
  await dialog.getByLabel('Title').fill('Walden; or, Life in the Woods');
  await dialog.getByRole('group', { name: 'Rating' }).getByRole('button', { name: '2 stars' }).click();
  await dialog.getByRole('radio', { name: 'Comics' }).click();
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByText('Saved').first().waitFor();
  await card(page, 'Life in the Woods').waitFor();
  const saved = (await byTitle())['Walden; or, Life in the Woods'];
  assert.equal(saved.rating, 2);
  assert.equal(saved.shelf, 'comic');

  await card(page, 'Life in the Woods').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Edit info…' }).click();
  dialog = page.getByRole('dialog', { name: 'Edit info' });
  await dialog.getByRole('button', { name: 'Revert to file info' }).click();
  await dialog.waitFor({ state: 'detached' });
  await card(page, 'Walden').waitFor();
  const details = await command('lib_book_details', { id: saved.id });
  assert.equal(details.metaLocked, false);
  assert.equal(details.book.title, 'Walden');
  assert.equal(details.book.rating, 2);
  await page.close();
});

const inBar = (page, names) => page.locator(names.map((n) => `.selection-bar button[title="${n}"]`).join(', '));

const SHOTS = [
  ['bar', async () => {}],
  ['more', async (page) => {
    await inBar(page, ['More', '더 보기']).click();
    await page.locator('.context-menu').waitFor();
  }],
  ['rating', async (page) => {
    await inBar(page, ['Rating', '별점']).click();
    await page.locator('.rating-popover').waitFor();
  }],
  ['selection-menu', async (page) => {
    await cards(page).nth(1).click({ button: 'right' });
    await page.locator('.context-menu').waitFor();
  }],
  ['tags', async (page) => {
    await inBar(page, ['Tags', '태그']).click();
    await page.locator('.tags-dialog input').fill('c');
  }],
  ['shelf', async (page) => {
    await cards(page).nth(1).click({ button: 'right' });
    await page.getByRole('menuitem', { name: /Change shelf|서재 분류 바꾸기/ }).click();
    await page.locator('.shelf-dialog').waitFor();
  }],
];

test('screenshots of the selection bar, its menus and dialogs: light and dark, English and Korean, narrow and wide', async (t) => {
  if (!process.env.E2E_SCREENSHOTS) return t.skip('E2E_SCREENSHOTS names no folder');
  const start = async (width) => {
    const page = await openPage({ viewport: { width, height: 900 } });
    await page.locator('.lib-home h1').waitFor();
    await page.locator('.sidebar nav .nav-item').nth(1).click();
    await cards(page).first().waitFor();
    return page;
  };
  for (const theme of ['light', 'dark']) {
    for (const locale of ['en', 'ko']) {
      await setSettings({ theme, locale, libraryView: 'grid' });
      for (const width of [800, 1600]) {
        for (const [name, go] of SHOTS) {
          const page = await start(width);
          for (const i of [0, 1, 2]) await cards(page).nth(i).click({ modifiers: ['Control'] });
          await go(page);
          await page.waitForTimeout(300);
          await screenshot(page, `bulk-${name}-${theme}-${locale}-${width}`);
          await page.close();
        }
        const page = await start(width);
        await page.locator('.tag-entry .nav-item').click();
        await page.locator('.context-menu').waitFor();
        await screenshot(page, `bulk-tagmenu-${theme}-${locale}-${width}`);
        await page.keyboard.press('Escape');
        await cards(page).first().click({ button: 'right' });
        await page.getByRole('menuitem', { name: /Edit info|정보 편집/ }).click();
        await page.locator('.details').waitFor();
        await page.waitForTimeout(300);
        await screenshot(page, `bulk-details-${theme}-${locale}-${width}`);
        await page.close();
      }
    }
  }
});
