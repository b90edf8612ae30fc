// The library's smaller screens against the real back end: a PDF that was never opened gets its
// cover drawn from its first page, the book menu reveals the file through the shell, the palette
// opens the collection dialogs, the trash has its own search text and date column, and the
// folder tree names its toggles and its rescan.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addFolder, command, openPage, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { shortEpub } from './support/epub.mjs';
import { card, cards, showLibrary } from './support/library.mjs';
import { makePdf } from './support/pdfgen.mjs';

let books;

useApp({ setup: setUp });

async function setUp() {
  await addFolder('Shelf', {
    'Persuasion.epub': shortEpub('Persuasion', '<p>Anne Elliot.</p>'),
    'Old/Emma.epub': shortEpub('Emma', '<p>Emma Woodhouse.</p>'),
    'Old/Mansfield Park.epub': shortEpub('Mansfield Park', '<p>Fanny Price.</p>'),
    'Harbour Guide.pdf': makePdf({ pages: [{ lines: ['Harbour Guide', 'Tides and lights of the old port.'] }] }),
  }, { expect: 4 });
  books = Object.fromEntries((await command('lib_list', { q: { query: '', filter: 'all', sort: 'title' } })).map((b) => [b.title, b]));
  await setSettings({ libraryView: 'grid' });
}

test('a PDF that was never opened gets its cover from the library', async () => {
  const page = await openPage();
  await showLibrary(page, 'Harbour Guide');
  await page.waitForFunction(async (id) => (await fetch(`/orvel/cover/${id}`, { method: 'HEAD' })).status === 200,
    books['Harbour Guide'].id, { timeout: 20000, polling: 300 });
  // The tile loads the new cover without a reload.
  await card(page, 'Harbour Guide').locator('.book-cover img.ready').waitFor({ timeout: 10000 });
  await page.close();
});

test('the book menu shows the file in its folder through the shell', async () => {
  const page = await openPage();
  await showLibrary(page, 'Persuasion');
  await card(page, 'Persuasion').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Show in folder' }).click();
  // The browser bridge has no file manager: the shell's own refusal shows that the command reached it.
  await page.locator('.toast-error', { hasText: 'plugin:opener|reveal_item_in_dir is not available in the browser' }).waitFor();
  await page.close();
});

test('the palette opens the new-collection dialogs, plain and smart', async () => {
  const page = await openPage();
  await showLibrary(page);
  for (const [command, type] of [['New collection', 'Manual'], ['New smart collection', 'Smart']]) {
    await page.keyboard.press('Control+K');
    const palette = page.getByRole('dialog', { name: 'Command palette' });
    await palette.waitFor();
    await page.keyboard.type(command);
    await palette.getByRole('option', { name: command, exact: true }).waitFor();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'New collection' });
    await dialog.getByRole('radio', { name: type, checked: true }).waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
  }
  await page.close();
});

test('the trash has its own search text and deletion date column; the folder tree names its toggles and rescan', async () => {
  await command('lib_trash', { bookIds: [books.Emma.id] });
  await setSettings({ libraryView: 'list' });
  const page = await openPage();
  await page.locator('.sidebar .nav-item', { hasText: /^Trash$/ }).click();
  await page.getByPlaceholder('Search trash').waitFor();
  await page.locator('.lib-list-head', { hasText: 'Deleted' }).waitFor();
  assert.equal(await page.locator('.lib-list-head', { hasText: 'Last read' }).count(), 0);

  const twisty = page.locator('.folder-tree').getByRole('button', { name: 'Show subfolders' }).first();
  await twisty.click();
  await page.locator('.folder-tree').getByRole('button', { name: 'Hide subfolders' }).first().waitFor();
  await page.locator('.folder-tree .tree-label', { hasText: 'Shelf' }).click({ button: 'right' });
  for (const item of ['Hide subfolders', 'Rescan']) await page.getByRole('menuitem', { name: item, exact: true }).waitFor();
  await page.close();
  await command('lib_restore', { bookIds: [books.Emma.id] });
});

test('screenshots of the book menu, the trash, the folder menu and the palette: light and dark, English and Korean, wide and narrow', async (t) => {
  if (!process.env.E2E_SCREENSHOTS) return t.skip('E2E_SCREENSHOTS names no folder');
  await command('lib_trash', { bookIds: [books['Mansfield Park'].id] });
  const TEXT = {
    en: { trash: 'Trash', library: 'Library', newSmart: 'New smart collection' },
    ko: { trash: '휴지통', library: '서재', newSmart: '새 스마트 모음' },
  };
  for (const theme of ['light', 'dark']) {
    for (const locale of ['en', 'ko']) {
      for (const [width, height] of [[1440, 900], [800, 700]]) {
        const name = `${theme}-${locale}-${width}`;
        const words = TEXT[locale];
        await setSettings({ theme, locale, libraryView: 'grid' });
        const page = await openPage({ viewport: { width, height } });
        await page.locator('.sidebar .nav-item', { hasText: new RegExp(`^${words.library}$`) }).click();
        await cards(page).first().waitFor();
        await cards(page).first().click({ button: 'right' });
        await page.locator('.context-menu').waitFor();
        await screenshot(page, `bookmenu-${name}`);
        await page.keyboard.press('Escape');

        // A narrow window shows the sidebar as a rail of icons, without the folder tree.
        const folder = page.locator('.folder-tree .tree-label').first();
        if (await folder.isVisible()) {
          await folder.click({ button: 'right' });
          await page.locator('.context-menu').waitFor();
          await screenshot(page, `foldermenu-${name}`);
          await page.keyboard.press('Escape');
        }

        await page.keyboard.press('Control+K');
        await page.keyboard.type(words.newSmart);
        await page.waitForTimeout(200);
        await screenshot(page, `palette-${name}`);
        await page.keyboard.press('Escape');

        await setSettings({ theme, locale, libraryView: 'list' });
        await page.reload();
        await page.locator('.sidebar .nav-item', { hasText: new RegExp(`^${words.trash}$`) }).click();
        await page.locator('.lib-list-head').waitFor();
        await page.waitForTimeout(200);
        await screenshot(page, `trash-${name}`);
        await page.close();
      }
    }
  }
});
