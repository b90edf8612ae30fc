// Collections against the real back end: a smart collection made in the dialog with its live
// match count, a manual one, a book dragged from the grid onto it, and the order changed by drag.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addFolder, command, listBooks, openPage, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { shortEpub } from './support/epub.mjs';
import { card, goTo } from './support/library.mjs';

const TITLES = ['Persuasion', 'Middlemarch', 'Ulysses', 'Beloved'];

useApp({ setup: setUp });

// The file's books and settings.
async function setUp() {
  await setSettings();
  await addFolder('Books', Object.fromEntries(TITLES.map((title) => [`${title}.epub`, shortEpub(title, '<p>Text.</p>')])),
    { expect: TITLES.length });
  const books = await listBooks();
  const ids = books.filter((b) => ['Persuasion', 'Middlemarch'].includes(b.title)).map((b) => b.id);
  await command('lib_set_tags', { bookIds: ids, add: ['Classic'], remove: [] });
}

const sidebar = (page) => page.locator('.lx-colnav');
const entry = (page, name) => sidebar(page).locator('.lx-colnav-item', { hasText: name });

async function newCollection(page, menuEntry) {
  await sidebar(page).getByRole('button', { name: 'New collection' }).first().click();
  await page.locator('.context-menu').getByText(menuEntry, { exact: true }).click();
  return page.getByRole('dialog');
}

test('a smart collection counts its matches live; a book dragged onto a manual one joins it', async () => {
  const page = await openPage();
  await sidebar(page).getByRole('button', { name: 'Create your first collection' }).waitFor();

  // Smart: the default rule is "tag is …"; typing a tag counts the two tagged books.
  let dialog = await newCollection(page, 'New smart collection');
  await dialog.getByText('Books that match').waitFor();
  const save = dialog.getByRole('button', { name: 'Save' });
  await dialog.getByPlaceholder('e.g., Summer reading').fill('Classics');
  assert.equal(await save.isDisabled(), true); // no rule with a value yet
  await dialog.getByRole('textbox', { name: 'Value' }).fill('classic');
  await dialog.getByText('2 matches').waitFor();
  await dialog.getByRole('button', { name: 'Add rule' }).click();
  await dialog.getByRole('combobox', { name: 'Field' }).nth(1).selectOption('title');
  await dialog.getByRole('combobox', { name: 'Condition' }).nth(1).selectOption('is');
  await dialog.getByRole('textbox', { name: 'Value' }).nth(1).fill('persuasion');
  await dialog.getByText('1 match', { exact: true }).waitFor();
  await dialog.getByRole('combobox', { name: 'Match' }).selectOption('any');
  await dialog.getByText('2 matches').waitFor();
  await screenshot(page, 'collections-smart-dialog');
  await save.click();
  await dialog.waitFor({ state: 'detached' });
  await entry(page, 'Classics').getByText('2', { exact: true }).waitFor();

  // Manual: empty at first.
  dialog = await newCollection(page, 'New collection');
  await dialog.getByPlaceholder('e.g., Summer reading').fill('  To read  ');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  await entry(page, 'To read').getByText('0', { exact: true }).waitFor();

  // Drag a book from the library grid onto the manual collection.
  await goTo(page, 'Library');
  const ulysses = card(page, 'Ulysses');
  await ulysses.waitFor();
  await ulysses.dragTo(entry(page, 'To read'));
  await page.getByText('Added 1 book to “To read”').waitFor();
  await entry(page, 'To read').getByText('1', { exact: true }).waitFor();
  const list = await command('lib_collections');
  assert.deepEqual(list.map((c) => [c.name, c.count, c.smart?.match ?? null]), [['Classics', 2, 'any'], ['To read', 1, null]]);
  assert.deepEqual(list[0].smart.rules, [
    { field: 'tag', op: 'is', value: 'classic' },
    { field: 'title', op: 'is', value: 'persuasion' },
  ]);

  // Dragging a collection onto another puts it just before that one.
  await entry(page, 'To read').dragTo(entry(page, 'Classics'));
  await page.waitForFunction(() => document.querySelector('.lx-colnav-item')?.textContent?.includes('To read'));
  const reordered = await command('lib_collections');
  assert.deepEqual(reordered.map((c) => [c.name, c.sort]), [['To read', 0], ['Classics', 1]]);

  // Opening the collection scopes the library to it.
  await entry(page, 'To read').click();
  await page.waitForFunction(() => document.querySelectorAll('.lib-window [data-library-item]').length === 1);
  await screenshot(page, 'collections-sidebar');
  await page.close();
});
