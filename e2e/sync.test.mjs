// Folder sync between two programs: each with a home and a computer name of its own, the same
// book file under other paths, one shared sync folder. Changes made by commands on A reach B
// after `sync_now` on A and then on B. And Settings → Sync on A, where a folder that fails
// leaves the working one in place and says why.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, screenshot } from './support/browser.mjs';
import { callCommand, startServer } from './support/server.mjs';
import { shortEpub } from './support/epub.mjs';

let a;
let b;
let folder;
const bytes = shortEpub('Shared Book', '<p>One text on two computers.</p>');

// Adds the one book under a path of this home's own; answers its id.
async function addBook(server, sub) {
  const dir = join(server.home, sub);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'book.epub'), bytes);
  const [added] = await callCommand(server, 'add_paths', { paths: [join(dir, 'book.epub')] });
  return added.id;
}

before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'orvel-e2e-sync-'));
  a = await startServer({ COMPUTERNAME: 'DESK-A' });
  b = await startServer({ COMPUTERNAME: 'LAPTOP-B' });
  for (const server of [a, b]) {
    await callCommand(server, 'set_app_locale', { locale: 'en' });
  }
});

after(async () => {
  await a?.stop();
  await b?.stop();
  rmSync(folder, { recursive: true, force: true });
});

test('reading state and bookmarks made on A reach B', async () => {
  const idA = await addBook(a, 'Books');
  const idB = await addBook(b, 'Elsewhere/Library');
  assert.notEqual(idA, idB);

  await callCommand(a, 'save_progress', { id: idA, position: 'c:0:0.5', progress: 0.5 });
  await callCommand(a, 'add_bookmark', { bookId: idA, position: 'c:0:0.25', label: 'Here' });

  const first = await callCommand(a, 'sync_now', { folder });
  assert.deepEqual(Object.keys(first), ['pushed', 'applied', 'devices', 'at', 'deviceName']);
  assert.equal(first.deviceName, 'DESK-A');
  assert.equal(first.devices, 0);
  assert.equal(first.pushed, 2);

  const second = await callCommand(b, 'sync_now', { folder });
  assert.equal(second.deviceName, 'LAPTOP-B');
  assert.equal(second.devices, 1);
  assert.ok(second.applied > 0);

  const book = await callCommand(b, 'get_book', { id: idB });
  assert.equal(book.position, 'c:0:0.5');
  assert.equal(book.progress, 0.5);
  const marks = await callCommand(b, 'list_bookmarks', { bookId: idB });
  assert.deepEqual(marks.map((m) => [m.position, m.label]), [['c:0:0.25', 'Here']]);
});

test('sync_now refuses a call without a folder and an empty folder text', async () => {
  await assert.rejects(callCommand(a, 'sync_now', {}), /folder.*sync_now|sync_now.*folder/);
  await assert.rejects(callCommand(a, 'sync_now', { folder: '' }), { message: 'Can’t find the sync folder' });
});

async function openSyncSettings(page) {
  await page.locator('.shell').waitFor();
  await page.keyboard.press('Control+Comma');
  await page.locator('.settings-page').waitFor();
  const section = page.locator('#settings-sec-connect-sync');
  await section.locator('.settings-card .field-row').first().waitFor();
  await section.evaluate((el) => el.scrollIntoView({ block: 'start' }));
  return section;
}

test('Settings → Sync keeps the working folder when a new one fails, and says why', { timeout: 120000 }, async () => {
  const working = await callCommand(a, 'sync_now', { folder });
  const notAFolder = join(folder, 'not-a-folder.txt');
  writeFileSync(notAFolder, 'a file, not a folder');
  const browser = await launchBrowser();
  try {
    for (const [theme, locale, width] of [['light', 'en', 1400], ['dark', 'en', 800], ['light', 'ko', 800], ['dark', 'ko', 1400]]) {
      await callCommand(a, 'set_settings', {
        value: { theme, locale, ui: { onboarded: true }, connect: { syncFolder: folder, syncAuto: false, lastSync: working.at } },
      });
      await callCommand(a, 'set_app_locale', { locale });
      const page = await browser.newPage({ viewport: { width, height: 800 } });
      // The native folder picker cannot open in a headless browser; it answers the file.
      await page.route('**/ipc/plugin%3Adialog%7Copen', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(notAFolder) }));
      await page.goto(a.url);
      const section = await openSyncSettings(page);
      await section.locator('.settings-buttons button').last().click();
      const note = section.locator('.connect-sync-refused');
      await note.waitFor();
      assert.equal(await section.locator('.field-hint').first().textContent(), folder);
      if (locale === 'en') {
        assert.equal(await note.textContent(),
          `Couldn’t sync with ${notAFolder} (Can’t find the sync folder), so the sync folder stays as it was.`);
        assert.match(await section.locator('.connect-sync-line').textContent(), /^Last synced /);
      }
      const saved = await callCommand(a, 'get_settings');
      assert.equal(saved.connect.syncFolder, folder);
      await screenshot(page, `sync-folder-refused-${theme}-${locale}-${width}`);
      await page.close();
    }
  } finally {
    await browser.close();
    await callCommand(a, 'set_app_locale', { locale: 'en' });
  }
});
