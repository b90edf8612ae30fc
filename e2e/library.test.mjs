// The library screens against the real back end: a folder of EPUBs made here, scanned, then
// shown on the home page, the library grid and list, the series page and the folder tree.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addFolder, command, listBooks, openPage, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { drawPage } from './support/comicgen.mjs';
import { zip } from './support/epub.mjs';
import { cards, goTo, showLibrary } from './support/library.mjs';

/** An EPUB 3 the way common producers write it: container, OPF with metadata, nav, one chapter. */
function epub({ title, author, cover, series, index }) {
  const manifestCover = cover ? '<item id="cover" href="cover.png" media-type="image/png" properties="cover-image"/>' : '';
  const entries = [
    ['mimetype', 'application/epub+zip'],
    ['META-INF/container.xml', '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>'],
    ['OEBPS/content.opf', `<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/">
    <dc:identifier id="uid">urn:uuid:${title.replace(/\W/g, '')}</dc:identifier>
    <dc:title>${title}</dc:title><dc:creator>${author}</dc:creator><dc:language>en</dc:language>
    <meta property="dcterms:modified">2024-01-01T00:00:00Z</meta>${series ? `
    <meta name="calibre:series" content="${series}"/><meta name="calibre:series_index" content="${index}"/>` : ''}
  </metadata>
  <manifest>
    <item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>
    <item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>${manifestCover}
  </manifest>
  <spine><itemref idref="c1"/></spine>
</package>`],
    ['OEBPS/nav.xhtml', '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>Nav</title></head><body><nav epub:type="toc"><ol><li><a href="c1.xhtml">One</a></li></ol></nav></body></html>'],
    ['OEBPS/c1.xhtml', `<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>One</title></head><body><h1>${title}</h1><p>Call me reader.</p></body></html>`],
  ];
  if (cover) entries.push(['OEBPS/cover.png', drawPage(120, 180, { paper: cover })]);
  return zip(entries);
}

const BOOKS = [
  { file: 'moby-dick.epub', title: 'Moby Dick', author: 'Herman Melville', cover: [40, 90, 160] },
  { file: 'emma.epub', title: 'Emma', author: 'Jane Austen', cover: [170, 60, 60] },
  { file: 'dracula.epub', title: 'Dracula', author: 'Bram Stoker' },
  { file: 'Saga 01.epub', title: 'Saga 01', author: 'A. Writer', series: 'Saga', index: 1 },
  { file: 'Saga 02.epub', title: 'Saga 02', author: 'A. Writer', series: 'Saga', index: 2 },
];

let folder;

useApp({ setup: setUp });

// The file's books and settings.
async function setUp() {
  await setSettings();
  folder = await addFolder('Books', Object.fromEntries(BOOKS.map((b) => [b.file, epub(b)])), { expect: BOOKS.length });
}

test('home, library, search, book actions, series and folders', async () => {
  const page = await openPage();

  // Home: the greeting counts the books and the recently added shelf lists them.
  await page.getByText('You have 5 books in your library').waitFor();
  const added = page.locator('.shelf', { has: page.getByRole('heading', { name: 'Recently added' }) });
  assert.equal(await added.locator('.shelf-book').count(), BOOKS.length);
  // The suggestion is one of the unfinished books; another one can be drawn.
  await page.getByRole('heading', { name: 'What to read today?' }).waitFor();
  await page.getByRole('button', { name: 'Another book' }).click();
  await page.waitForFunction(() => !document.querySelector('.pick-actions button:disabled'));

  // Library: every book is a card, and the EPUB covers come through the cover route.
  await showLibrary(page);
  assert.equal(await cards(page).count(), BOOKS.length);
  await page.getByText('5 books', { exact: true }).waitFor();
  const moby = cards(page).filter({ hasText: 'Moby Dick' });
  await page.waitForFunction(() => [...document.querySelectorAll('.lib-card img.ready')].some((i) => i.naturalWidth > 0));
  assert.match(await moby.locator('img').getAttribute('src'), /\/orvel\/cover\//);

  // Search narrows the grid; clearing it brings every book back.
  const search = page.locator('[data-library-search]');
  await search.fill('moby');
  await page.waitForFunction(() => document.querySelectorAll('.lib-window [data-library-item]').length === 1);
  await search.fill('zzzz');
  await page.getByText('No books match “zzzz”').waitFor();
  await page.getByRole('button', { name: 'Clear search' }).click();
  await page.waitForFunction((n) => document.querySelectorAll('.lib-window [data-library-item]').length === n, BOOKS.length);

  // A book action from the menu: mark finished, which the back end stores and the card shows.
  await moby.click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Mark as finished' }).click();
  await moby.locator('.lib-badge.done').waitFor();
  const listed = await listBooks({ query: 'moby', filter: 'finished', order: 'asc' });
  assert.equal(listed.length, 1);

  // The favourite star on the card toggles without opening the book.
  await moby.hover();
  await moby.getByRole('button', { name: 'Add to favorites' }).click();
  await moby.getByRole('button', { name: 'Remove from favorites' }).waitFor();

  // Selection: Ctrl+click and Ctrl+A drive the selection bar; Escape clears it.
  await cards(page).filter({ hasText: 'Emma' }).click({ modifiers: ['Control'] });
  const bar = page.getByRole('toolbar', { name: 'Selected books' });
  await bar.getByText('1 selected').waitFor();
  await page.keyboard.press('Control+a');
  await bar.getByText('5 selected').waitFor();
  await page.keyboard.press('Escape');
  await bar.waitFor({ state: 'detached' });

  // The details dialog: it saves a change when the back end has the details commands, and
  // otherwise reports their failure and closes.
  await cards(page).filter({ hasText: 'Dracula' }).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Edit info…' }).click();
  const hasDetails = await command('lib_book_details', { id: 'x' }).then(() => true, (e) => !/Command lib_book_details not found/.test(e.message));
  if (hasDetails) {
    const dialog = page.getByRole('dialog', { name: 'Edit info' });
    await dialog.getByLabel('Author').fill('Abraham Stoker');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    await cards(page).filter({ hasText: 'Abraham Stoker' }).waitFor();
  } else {
    await page.locator('.toast-error').waitFor();
    assert.equal(await page.getByRole('dialog', { name: 'Edit info' }).count(), 0);
  }

  // List view shows the same books as rows.
  await page.getByRole('button', { name: 'List' }).click();
  await page.locator('.lib-row').first().waitFor();
  assert.equal(await page.locator('.lib-row').count(), BOOKS.length);
  await page.getByRole('button', { name: 'Grid' }).click();

  // Series page: the two volumes form one series; its card opens the library in that scope.
  await goTo(page, 'Series');
  await page.getByText('1 series').waitFor();
  await page.getByRole('button', { name: 'Open the Saga series' }).click();
  await page.getByRole('heading', { name: 'Saga', exact: true }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.lib-window [data-library-item]').length === 2);
  await page.getByRole('button', { name: 'Show all' }).click();
  await page.waitForFunction((n) => document.querySelectorAll('.lib-window [data-library-item]').length === n, BOOKS.length);

  // Folder tree: the scanned folder with its count opens its scope.
  const node = page.locator('.folder-tree .tree-label', { hasText: 'Books' });
  await node.getByText('5').waitFor();
  await node.click();
  await page.locator('.lib-scope-path', { hasText: folder }).waitFor();

  // Opening a book from its card leaves the library for the reader.
  await cards(page).filter({ hasText: 'Emma' }).click();
  await page.locator('.lib-page').waitFor({ state: 'detached' });
  await page.close();
});

const NAV = { en: { library: 'Library', series: 'Series' }, ko: { library: '서재', series: '시리즈' } };
const navTo = async (page, name) =>
  page.locator('.sidebar .nav-item', { hasText: new RegExp(`^${name}$`) }).click();

const SCREENS = [
  ['home', async () => {}],
  ['library', async (page, l) => {
    await navTo(page, NAV[l].library);
    await cards(page).first().waitFor();
  }],
  ['library-list', async (page, l) => {
    await navTo(page, NAV[l].library);
    await page.locator('.lib-view button').nth(1).click();
    await page.locator('.lib-row').first().waitFor();
  }],
  ['library-menu', async (page, l) => {
    await navTo(page, NAV[l].library);
    await page.locator('.lib-view button').nth(0).click();
    await cards(page).first().waitFor();
    await cards(page).nth(1).click({ modifiers: ['Control'] });
    await cards(page).first().click({ button: 'right' });
    await page.locator('.context-menu').waitFor();
  }],
  ['series', async (page, l) => {
    await navTo(page, NAV[l].series);
    await page.locator('.series-card').first().waitFor();
  }],
];

test('screenshots of every screen: light and dark, English and Korean, narrow and wide', async (t) => {
  if (!process.env.E2E_SCREENSHOTS) return t.skip('E2E_SCREENSHOTS names no folder');
  for (const theme of ['light', 'dark']) {
    for (const locale of ['en', 'ko']) {
      await setSettings({ theme, locale, libraryView: 'grid' });
      for (const width of [800, 1600]) {
        for (const [name, go] of SCREENS) {
          const page = await openPage({ viewport: { width, height: 900 } });
          await page.locator('.lib-home h1').waitFor();
          await go(page, locale);
          await page.waitForTimeout(300);
          await screenshot(page, `library-${name}-${theme}-${locale}-${width}`);
          await page.close();
        }
      }
    }
  }
});
