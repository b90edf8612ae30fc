// The Discover screen's own sources against the real back end: a web article saved from the link
// tab as a numbered series, an OPDS catalogue browsed, paged, searched and downloaded from, and a
// blog's feed subscribed to, saved in bulk and checked for new posts. A site and a catalogue
// server on loopback stand in for the web.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { browser, command, listBooks, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { shortEpub } from './support/epub.mjs';
import { goTo } from './support/library.mjs';
import { waitFor } from './support/wait.mjs';

// A one-pixel PNG, as a site or a catalogue would send a picture.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z/C/HgAGgwJ/lK3Q6wAAAABJRU5ErkJggg==', 'base64');

const para = (n) => `<p>${'Paragraph ' + n + ' of a field note about birds along the river, written for the test site. '.repeat(4)}</p>`;
const articleHtml = (title, { pictures = true } = {}) => `<!doctype html><html lang="en"><head><meta charset="utf-8">
<title>${title} | Field Notes</title>
<meta property="og:site_name" content="Field Notes"><meta name="author" content="Ada Birdwatcher">
<meta property="og:title" content="${title}"><meta property="article:published_time" content="2026-03-04T10:00:00Z">
<meta name="description" content="A walk along the river with a notebook, and what it showed of the birds there.">
</head><body><header><nav><a href="/">Home</a> <a href="/blog/">Blog</a></nav></header>
<main><article><h1>${title}</h1>${para(1)}${pictures ? '<figure><img src="/img/heron.png" alt="Heron"></figure>' : ''}${para(2)}
${pictures ? '<p><img src="/img/kingfisher.png" alt="Kingfisher"></p>' : ''}${para(3)}${para(4)}</article></main>
<footer>© Field Notes</footer></body></html>`;

// --- the site: an article, a book file, a blog linking two feeds, and its posts ---------------

let site;
let siteUrl;
const posts = [1, 2, 3, 4].map((n) => ({ n, title: `River walk ${n}` }));
let heldPost = null;
let releaseHeld = () => {};

function rss() {
  const items = posts.map((p) => `<item><title>${p.title}</title><link>${siteUrl}/blog/post-${p.n}.html</link>
    <guid>${siteUrl}/blog/post-${p.n}.html</guid><pubDate>Wed, 0${Math.min(p.n, 9)} Apr 2026 08:00:00 GMT</pubDate>
    <description>&lt;p&gt;Notes from walk ${p.n}.&lt;/p&gt;</description><author>ada@field.example (Ada Birdwatcher)</author></item>`).join('');
  const book = `<item><title>The River Guide</title><guid>guide-1</guid>
    <description>The whole guide as a book.</description>
    <enclosure url="${siteUrl}/files/river-guide.epub" type="application/epub+zip" length="1000"/></item>`;
  return `<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Field Notes</title>
    <link>${siteUrl}/blog/</link><description>Walks along the river, with notes on the birds seen.</description>${items}${book}</channel></rss>`;
}

const commentsAtom = () => `<?xml version="1.0" encoding="utf-8"?><feed xmlns="http://www.w3.org/2005/Atom">
  <title>Field Notes comments</title><id>urn:comments</id><updated>2026-04-01T00:00:00Z</updated>
  <entry><title>Nice heron</title><id>urn:c1</id><updated>2026-04-01T00:00:00Z</updated><content>Great picture.</content></entry></feed>`;

const blogHtml = () => `<!doctype html><html><head><meta charset="utf-8"><title>Field Notes</title>
<link rel="alternate" type="application/rss+xml" title="Field Notes posts" href="/blog/rss.xml">
<link rel="alternate" type="application/atom+xml" title="Field Notes comments" href="/blog/comments.atom">
</head><body><h1>Field Notes</h1><ul>${posts.map((p) => `<li><a href="/blog/post-${p.n}.html">${p.title}</a></li>`).join('')}</ul></body></html>`;

function startSite() {
  return new Promise((resolve) => {
    const srv = createServer(async (req, res) => {
      const path = new URL(req.url, 'http://x').pathname;
      const send = (type, body) => {
        res.setHeader('Content-Type', type);
        res.end(body);
      };
      const post = /^\/blog\/post-(\d+)\.html$/.exec(path);
      if (path === '/article.html') send('text/html; charset=utf-8', articleHtml('Herons of the lower river'));
      else if (path.startsWith('/img/')) send('image/png', PNG);
      else if (path === '/files/river-guide.epub') send('application/epub+zip', shortEpub('The River Guide', '<p>All the walks.</p>'));
      else if (path === '/blog/') send('text/html; charset=utf-8', blogHtml());
      else if (path === '/blog/rss.xml') send('application/rss+xml', rss());
      else if (path === '/blog/comments.atom') send('application/atom+xml', commentsAtom());
      else if (post) {
        const n = Number(post[1]);
        // A held post answers only once the test lets it go (a save in flight while "Stop" is pressed).
        if (n === heldPost) await new Promise((r) => { releaseHeld = r; });
        send('text/html; charset=utf-8', articleHtml(posts.find((p) => p.n === n)?.title ?? `Post ${n}`));
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

// --- the catalogue: an OPDS server like a desktop library's content server --------------------

let opds;
let opdsUrl;
const NAV = 'application/atom+xml;profile=opds-catalog;kind=navigation';
const ACQ = 'application/atom+xml;profile=opds-catalog;kind=acquisition';
const BOOKS = [
  ['Moby-Dick', 'Herman Melville'], ['Walden', 'Henry David Thoreau'], ['Emma', 'Jane Austen'],
  ['The Whale Road', 'Anna Sailor'], ['Persuasion', 'Jane Austen'],
].map(([title, author], i) => ({ id: i + 1, title, author }));

const opdsEntry = (b) => `<entry>
  <title>${b.title}</title><id>urn:calibre:${b.id}</id><updated>2026-01-0${b.id}T00:00:00Z</updated>
  <author><name>${b.author}</name></author><dc:language>en</dc:language>
  <content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><p>A classic, number ${b.id} &amp; counting.</p></div></content>
  <link rel="http://opds-spec.org/cover" type="image/png" href="/get/cover/${b.id}.png"/>
  <link rel="http://opds-spec.org/thumbnail" type="image/png" href="/get/thumb/${b.id}.png"/>
  <link rel="http://opds-spec.org/image" type="image/png" href="/get/cover/${b.id}.png"/>
  <link rel="http://opds-spec.org/image/thumbnail" type="image/png" href="/get/thumb/${b.id}.png"/>
  <link rel="http://opds-spec.org/acquisition" type="application/epub+zip" href="/get/epub/${b.id}/book.epub" title="EPUB"/>
  <link rel="http://opds-spec.org/acquisition" type="application/x-mobipocket-ebook" href="/get/mobi/${b.id}/book.mobi" title="MOBI"/>
  <link rel="http://opds-spec.org/acquisition" type="application/pdf" href="/get/pdf/${b.id}/book.pdf" title="PDF"/>
</entry>`;

const opdsFeed = ({ id, title, self, next, entries, type = ACQ }) => `<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:dc="http://purl.org/dc/terms/" xmlns:opds="http://opds-spec.org/2010/catalog"
      xmlns:opensearch="http://a9.com/-/spec/opensearch/1.1/">
  <id>${id}</id><title>${title}</title><updated>2026-01-10T10:00:00Z</updated>
  <author><name>calibre</name></author>
  <link rel="self" href="${self}" type="${type}"/>
  <link rel="start" href="/opds" type="${NAV}"/>
  <link rel="search" href="/opds/search.xml" type="application/opensearchdescription+xml" title="Search"/>
  ${next ? `<link rel="next" href="${next}" type="${type}"/>` : ''}
  ${entries}
</feed>`;

const opdsRoot = () => opdsFeed({ id: 'urn:root', title: 'Home Library', self: '/opds', type: NAV, entries: `
  <entry><title>Newest</title><id>urn:new</id><updated>2026-01-10T10:00:00Z</updated>
    <link rel="http://opds-spec.org/sort/new" href="/opds/new" type="${ACQ}"/>
    <content type="text">The books added last.</content></entry>
  <entry><title>By author</title><id>urn:authors</id><updated>2026-01-10T10:00:00Z</updated>
    <link rel="subsection" href="/opds/authors" type="${NAV}"/>
    <content type="text">Books sorted by their authors.</content></entry>` });

const OPENSEARCH = `<?xml version="1.0" encoding="UTF-8"?>
<OpenSearchDescription xmlns="http://a9.com/-/spec/opensearch/1.1/">
  <ShortName>Home Library</ShortName><Description>Search the library</Description>
  <Url type="text/html" template="/browse/search?q={searchTerms}"/>
  <Url type="application/atom+xml" template="/opds/search/{searchTerms}?offset={startIndex?}"/>
</OpenSearchDescription>`;

function startOpds() {
  return new Promise((resolve) => {
    const srv = createServer((req, res) => {
      const url = new URL(req.url, 'http://x');
      const path = url.pathname;
      const send = (type, body) => {
        res.setHeader('Content-Type', type);
        res.end(body);
      };
      const atom = (body) => send('application/atom+xml; charset=utf-8', body);
      const file = /^\/get\/(epub|mobi|pdf)\/(\d+)\//.exec(path);
      if (path === '/opds') atom(opdsRoot());
      else if (path === '/opds/new') {
        const pageNo = Number(url.searchParams.get('page') ?? '1');
        const slice = pageNo === 1 ? BOOKS.slice(0, 3) : BOOKS.slice(3);
        atom(opdsFeed({ id: 'urn:new', title: 'Newest', self: `/opds/new?page=${pageNo}`,
          next: pageNo === 1 ? '/opds/new?page=2' : null, entries: slice.map(opdsEntry).join('') }));
      } else if (path === '/opds/search.xml') send('application/opensearchdescription+xml', OPENSEARCH);
      else if (path.startsWith('/opds/search/')) {
        const terms = decodeURIComponent(path.slice('/opds/search/'.length)).toLowerCase();
        const hits = BOOKS.filter((b) => `${b.title} ${b.author}`.toLowerCase().includes(terms));
        atom(opdsFeed({ id: 'urn:search', title: `Search: ${terms}`, self: path, entries: hits.map(opdsEntry).join('') }));
      } else if (path.startsWith('/get/cover/') || path.startsWith('/get/thumb/')) send('image/png', PNG);
      else if (file && file[1] === 'epub') {
        const book = BOOKS.find((b) => b.id === Number(file[2]));
        send('application/epub+zip', shortEpub(book.title, `<p>${book.title} by ${book.author}.</p>`));
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

// Requests of the program must reach loopback, not a proxy of the machine's.
useApp({ env: { no_proxy: '*', NO_PROXY: '*' }, setup: setUp });
after(() => {
  releaseHeld();
  site?.close();
  opds?.close();
});

let downloads;
async function setUp() {
  site = await startSite();
  siteUrl = `http://127.0.0.1:${site.address().port}`;
  opds = await startOpds();
  opdsUrl = `http://127.0.0.1:${opds.address().port}`;
  downloads = join(server.home, 'Downloads');
  mkdirSync(downloads, { recursive: true });
  await setSettings({ downloadDir: downloads });
}

/** A page at the Discover screen's `tab`, the catalogue notice accepted or not. */
async function discover(tab, { width = 1280, noticeAccepted = false, locale = 'en' } = {}) {
  const page = await browser.newPage({ viewport: { width, height: 860 } });
  await page.addInitScript(([t, ack]) => {
    localStorage.setItem('orvel.discoverTab', t);
    if (ack) localStorage.setItem('orvel.opdsNoticeAck', '1');
  }, [tab, noticeAccepted]);
  await page.goto(server.url);
  if (locale === 'ko') await page.getByRole('navigation').getByRole('button', { name: DISCOVER_KO, exact: true }).first().click();
  else await goTo(page, 'Discover');
  await page.getByRole('tab', { selected: true }).waitFor();
  return page;
}

const DISCOVER_KO = '책 찾기';
const toast = (page, text) => page.locator('.toast', { hasText: text });
const bookTitles = async () => (await listBooks()).map((b) => b.title);
const SLOW = { timeout: 60000 };

/** Waits for the page's running animations (a dialog fading in) to end. */
const settled = (page) => page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));

async function paste(locator, text) {
  await locator.evaluate((el, value) => {
    const data = new DataTransfer();
    data.setData('text/plain', value);
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

test('a pasted article is previewed, saved as a numbered series and opened', async () => {
  const page = await discover('link');
  try {
    const field = page.getByLabel('Address');
    // Pasting checks at once; the address is trimmed first.
    await paste(field, `  ${siteUrl}/article.html \n`);
    assert.equal(await field.inputValue(), `${siteUrl}/article.html`);
    const card = page.locator('.lk-card');
    await card.getByRole('heading', { name: 'Herons of the lower river' }).waitFor(SLOW);
    assert.match(await card.textContent(), /Field Notes · Ada Birdwatcher/);
    assert.match(await card.textContent(), /words · about \d+ min/);
    await screenshot(page, 'link-preview');

    await card.getByLabel('Group into a series').check();
    assert.equal(await card.getByLabel('Series name').inputValue(), 'Field Notes');
    await card.getByRole('button', { name: 'Save as book' }).click();
    await toast(page, 'Saved “Herons of the lower river” as a book').waitFor(SLOW);
    const saved = (await listBooks()).find((b) => b.title === 'Herons of the lower river');
    assert.ok(saved, 'the article is in the library');
    assert.equal(saved.series, 'Field Notes');

    // A second save joins the same series with the next number.
    await card.getByRole('button', { name: 'Save again' }).click();
    await waitFor(async () => (await listBooks()).filter((b) => b.title === 'Herons of the lower river').length === 2, 'the second save', SLOW);
    const volumes = (await listBooks()).filter((b) => b.series === 'Field Notes').map((b) => b.volume).sort();
    assert.deepEqual(volumes, [1, 2]);

    await card.getByRole('button', { name: 'Open saved book' }).click();
    await page.locator('.ov-root').waitFor(SLOW);
  } finally {
    await page.close();
  }
});

test('an address that is no web page offers to download it as it is', async () => {
  const page = await discover('link');
  try {
    await page.getByLabel('Address').fill('ftp://files.example/book.epub');
    await page.getByRole('button', { name: 'Check', exact: true }).click();
    await toast(page, 'Enter a URL that starts with http:// or https://').waitFor();

    await page.getByLabel('Address').fill(`${siteUrl}/missing.html`);
    await page.getByRole('button', { name: 'Check', exact: true }).click();
    const failure = page.locator('.lk-failure');
    await failure.waitFor(SLOW);
    assert.match(await failure.textContent(), /you can still download it as is/);
    await failure.getByRole('button', { name: 'Download anyway' }).waitFor();
    // Editing the address puts the failure away.
    await page.getByLabel('Address').fill(`${siteUrl}/files/`);
    assert.equal(await failure.count(), 0);

    // A book file is offered for download under a name of the user's.
    await page.getByLabel('Address').fill(`${siteUrl}/files/river-guide.epub`);
    await page.getByRole('button', { name: 'Check', exact: true }).click();
    await page.locator('.lk-book').waitFor(SLOW);
    await page.locator('.lk-book').getByLabel('File name (optional)').fill('River Guide (link)');
    await page.getByRole('button', { name: 'Download', exact: true }).click();
    await waitFor(async () => (await bookTitles()).includes('The River Guide'), 'the downloaded book', SLOW);
    // Once it started, the tab is empty again.
    await waitFor(async () => (await page.getByLabel('Address').inputValue()) === '', 'the emptied tab');
  } finally {
    await page.close();
  }
});

test('a catalogue added through the notice is browsed, paged, searched and downloaded from', async () => {
  const page = await discover('opds');
  try {
    await page.getByText('You haven’t added any catalogs yet.').waitFor();
    await page.getByPlaceholder('Name (optional)').fill('Home books');
    await page.getByLabel('OPDS or RSS URL').fill(`${opdsUrl}/opds`);
    await page.locator('.opds-add').getByRole('button', { name: 'Add', exact: true }).click();
    const notice = page.getByRole('dialog', { name: 'Before you add a catalog' });
    await notice.waitFor();
    await settled(page);
    await screenshot(page, 'opds-notice');
    await notice.getByRole('button', { name: 'Got it, add catalog' }).click();
    await toast(page, 'Added the “Home books” catalog').waitFor(SLOW);

    const crumbs = page.getByRole('navigation', { name: 'Catalog path' });
    await crumbs.getByRole('button', { name: 'Home Library' }).waitFor(SLOW);
    await page.getByRole('button', { name: /Newest/ }).waitFor();
    await screenshot(page, 'opds-navigation');

    await page.getByRole('button', { name: /Newest/ }).click();
    const cards = page.locator('.opds-page .dc-card');
    await waitFor(async () => (await cards.count()) === 3, 'the first page of books', SLOW);
    const moby = cards.filter({ hasText: 'Moby-Dick' });
    assert.match(await moby.textContent(), /Herman Melville/);
    assert.match(await moby.textContent(), /A classic, number 1 & counting\./);
    assert.deepEqual(await moby.locator('.dc-card-actions button').allTextContents(), ['Get EPUB', 'MOBI', 'PDF']);
    // The catalogue is served over plain http: its covers come through the back end, since the
    // page's policy loads no http pictures.
    await page.waitForFunction(() => {
      const pictures = [...document.querySelectorAll('.opds-page .dc-card img')];
      return pictures.length === 3 && pictures.every((p) => p.complete && p.naturalWidth > 0);
    }, null, SLOW);
    assert.match(await moby.locator('img').getAttribute('src'), /^\/orvel\/catalogue-cover\/[0-9a-f]+$/);
    await page.getByRole('button', { name: 'Load more' }).click();
    await waitFor(async () => (await cards.count()) === 5, 'the second page appended', SLOW);
    assert.equal(await page.getByRole('button', { name: 'Load more' }).count(), 0);
    await screenshot(page, 'opds-acquisition');

    // Back to the root through the path, then a search through the OpenSearch description.
    await crumbs.getByRole('button', { name: 'Home Library' }).click();
    await page.getByRole('button', { name: /By author/ }).waitFor();
    await page.getByRole('searchbox', { name: 'Search this catalog' }).fill('whale');
    await page.getByRole('searchbox', { name: 'Search this catalog' }).press('Enter');
    await crumbs.getByRole('button', { name: 'Search: whale' }).waitFor(SLOW);
    await waitFor(async () => (await cards.count()) === 1, 'one search result', SLOW);

    await cards.first().getByRole('button', { name: 'Get EPUB' }).click();
    await waitFor(async () => (await bookTitles()).includes('The Whale Road'), 'the downloaded book', SLOW);

    // The same address again opens the catalogue instead of adding it twice.
    await page.getByLabel('OPDS or RSS URL').fill(`${opdsUrl}/opds`);
    await page.locator('.opds-add').getByRole('button', { name: 'Add', exact: true }).click();
    await toast(page, 'That address is already added').waitFor();
    assert.equal(await page.locator('.opds-source').count(), 1);
  } finally {
    await page.close();
  }
});

test('a blog’s feed is subscribed to, saved in bulk with a stop, and badged after new posts', async () => {
  const page = await discover('opds', { noticeAccepted: true });
  try {
    await page.getByLabel('OPDS or RSS URL').fill(`${siteUrl}/blog/`);
    await page.locator('.opds-add').getByRole('button', { name: 'Add', exact: true }).click();
    const found = page.locator('.opds-found');
    await found.getByText('Feeds found on this page').waitFor(SLOW);
    assert.deepEqual(await found.locator('.opds-found-name').allTextContents(), ['Field Notes posts', 'Field Notes comments']);
    await screenshot(page, 'feed-found');
    await found.locator('.opds-found-item', { hasText: 'Field Notes posts' }).getByRole('button', { name: 'Subscribe' }).click();
    await toast(page, 'Subscribed to “Field Notes”').waitFor(SLOW);

    const feed = page.locator('.opds-feed');
    await feed.getByRole('heading', { name: 'Field Notes' }).waitFor(SLOW);
    await feed.getByText('River walk 4').waitFor();
    assert.match(await feed.locator('.opds-post', { hasText: 'River walk 1' }).textContent(), /Ada Birdwatcher/);
    await screenshot(page, 'feed-view');

    // The book file of a post downloads like a catalogue book.
    await feed.locator('.opds-post', { hasText: 'The River Guide' }).getByRole('button', { name: 'Get EPUB' }).click();

    // Save all, stopped while the second post is being saved: that one finishes, no more follow.
    await feed.getByLabel('Group as the series “Field Notes”').check();
    heldPost = 2;
    await feed.getByRole('button', { name: 'Save all 4 unsaved posts' }).click();
    await feed.getByText('Saving… 1/4').waitFor(SLOW);
    await feed.getByRole('button', { name: 'Stop' }).click();
    releaseHeld();
    await toast(page, 'Saved 2 posts as books').waitFor(SLOW);
    heldPost = null;
    await feed.getByRole('button', { name: 'Save all 2 unsaved posts' }).waitFor();
    assert.equal(await feed.getByRole('button', { name: 'Open saved book' }).count(), 2);
    const series = (await listBooks()).filter((b) => b.title.startsWith('River walk'));
    assert.deepEqual(series.map((b) => b.title).sort(), ['River walk 1', 'River walk 2']);
    assert.ok(series.every((b) => b.series === 'Field Notes'));

    // New posts on the blog: a feed check counts them and the source shows its badge.
    posts.push({ n: 5, title: 'River walk 5' }, { n: 6, title: 'River walk 6' }, { n: 7, title: 'River walk 7' });
    await page.keyboard.press('Control+K');
    await page.keyboard.type('Check feeds for new posts');
    await page.getByRole('dialog').getByRole('option').first().waitFor();
    await page.keyboard.press('Enter');
    await toast(page, '3 new posts in your feeds').waitFor(SLOW);
    const source = page.locator('.opds-source', { hasText: 'Field Notes' });
    assert.equal(await source.locator('.opds-badge').textContent(), '3');
    assert.equal(await source.locator('.opds-badge').getAttribute('aria-label'), '3 new posts');
    await screenshot(page, 'feed-badge');

    // Removing the feed forgets its state: checked again, it starts afresh with nothing unread.
    await source.getByRole('button', { name: 'Remove “Field Notes”' }).click();
    await source.waitFor({ state: 'detached' });
    await waitFor(async () => {
      const [again] = await command('feed_check', { urls: [`${siteUrl}/blog/rss.xml`] });
      return again.unread === 0;
    }, 'the forgotten feed state', SLOW);
  } finally {
    await page.close();
  }
});

test('the screens in both themes, two languages and two widths', { skip: !process.env.E2E_SCREENSHOTS }, async () => {
  const sources = [
    { id: 'src-shots1', name: 'Home books', url: `${opdsUrl}/opds`, kind: 'opds' },
    { id: 'src-shots2', name: 'Field Notes', url: `${siteUrl}/blog/rss.xml`, kind: 'feed' },
  ];
  for (const locale of ['en', 'ko']) {
    for (const theme of ['light', 'dark']) {
      for (const width of [800, 1440]) {
        const tag = `${locale}-${theme}-${width}`;
        await setSettings({ locale, theme, downloadDir: downloads, sources });
        const page = await discover('link', { width, locale });
        try {
          await paste(page.locator('#lk-url'), `${siteUrl}/article.html`);
          await page.locator('.lk-card').waitFor(SLOW);
          await page.locator('.lk-check input').check();
          await screenshot(page, `shot-link-${tag}`);

          await page.locator('#dc-tab-opds').click();
          await page.locator('#opds-add-url').fill(`${siteUrl}/other/`);
          await page.locator('.opds-add button[type=submit]').click();
          await page.locator('.dialog-box').waitFor();
          await settled(page);
          await screenshot(page, `shot-notice-${tag}`);
          await page.keyboard.press('Escape');
          await page.locator('.dialog-box').waitFor({ state: 'detached' });

          await page.locator('.opds-source-open', { hasText: 'Home books' }).click();
          await page.locator('.opds-nav-item').first().waitFor(SLOW);
          await screenshot(page, `shot-navigation-${tag}`);
          await page.locator('.opds-nav-item').first().click();
          await page.locator('.opds-page .dc-card').nth(2).waitFor(SLOW);
          await screenshot(page, `shot-acquisition-${tag}`);

          await page.locator('.opds-source-open', { hasText: 'Field Notes' }).click();
          await page.locator('.opds-post').first().waitFor(SLOW);
          await screenshot(page, `shot-feed-${tag}`);
        } finally {
          await page.close();
        }
      }
    }
  }
});
