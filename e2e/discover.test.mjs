// The Discover screen against the real back end: the public-domain catalogue and the wiki
// library are loopback fakes answering as those services do, replaying the discovery fixtures.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { browser, command, listBooks, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { shortEpub } from './support/epub.mjs';
import { waitFor } from './support/wait.mjs';

const FIXTURES = new URL('../tests/fixtures/discover/', import.meta.url);
const fixture = (name) => readFileSync(new URL(name, FIXTURES));

// A one-pixel PNG, as the catalogue's cover service would send a picture.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z/C/HgAGgwJ/lK3Q6wAAAABJRU5ErkJggg==', 'base64');

const CATALOGUE_BOOKS = {
  1342: ['Pride and Prejudice', 'Austen, Jane'],
  1400: ['Great Expectations', 'Dickens, Charles'],
  84: ['Frankenstein; Or, The Modern Prometheus', 'Shelley, Mary Wollstonecraft'],
};
const escapeXml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;');

// The catalogue's OPDS search answer: an Atom feed whose entries link to their book pages.
function searchFeed(ids, next) {
  const entries = ids.map((n) => {
    const [title, author] = CATALOGUE_BOOKS[n];
    return `<entry><updated>2026-01-01T00:00:00+00:00</updated><title>${escapeXml(title)}</title>
<content type="text">${escapeXml(author.split(', ').reverse().join(' '))}</content><id>https://www.gutenberg.org/ebooks/${n}.opds</id>
<link type="application/atom+xml;profile=opds-catalog" rel="subsection" href="/ebooks/${n}.opds"/>
<link type="image/jpeg" rel="http://opds-spec.org/image/thumbnail" href="/cache/epub/${n}/pg${n}.cover.small.jpg"/></entry>`;
  }).join('\n');
  return `<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:opds="http://opds-spec.org/2010/catalog">
<id>https://www.gutenberg.org/ebooks/search.opds/</id><title>Project Gutenberg</title><updated>2026-01-01T00:00:00+00:00</updated>
${next ? '<link rel="next" type="application/atom+xml;profile=opds-catalog" href="/ebooks/search.opds/?start_index=26"/>' : ''}
<opds:totalResults>3</opds:totalResults>
${entries}
</feed>`;
}

const fakes = {};
let releaseDownload = () => {};

function listen(handler) {
  return new Promise((resolve) => {
    const srv = createServer(handler);
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}
const origin = (srv) => `http://127.0.0.1:${srv.address().port}`;

// The catalogue site: the OPDS search, covers and the books' EPUB files. An EPUB is sent in two
// halves; the second waits until the test lets it go, so the downloads panel shows it running.
async function startCatalogue() {
  const asked = [];
  const srv = await listen((req, res) => {
    const url = new URL(req.url, 'http://x');
    asked.push(url);
    if (url.pathname === '/ebooks/search.opds/') {
      const q = url.searchParams.get('query');
      res.setHeader('Content-Type', 'application/atom+xml; charset=utf-8');
      res.end(searchFeed(q === '' ? [84, 1342] : q.includes('pride') ? [1342, 1400, 84] : [], q !== ''));
    } else if (/^\/cache\/epub\/1342\//.test(url.pathname)) {
      res.setHeader('Content-Type', 'image/png');
      res.end(PNG);
    } else if (/^\/ebooks\/\d+\.epub3\.images$/.test(url.pathname)) {
      const n = url.pathname.match(/\d+/)[0];
      const bytes = shortEpub(CATALOGUE_BOOKS[n][0], '<p>It is a truth universally acknowledged.</p>'.repeat(200));
      res.writeHead(200, { 'Content-Type': 'application/epub+zip', 'Content-Length': bytes.length });
      const half = Math.floor(bytes.length / 2);
      res.write(bytes.subarray(0, half));
      const held = new Promise((r) => { releaseDownload = r; });
      held.then(() => res.end(bytes.subarray(half)));
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  return { srv, asked };
}

// The wiki library: its MediaWiki API and rendered pages, from the fixtures.
const WIKI_PAGES = {
  '진달래꽃_(시집)': 'work.html',
  '진달래꽃_(시집)/먼_후일': 'part1.html',
  '진달래꽃_(시집)/초혼': 'part2.html',
};
async function startWiki() {
  const searches = [];
  const rendered = [];
  const srv = await listen((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/w/api.php') {
      res.setHeader('Content-Type', 'application/json; charset=utf-8');
      if (url.searchParams.get('list') === 'search') {
        searches.push(url.searchParams.get('srsearch'));
        res.end(fixture('api_search.json'));
      } else res.end(fixture('api_pages.json'));
      return;
    }
    const m = url.pathname.match(/^\/api\/rest_v1\/page\/html\/(.+)$/);
    const file = m && WIKI_PAGES[decodeURIComponent(m[1])];
    if (file) {
      rendered.push(decodeURIComponent(m[1]));
      res.setHeader('Content-Type', 'text/html; charset=utf-8');
      res.end(fixture(file));
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  return { srv, searches, rendered };
}

// The export service is down: it answers every request with a server error.
async function startExport() {
  const asked = [];
  const srv = await listen((req, res) => {
    asked.push(new URL(req.url, 'http://x'));
    res.statusCode = 500;
    res.setHeader('Content-Type', 'text/html');
    res.end('<html><body>Internal error</body></html>');
  });
  return { srv, asked };
}

// The services' addresses are settings of the library database (no screen sets them).
function pointAtFakes(home, origins) {
  const db = join(home, '.local', 'share', 'com.orvel.reader', 'library.db');
  execFileSync('python3', ['-c', `import sqlite3, sys, json
c = sqlite3.connect(sys.argv[1], timeout=10)
c.executemany("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", json.loads(sys.argv[2]).items())
c.commit()`, db, JSON.stringify(origins)]);
}

// The services' requests must reach loopback, not a proxy of the machine's.
useApp({ env: { no_proxy: '*', NO_PROXY: '*' }, setup: setUp });
after(() => {
  releaseDownload();
  for (const f of Object.values(fakes)) f.srv.closeAllConnections?.(), f.srv.close();
});

async function setUp() {
  fakes.catalogue = await startCatalogue();
  fakes.wiki = await startWiki();
  fakes.export = await startExport();
  await setSettings();
  pointAtFakes(server.home, {
    catalogue_site_origin: origin(fakes.catalogue.srv),
    catalogue_api_origin: 'http://127.0.0.1:1',
    wiki_origin: origin(fakes.wiki.srv),
    wiki_export_origin: origin(fakes.export.srv),
  });
}

// The sidebar's entry by its text, in whichever language the interface speaks.
async function openFromSidebar(page, name) {
  await page.goto(server.url);
  await page.locator('nav').getByRole('button', { name, exact: true }).click();
}

test('search the catalogue, get the EPUB, follow it in the downloads panel and open it', async () => {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  await openFromSidebar(page, 'Discover');
  // English opens on the catalogue tab, with the most downloaded works.
  const tab = page.getByRole('tab', { name: 'Free books (Project Gutenberg)' });
  assert.equal(await tab.getAttribute('aria-selected'), 'true');
  await page.getByRole('heading', { name: 'Frankenstein; Or, The Modern Prometheus' }).waitFor();
  await page.getByText('Popular right now · Public domain works').waitFor();
  const popular = fakes.catalogue.asked.find((u) => u.pathname === '/ebooks/search.opds/');
  assert.equal(popular.searchParams.get('sort_order'), 'downloads');

  await page.getByRole('searchbox', { name: 'Search', exact: true }).fill('  pride ');
  await page.getByRole('searchbox', { name: 'Search', exact: true }).press('Enter');
  // The count is a lower bound while the catalogue has more pages.
  await page.getByText('3+ results for “pride”').waitFor();
  const card = page.locator('.dc-card').filter({ has: page.getByRole('heading', { name: 'Pride and Prejudice' }) });
  await card.locator('.dc-card-author', { hasText: 'Jane Austen' }).waitFor();
  await card.getByRole('button', { name: 'Get EPUB' }).click();
  await page.getByText('Download started').waitFor();

  await page.getByRole('button', { name: 'Downloads' }).click();
  const panel = page.getByRole('dialog', { name: 'Downloads' });
  const entry = panel.locator('li', { has: page.locator('[title="Pride and Prejudice - Jane Austen.epub"]') });
  await entry.getByRole('progressbar').waitFor();
  await screenshot(page, 'discover-downloading');
  releaseDownload();
  await entry.getByText('Done · Added to library').waitFor({ timeout: 30000 });
  await page.getByText('Downloaded “Pride and Prejudice” · Added to your library').waitFor();
  const file = join(await command('default_download_dir'), 'Pride and Prejudice - Jane Austen.epub');
  assert.ok(existsSync(file), file);
  await screenshot(page, 'discover-downloaded');
  await entry.getByRole('button', { name: 'Open' }).click();
  await panel.waitFor({ state: 'detached' });
  await page.locator('.ov-text-content .ov-chapter').first().waitFor({ timeout: 30000 });
  const books = await listBooks();
  assert.ok(books.some((b) => b.title === 'Pride and Prejudice'), JSON.stringify(books.map((b) => b.title)));
  await page.context().close();
});

test('the Korean wiki tab: a genre, the export service failing, and the EPUB built here', async () => {
  await setSettings({ locale: 'ko' });
  try {
    await wikiFlow();
  } finally {
    await setSettings();
  }
});

async function wikiFlow() {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  await openFromSidebar(page, '책 찾기');
  // Korean opens on the wiki library, with the featured works.
  const tab = page.getByRole('tab', { name: '한국 문학 (위키문헌)' });
  assert.equal(await tab.getAttribute('aria-selected'), 'true');
  await page.getByText('추천 한국 문학 · 저작권이 만료된 한국 문학', { exact: false }).waitFor();
  await page.getByRole('heading', { name: '진달래꽃' }).waitFor();
  assert.equal(fakes.wiki.searches.length, 0);

  await page.getByRole('radio', { name: '단편소설' }).click();
  await waitFor(() => fakes.wiki.searches.includes('incategory:"단편소설"'), 'the genre search');
  await page.getByText('단편소설 · 저작권이 만료된 한국 문학', { exact: false }).waitFor();
  const card = page.locator('.dc-card').filter({ has: page.getByRole('heading', { name: '진달래꽃' }) });
  await card.locator('.dc-card-author', { hasText: '김소월' }).waitFor();
  await card.getByRole('button', { name: 'EPUB 받기' }).click();

  await page.getByRole('button', { name: '다운로드' }).first().click();
  const panel = page.getByRole('dialog', { name: '다운로드' });
  const entry = panel.locator('li').filter({ hasText: '진달래꽃' });
  await entry.getByText('완료', { exact: false }).waitFor({ timeout: 90000 });
  assert.ok(fakes.export.asked.length >= 1, 'the export service was asked');
  assert.deepEqual([...new Set(fakes.wiki.rendered)].sort(), Object.keys(WIKI_PAGES).sort());
  const books = await listBooks();
  const built = books.find((b) => b.title.includes('진달래꽃'));
  assert.ok(built, JSON.stringify(books.map((b) => b.title)));
  assert.equal(built.author, '김소월');
  await screenshot(page, 'discover-wiki-built');
  await page.context().close();
}

test('the download folder row shows the default folder, and a chosen one until it is reset', async () => {
  const dir = await command('default_download_dir');
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  await openFromSidebar(page, 'Settings');
  const row = page.locator('.dc-folder-row');
  await row.getByText('Download folder').waitFor();
  await row.locator(`[title="${dir}"]`).waitFor();
  assert.equal(await row.getByRole('button', { name: 'Reset to default' }).count(), 0);
  await setSettings({ downloadDir: join(server.home, 'Elsewhere') });
  await openFromSidebar(page, 'Settings');
  await row.getByText('Elsewhere').waitFor();
  await row.scrollIntoViewIfNeeded();
  await screenshot(page, 'settings-download-folder');
  await row.getByRole('button', { name: 'Reset to default' }).click();
  await row.getByRole('button', { name: 'Reset to default' }).waitFor({ state: 'detached' });
  await waitFor(async () => (await command('get_settings')).downloadDir === null, 'the setting reset');
  assert.ok(dir.endsWith('Orvel Books'), dir);
  await page.context().close();
});

test('the palette lists one entry that adds files, and its web-page command opens the link tab', async () => {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  await page.goto(server.url);
  await page.locator('nav').getByRole('button', { name: 'Home', exact: true }).waitFor();
  await page.keyboard.press('Control+K');
  const palette = page.getByRole('dialog', { name: 'Command palette' });
  await palette.waitFor();
  await page.keyboard.type('add files');
  await palette.getByRole('option', { name: 'Add files…' }).first().waitFor();
  assert.equal(await palette.getByRole('option', { name: 'Add files…' }).count(), 1);
  await page.keyboard.press('Control+A');
  await page.keyboard.type('save a web page');
  await palette.getByRole('option', { name: 'Save a web page as a book' }).click();
  const tab = page.getByRole('tab', { name: 'Add from link' });
  await tab.waitFor();
  assert.equal(await tab.getAttribute('aria-selected'), 'true');
  await page.context().close();
});

test('screens: each tab and the downloads panel, light and dark, English and Korean, narrow and wide',
  { skip: !process.env.E2E_SCREENSHOTS }, async () => {
    try {
      for (const locale of ['en', 'ko']) {
        for (const theme of ['light', 'dark']) {
          await setSettings({ locale, theme });
          for (const width of [800, 1440]) {
            const page = await (await browser.newContext({ viewport: { width, height: 900 } })).newPage();
            await openFromSidebar(page, locale === 'ko' ? '책 찾기' : 'Discover');
            const tabs = page.getByRole('tab');
            for (let i = 0; i < 4; i++) {
              await tabs.nth(i).click();
              if (i < 2) await page.locator('.dc-card').first().waitFor();
              await screenshot(page, `discover-${i}-${locale}-${theme}-${width}`);
            }
            await tabs.nth(1).click();
            await page.locator('.dc-card').first().waitFor();
            await page.getByRole('button', { name: locale === 'ko' ? '다운로드' : 'Downloads', exact: true }).click();
            await screenshot(page, `discover-panel-${locale}-${theme}-${width}`);
            await page.context().close();
          }
        }
      }
    } finally {
      await setSettings();
    }
  });
