// The secret library against the real back end: a password set from the book menu, a book
// marked secret, the shelf locked from the sidebar so that the book leaves every list, and
// unlocked again with the password.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addFolder, command, listBooks, openPage, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { shortEpub } from './support/epub.mjs';
import { card, showLibrary } from './support/library.mjs';

const TITLES = ['Emma', 'Dracula', 'Walden'];

useApp({ setup: setUp });

// The file's books and settings.
async function setUp() {
  await setSettings();
  await addFolder('Books', Object.fromEntries(TITLES.map((title) => [`${title}.epub`, shortEpub(title, '<p>Text.</p>')])),
    { expect: TITLES.length });
}

const listedTitles = async () => (await listBooks()).map((b) => b.title);

test('a secret book disappears while the shelf is locked and comes back after unlocking', async () => {
  const page = await openPage();
  await showLibrary(page, 'Dracula');

  // Marking without a password asks for one first.
  await card(page, 'Dracula').click({ button: 'right' });
  await page.locator('.context-menu').getByText('Mark as secret', { exact: true }).click();
  let dialog = page.getByRole('dialog', { name: 'Set password' });
  await dialog.waitFor();
  const save = dialog.getByRole('button', { name: 'Save' });
  assert.equal(await save.isDisabled(), true);
  await dialog.getByLabel('New password (at least 4 characters)').fill('abc');
  await dialog.getByLabel('Confirm new password').fill('abc');
  await save.click();
  await dialog.getByText('Password must be at least 4 characters').waitFor();
  await dialog.getByLabel('New password (at least 4 characters)').fill('moonlight');
  await dialog.getByLabel('Confirm new password').fill('moonlite');
  await save.click();
  await dialog.getByText('Passwords don’t match').waitFor();
  await dialog.getByLabel('Confirm new password').fill('moonlight');
  await screenshot(page, 'privacy-password-dialog');
  await dialog.getByLabel('Confirm new password').press('Enter');
  await dialog.waitFor({ state: 'detached' });
  await page.getByText('Password set. You can now mark books as secret.').waitFor();
  assert.deepEqual(await command('lib_secret_status'), { hasPassword: true, unlocked: false, secretBooks: 0 });

  // Marked while locked, the book leaves the list at once.
  await card(page, 'Dracula').click({ button: 'right' });
  await page.locator('.context-menu').getByText('Mark as secret', { exact: true }).click();
  await page.getByText('Marked 1 book as secret').waitFor();
  await card(page, 'Dracula').waitFor({ state: 'detached' });
  assert.deepEqual(await listedTitles(), ['Emma', 'Walden']);
  const home = await command('lib_home', { stalledBefore: 0 });
  assert.equal(JSON.stringify(home).includes('Dracula'), false);

  // Unlock from the sidebar: a wrong password first, then the right one.
  const colnav = page.locator('.lx-colnav');
  await colnav.getByRole('button', { name: 'Unlock secret library' }).click();
  dialog = page.getByRole('dialog', { name: 'Unlock secret library' });
  const field = dialog.getByLabel('Password');
  await field.fill('sunlight');
  await field.press('Enter');
  await dialog.getByText('Incorrect password').waitFor();
  assert.equal(await field.inputValue(), '');
  await screenshot(page, 'privacy-unlock-wrong');
  await field.fill('moonlight');
  await dialog.getByRole('button', { name: 'Unlock' }).click();
  await dialog.waitFor({ state: 'detached' });
  await card(page, 'Dracula').waitFor();
  await card(page, 'Dracula').getByTitle('Secret').waitFor();
  assert.deepEqual(await listedTitles(), ['Dracula', 'Emma', 'Walden']);

  // Lock by hand: gone again from the screen and from every list.
  await colnav.getByRole('button', { name: 'Lock now' }).click();
  await card(page, 'Dracula').waitFor({ state: 'detached' });
  await colnav.getByRole('button', { name: 'Unlock secret library' }).waitFor();
  assert.deepEqual(await listedTitles(), ['Emma', 'Walden']);
  assert.deepEqual(await command('lib_secret_status'), { hasPassword: true, unlocked: false, secretBooks: 1 });
  // No desktop sign-in runs here: the unlock dialog offers the password alone.
  assert.deepEqual(await command('lib_hello_unlock', { message: 'm' }), 'unavailable');
  await page.close();
});
