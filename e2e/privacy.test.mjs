// The secret library against the real back end: a password set from the book menu, a book
// marked secret, the shelf locked from the sidebar so that the book leaves every list, and
// unlocked again with the password.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { epub } from './epub.mjs';
import { callCommand, launchBrowser, screenshot, startServer } from './helpers.mjs';

const TITLES = ['Emma', 'Dracula', 'Walden'];

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const folder = join(server.home, 'Books');
  mkdirSync(folder, { recursive: true });
  for (const title of TITLES) {
    writeFileSync(join(folder, `${title}.epub`), epub({ title, chapters: [{ title: 'One', body: `<h1>${title}</h1><p>Text.</p>` }] }));
  }
  await callCommand(server, 'set_settings', { value: { theme: 'light', locale: 'en', ui: { onboarded: true } } });
  const added = await callCommand(server, 'add_folder', { path: folder });
  assert.equal(added.added, TITLES.length);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const card = (page, title) => page.locator('.lib-window [data-library-item]', { hasText: title });
const listedTitles = async () =>
  (await callCommand(server, 'lib_list', { q: { query: '', filter: 'all', sort: 'title' } })).map((b) => b.title);

test('a secret book disappears while the shelf is locked and comes back after unlocking', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(server.url);
  await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name: 'Library', exact: true }).click();
  await card(page, 'Dracula').waitFor();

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
  assert.deepEqual(await callCommand(server, 'lib_secret_status'), { hasPassword: true, unlocked: false, secretBooks: 0 });

  // Marked while locked, the book leaves the list at once.
  await card(page, 'Dracula').click({ button: 'right' });
  await page.locator('.context-menu').getByText('Mark as secret', { exact: true }).click();
  await page.getByText('Marked 1 book as secret').waitFor();
  await card(page, 'Dracula').waitFor({ state: 'detached' });
  assert.deepEqual(await listedTitles(), ['Emma', 'Walden']);
  const home = await callCommand(server, 'lib_home', { stalledBefore: 0 });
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
  assert.deepEqual(await callCommand(server, 'lib_secret_status'), { hasPassword: true, unlocked: false, secretBooks: 1 });
  // No desktop sign-in runs here: the unlock dialog offers the password alone.
  assert.deepEqual(await callCommand(server, 'lib_hello_unlock', { message: 'm' }), 'unavailable');
  await page.close();
});
