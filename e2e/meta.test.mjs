// Book info against the real back end: a title edited in the details dialog survives a
// rescan, and the online search dialog fills in a book from a catalogue on loopback.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { addFolder, browser, command, listBooks, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { shortEpub } from './support/epub.mjs';
import { card, goTo, openLibrary } from './support/library.mjs';

let catalogue;
let catalogueUrl;

// A one-pixel PNG, as the cover service would send a picture.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z/C/HgAGgwJ/lK3Q6wAAAABJRU5ErkJggg==', 'base64');

function startCatalogue() {
  return new Promise((resolve) => {
    const srv = createServer((req, res) => {
      const url = new URL(req.url, 'http://x');
      if (url.pathname === '/search.json') {
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify({ docs: [
          { key: '/works/OL1W', title: 'Walden; or, Life in the Woods', author_name: ['Henry David Thoreau'], first_publish_year: 1854,
            cover_i: 1, subject: ['Nature', 'Solitude', 'Philosophy'] },
          { key: '/works/OL2W', title: 'Walden Two', author_name: ['B. F. Skinner'], first_publish_year: 1948 },
        ] }));
      } else if (url.pathname === '/works/OL1W.json') {
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify({ description: { value: 'Two years by a pond.' } }));
      } else if (url.pathname.startsWith('/covers/')) {
        res.setHeader('Content-Type', 'image/png');
        res.end(PNG);
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

// The catalogue's address is a setting of the library database (no screen sets it).
function pointAtCatalogue(home, origin) {
  const db = join(home, '.local', 'share', 'com.orvel.reader', 'library.db');
  execFileSync('python3', ['-c', `import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
c.executemany("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", [("ol_catalogue_origin", sys.argv[2]), ("ol_cover_origin", sys.argv[2] + "/covers")])
c.commit()`, db, origin]);
}

// The catalogue's requests must reach loopback, not a proxy of the machine's.
useApp({ env: { no_proxy: '*', NO_PROXY: '*' }, setup: setUp });
after(() => catalogue?.close());

// The file's books, settings and catalogue.
async function setUp() {
  catalogue = await startCatalogue();
  catalogueUrl = `http://127.0.0.1:${catalogue.address().port}`;
  await setSettings();
  await addFolder('Books', Object.fromEntries(['Walden', 'Emma'].map((title) => [`${title}.epub`, shortEpub(title, '<p>Text.</p>')])));
  pointAtCatalogue(server.home, catalogueUrl);
}

test('an edited title stays through a rescan', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await openLibrary(page, 'Emma');
  await card(page, 'Emma').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Edit info…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Edit info' });
  await dialog.getByLabel('Title').fill('Emma (my edition)');
  await screenshot(page, 'meta-edit');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  await card(page, 'Emma (my edition)').waitFor();

  await command('rescan');
  await page.reload();
  await goTo(page, 'Library');
  await card(page, 'Emma (my edition)').waitFor();
  const books = await listBooks();
  assert.deepEqual(books.map((b) => b.title).sort(), ['Emma (my edition)', 'Walden']);
  await page.close();
});

test('the online search fills in a book from the catalogue', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await openLibrary(page, 'Emma');
  await card(page, 'Walden').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Find info online…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Find info online' });
  const results = dialog.getByRole('listbox', { name: 'Results' });
  await results.getByRole('option', { name: /Walden Two/ }).waitFor();
  assert.equal(await dialog.getByLabel('Search terms').inputValue(), 'Walden Test Author');
  // The first result is picked; the tags row starts unticked.
  await dialog.getByText('Henry David Thoreau', { exact: true }).waitFor();
  await dialog.getByRole('checkbox', { name: /Tags/ }).check();
  await screenshot(page, 'meta-search');
  await dialog.getByRole('button', { name: 'Apply' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByText('Book info updated').first().waitFor();
  await card(page, 'Life in the Woods').waitFor();
  const books = await listBooks();
  const walden = books.find((b) => b.title.startsWith('Walden'));
  assert.equal(walden.author, 'Henry David Thoreau');
  assert.deepEqual([...walden.tags].sort(), ['Nature', 'Philosophy', 'Solitude']);
  const details = await command('lib_book_details', { id: walden.id });
  assert.equal(details.description, 'Two years by a pond.');
  assert.equal(details.metaLocked, true);

  // A search that finds nothing says so.
  await card(page, 'Life in the Woods').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Find info online…' }).click();
  const again = page.getByRole('dialog', { name: 'Find info online' });
  await catalogueDown();
  await again.getByLabel('Search terms').fill('anything');
  await again.getByRole('button', { name: 'Search' }).click();
  await again.getByText('Search failed. Check your internet connection.').waitFor();
  await page.close();
});

async function catalogueDown() {
  pointAtCatalogue(server.home, 'http://127.0.0.1:1');
}
