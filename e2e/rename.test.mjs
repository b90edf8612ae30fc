// Batch renaming against the real back end: two books renamed from a pattern with the live
// preview, the files and rows moved, then put back with the notice's Undo.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { addFolder, browser, command, listBooks, openPage, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { shortEpub } from './support/epub.mjs';
import { card, openLibrary } from './support/library.mjs';
import { waitFor } from './support/wait.mjs';

// The fixture books' author is always "Test Author".
const BOOKS = [['moby.epub', 'Moby Dick'], ['emma.epub', 'Emma'], ['walden.epub', 'Walden']];

let folder;

useApp({ setup: setUp });

// The file's books and settings.
async function setUp() {
  await setSettings();
  folder = await addFolder('Books', Object.fromEntries(BOOKS.map(([file, title]) => [file, shortEpub(title, '<p>Text.</p>')])));
}

const paths = async () =>
  Object.fromEntries((await listBooks()).map((b) => [b.title, b.path]));

async function openRenameFor(page, titles) {
  for (const title of titles) await card(page, title).click({ modifiers: ['Control'] });
  await card(page, titles[0]).click({ button: 'right' });
  await page.getByRole('menuitem', { name: /Batch rename files|파일 이름 한꺼번에 바꾸기/ }).click();
  const dialog = page.getByRole('dialog');
  await dialog.locator('.rn-row').first().waitFor();
  return dialog;
}

test('two books renamed from a pattern, then restored with Undo', async () => {
  const before = await paths();
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await openLibrary(page, 'Emma');
  const dialog = await openRenameFor(page, ['Emma', 'Moby Dick']);
  // The first preset is the pattern at first; the books have no series, so both render alike.
  assert.equal(await dialog.getByLabel('Name pattern').inputValue(), '{series} Vol. {volume:02}');
  await dialog.getByText('Duplicate name').waitFor();

  await dialog.getByRole('button', { name: '{author} - {title}' }).click();
  await dialog.getByText('Test Author - Emma.epub').waitFor();
  await dialog.getByText('Test Author - Moby Dick.epub').waitFor();
  await dialog.getByText('2 of 2 can be renamed').waitFor();
  // Typing changes the preview live.
  await dialog.getByLabel('Name pattern').fill('{title} ({author})');
  await dialog.getByText('Emma (Test Author).epub').waitFor();
  await screenshot(page, 'rename-dialog');
  await dialog.getByRole('button', { name: 'Rename 2 files' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByText('Renamed 2 files').waitFor();

  let now = await paths();
  assert.equal(now.Emma, join(folder, 'Emma (Test Author).epub'));
  assert.equal(now['Moby Dick'], join(folder, 'Moby Dick (Test Author).epub'));
  assert.equal(now.Walden, before.Walden);
  assert.equal(existsSync(before.Emma), false);
  assert.equal(await command('lib_rename_can_undo'), true);

  await page.locator('.snackbar').getByRole('button', { name: 'Undo' }).click();
  await page.getByText('Restored the original names of 2 files').waitFor();
  now = await paths();
  assert.deepEqual(now, before);
  assert.equal(existsSync(before.Emma), true);
  assert.equal(await command('lib_rename_can_undo'), false);
  // The pattern used is offered next time.
  await waitFor(async () => (await command('get_settings')).library?.renamePattern === '{title} ({author})',
    'the pattern to be saved');
  await page.close();
});

test('screenshots of the rename, unlock and password dialogs: light and dark, English and Korean, narrow and wide', async (t) => {
  if (!process.env.E2E_SCREENSHOTS) return t.skip('E2E_SCREENSHOTS names no folder');
  for (const theme of ['light', 'dark']) {
    for (const locale of ['en', 'ko']) {
      await setSettings({ theme, locale, library: { renamePattern: '' } });
      for (const width of [800, 1600]) {
        const page = await openPage({ viewport: { width, height: 900 } });
        await page.locator('.sidebar nav .nav-item').nth(1).click();
        await card(page, 'Emma').waitFor();
        await openRenameFor(page, ['Emma', 'Moby Dick', 'Walden']);
        await page.waitForTimeout(400);
        await screenshot(page, `rename-${theme}-${locale}-${width}`);
        await page.keyboard.press('Escape');
        await card(page, 'Walden').click({ button: 'right' });
        await page.getByRole('menuitem', { name: /Mark as secret|비밀 책으로 표시/ }).click();
        await page.locator('.dialog-box').waitFor();
        await page.waitForTimeout(300);
        await screenshot(page, `password-${theme}-${locale}-${width}`);
        await page.close();
      }
    }
  }
});
