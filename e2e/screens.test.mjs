// The screens as a new reader finds them with a real library: a series read in volume order,
// the place in the grid kept across views and window sizes, the library's search left in the
// library, the trash's tools when it is empty, and no screen that shows a text's key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { addFolder, command, listBooks, openPage, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { shortEpub, zip } from './support/epub.mjs';
import { card, cards, showLibrary } from './support/library.mjs';
import { waitFor } from './support/wait.mjs';

/** An EPUB 2 of a series volume, as calibre writes the series into the package. */
function volume(title, series, index) {
  return zip([
    ['mimetype', 'application/epub+zip'],
    ['META-INF/container.xml', '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>'],
    ['content.opf', `<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="2.0" unique-identifier="uid"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:opf="http://www.idpf.org/2007/opf"><dc:identifier id="uid">${title}</dc:identifier><dc:title>${title}</dc:title><dc:creator opf:role="aut">Ursula Writer</dc:creator><dc:language>en</dc:language><meta name="calibre:series" content="${series}"/><meta name="calibre:series_index" content="${index}"/></metadata><manifest><item id="t" href="t.xhtml" media-type="application/xhtml+xml"/><item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/></manifest><spine toc="ncx"><itemref idref="t"/></spine></package>`],
    ['toc.ncx', `<?xml version="1.0"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1"><head/><docTitle><text>${title}</text></docTitle><navMap><navPoint id="p"><navLabel><text>${title}</text></navLabel><content src="t.xhtml"/></navPoint></navMap></ncx>`],
    ['t.xhtml', `<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>${title}</title></head><body><p>${title}</p></body></html>`],
  ]);
}

// Titles in the opposite order of their volumes, so that a list by title shows.
const SAGA = [['The Last Shore', 3], ['A Wizard Begins', 1], ['Tombs of the Middle', 2]];
const SHELF = Array.from({ length: 60 }, (_, i) => `Shelf book ${String(i + 1).padStart(2, '0')}`);

const pad = (n) => String(n).padStart(2, '0');
const today = (d = new Date()) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

let rated;
useApp({ setup: setUp });

async function setUp() {
  await setSettings({ libraryView: 'grid', librarySort: 'title', librarySortOrder: 'asc' });
  const files = Object.fromEntries(SHELF.map((t) => [`${t}.epub`, shortEpub(t, '<p>Some text.</p>')]));
  for (const [title, index] of SAGA) files[`saga/${title}.epub`] = volume(title, 'Earthsea', index);
  await addFolder('Library/with a long path/of several folders/Books', files, { expect: SHELF.length + SAGA.length });
  rated = (await listBooks({ query: 'Shelf book 01' }))[0];
  await command('lib_set_rating', { bookIds: [rated.id], rating: 4 });
  // Some reading today, short of the goal, and a few seconds that make no minute.
  await command('lib_log_reading', { bookId: rated.id, day: today(), seconds: 900, pages: 3, progress: 0.2 });
  const other = (await listBooks({ query: 'Shelf book 02' }))[0];
  await command('lib_log_reading', { bookId: other.id, day: today(), seconds: 20, pages: 0, progress: 0 });
}

test('a series opens with its volumes in volume order', async () => {
  const page = await openPage({ viewport: { width: 1440, height: 900 } });
  await page.locator('.sidebar .nav-item[title="Series"]').click();
  await page.getByRole('button', { name: 'Open the Earthsea series' }).click();
  await page.getByRole('heading', { name: 'Earthsea', exact: true }).waitFor();
  await waitFor(async () => (await cards(page).count()) === SAGA.length, 'the three volumes');
  const titles = await cards(page).locator('.lib-card-title').allInnerTexts();
  assert.deepEqual(titles, ['A Wizard Begins', 'Tombs of the Middle', 'The Last Shore']);
  await page.close();
});

test('a rated book keeps its author beside its stars; the list keeps ratings out of the progress column', async () => {
  const page = await openPage({ viewport: { width: 1440, height: 900 } });
  await showLibrary(page, 'Shelf book 01');
  const one = card(page, 'Shelf book 01');
  assert.match(await one.locator('.lib-card-sub').innerText(), /Test Author/);
  assert.equal(await one.locator('.lib-card-sub .stars').getAttribute('aria-label'), '4 stars');
  await page.getByRole('button', { name: 'List', exact: true }).click();
  const row = page.locator('.lib-row', { hasText: 'Shelf book 01' });
  await row.waitFor();
  assert.equal(await row.locator('.lib-col-progress').innerText(), 'Unread');
  assert.equal(await row.locator('.lib-row-sub .stars').count(), 1);
  await page.getByRole('button', { name: 'Grid', exact: true }).click();
  await page.close();
});

/** The titles of the books drawn within `band` pixels of the top of the library's scroller. */
const nearTop = (page, band) => page.evaluate((band) => {
  const scroller = document.querySelector('.lib-scroller');
  const top = scroller.getBoundingClientRect().top;
  return [...scroller.querySelectorAll('[data-library-item]')]
    .filter((el) => el.getBoundingClientRect().bottom > top + 1 && el.getBoundingClientRect().top < top + band)
    .map((el) => el.getAttribute('aria-label'));
}, band);

test('switching between grid and list, or resizing the window, keeps the book at the top in view', async () => {
  const page = await openPage({ viewport: { width: 1440, height: 900 } });
  await showLibrary(page, 'Shelf book 01');
  // Far down the grid: the books of the rows at the top, deep in the list.
  await page.locator('.lib-scroller').evaluate((el) => { el.scrollTop = 1800; });
  await page.waitForTimeout(150);
  const gridTop = await nearTop(page, 300);
  assert.ok(gridTop.every((t) => SHELF.indexOf(t) > 20), gridTop.join());
  await page.getByRole('button', { name: 'List', exact: true }).click();
  await page.locator('.lib-row').first().waitFor();
  let listTop;
  await waitFor(async () => {
    [listTop] = await nearTop(page, 30);
    return gridTop.includes(listTop);
  }, `one of ${gridTop.join(', ')} at the top of the list`);
  const near = (what) => waitFor(async () => (await nearTop(page, 300)).includes(listTop), `${listTop} ${what}`);
  await page.getByRole('button', { name: 'Grid', exact: true }).click();
  await page.locator('.lib-card').first().waitFor();
  await near('at the top of the grid again');
  // A narrower window has fewer columns; the book stays at the top.
  await page.setViewportSize({ width: 900, height: 700 });
  await near('at the top of the narrow grid');
  await page.close();
});

test('the library search stays in the library; the trash has nothing to empty', async () => {
  const page = await openPage({ viewport: { width: 1440, height: 900 } });
  await page.locator('.shell').waitFor();
  const search = page.locator('[data-titlebar-search]');
  await search.fill('shelf book 0');
  await page.getByRole('heading', { name: 'Library', exact: true }).waitFor();
  await waitFor(async () => (await cards(page).count()) === 9, 'nine matches');
  await page.locator('.sidebar .nav-item[title="Trash"]').click();
  await page.getByText('Trash is empty').waitFor();
  assert.equal(await search.inputValue(), '');
  assert.equal(await page.locator('[data-library-search]').inputValue(), '');
  assert.equal(await page.getByRole('button', { name: 'Empty trash' }).isDisabled(), true);
  await search.fill('shelf');
  await page.getByRole('heading', { name: 'Library', exact: true }).waitFor();
  await page.locator('.sidebar .nav-item[title="Settings"]').click();
  await page.locator('.settings-page').waitFor();
  assert.equal(await search.inputValue(), '');
  await page.close();
});

test('the statistics name no book read for less than a minute', async () => {
  const page = await openPage({ viewport: { width: 1440, height: 900 } });
  await page.locator('.sidebar .nav-item[title="Reading stats"]').click();
  const books = page.locator('.lx-card', { has: page.getByRole('heading', { name: 'Most-read books' }) });
  await books.locator('.lx-topitem').first().waitFor();
  assert.deepEqual(await books.locator('.lx-topname').allInnerTexts(), ['Shelf book 01']);
  await page.close();
});

/** Every text key of the interface's catalogues, and the first parts they start with. */
function catalogueKeys() {
  const root = join(import.meta.dirname, '../ui/src');
  const keys = new Set();
  for (const area of readdirSync(root)) {
    let file;
    try {
      file = readFileSync(join(root, area, 'locales/en.json'), 'utf8');
    } catch {
      continue;
    }
    for (const key of Object.keys(JSON.parse(file))) keys.add(key.replace(/_(zero|one|two|few|many|other)$/, ''));
  }
  return keys;
}
const PREFIXES = new Set([...catalogueKeys()].map((k) => k.split('.')[0]));

/** The `word.word` runs of a page's text and labels whose first word starts a text key. */
const rawKeys = (page) => page.evaluate((prefixes) => {
  const texts = [document.body.innerText];
  for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]')) {
    for (const a of ['title', 'aria-label', 'placeholder']) if (el.getAttribute(a)) texts.push(el.getAttribute(a));
  }
  const found = new Set();
  for (const text of texts) {
    for (const m of text.matchAll(/(?<![\w./-])[a-z][a-zA-Z0-9]*(?:\.[a-zA-Z0-9_]+)+(?![\w/-])/g)) {
      if (prefixes.includes(m[0].split('.')[0])) found.add(m[0]);
    }
  }
  return [...found];
}, [...PREFIXES]);

test('no screen shows a text key instead of its text, in English or Korean', async () => {
  assert.ok(PREFIXES.has('lib') && PREFIXES.has('settings'));
  for (const locale of ['en', 'ko']) {
    await setSettings({ locale, libraryView: 'grid' });
    const page = await openPage({ viewport: { width: 1440, height: 900 } });
    await page.locator('.lib-home h1').waitFor();
    // A book opened and closed again leaves its tab, and the title bar its count.
    await page.goto(`${page.url().split('#')[0]}#read/${rated.id}`);
    await page.locator('.ov-text-content .ov-chapter').first().waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.tabs-btn').waitFor();
    assert.match(await page.locator('.tabs-btn').innerText(), locale === 'en' ? /^Open books: 1$/ : /^열린 책: 1$/);
    const seen = {};
    const entries = await page.locator('.sidebar nav .nav-item').count();
    for (let i = 0; i < entries; i++) {
      const entry = page.locator('.sidebar nav .nav-item').nth(i);
      const name = await entry.getAttribute('title');
      if ((await entry.getAttribute('aria-haspopup')) !== null) continue;
      await entry.click();
      await page.waitForTimeout(400);
      seen[name] = await rawKeys(page);
    }
    // The scopes of the library: a series, a folder.
    await page.locator('.folder-tree .tree-label').first().click();
    await page.waitForTimeout(300);
    seen.folder = await rawKeys(page);
    for (const [name, keys] of Object.entries(seen)) assert.deepEqual(keys, [], `${locale} ${name}`);
    assert.ok(Object.keys(seen).length >= 10, `${Object.keys(seen).length} screens`);
    await page.close();
  }
  await setSettings({ libraryView: 'grid' });
});

const SCREENS = [
  ['home', async () => {}],
  ['library', async (page) => {
    await nav(page, 'library');
    await cards(page).first().waitFor();
  }],
  ['library-list', async (page) => {
    await nav(page, 'library');
    await page.locator('.lib-view button').nth(1).click();
    await page.locator('.lib-row').first().waitFor();
  }],
  ['folder', async (page) => {
    await openSidebar(page);
    await page.locator('.folder-tree .tree-label').first().click();
    await cards(page).first().waitFor();
  }],
  ['sidebar-open', async (page) => openSidebar(page)],
  ['series', async (page) => {
    await nav(page, 'series');
    await page.locator('.series-cover').first().click();
    await cards(page).first().waitFor();
  }],
  ['trash', async (page) => {
    await nav(page, 'trash');
    await page.locator('.lib-empty').waitFor();
  }],
  ['stats', async (page) => {
    await nav(page, 'stats');
    await page.locator('.lx-chart').waitFor();
  }],
  ['settings', async (page) => {
    await nav(page, 'settings');
    await page.locator('.settings-page').waitFor();
    await page.locator('.settings-scroll').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await page.waitForTimeout(300);
  }],
];
const NAV = { library: 'nav.library', series: 'lib.nav.series', trash: 'lib.nav.trash', stats: 'lib.nav.stats', settings: 'nav.settings' };
const TITLES = {
  en: { 'nav.library': 'Library', 'lib.nav.series': 'Series', 'lib.nav.trash': 'Trash', 'lib.nav.stats': 'Reading stats', 'nav.settings': 'Settings' },
  ko: { 'nav.library': '서재', 'lib.nav.series': '시리즈', 'lib.nav.trash': '휴지통', 'lib.nav.stats': '독서 통계', 'nav.settings': '설정' },
};
let locale = 'en';
async function openSidebar(page) {
  if (await page.locator('.sidebar-toggle').isVisible()) await page.locator('.sidebar-toggle').click();
}
async function nav(page, which) {
  await openSidebar(page);
  await page.locator(`.sidebar .nav-item[title="${TITLES[locale][NAV[which]]}"]`).click();
}

test('screenshots of the screens: light and dark, English and Korean, wide and narrow', async (t) => {
  if (!process.env.E2E_SCREENSHOTS) return t.skip('E2E_SCREENSHOTS names no folder');
  for (const theme of ['light', 'dark']) {
    for (locale of ['en', 'ko']) {
      await setSettings({ theme, locale, libraryView: 'grid', library: { dailyGoalMinutes: 30 } });
      for (const [width, height] of [[1440, 900], [800, 700]]) {
        for (const [name, go] of SCREENS) {
          const page = await openPage({ viewport: { width, height } });
          await page.locator('.lib-home h1').waitFor();
          await go(page);
          await page.waitForTimeout(300);
          await screenshot(page, `screens-${name}-${theme}-${locale}-${width}`);
          await page.close();
        }
      }
    }
  }
  locale = 'en';
});
