// A 5,000-entry OPDS acquisition feed in Chromium against the real back end: time from the click
// on the catalogue to its first painted book cards, the part of it after the feed text arrived
// (parsing and rendering in the interface), the time until the whole page is read, the longest
// tasks meanwhile, the cards in the document, and scrolling until all cards are in. The feed comes from a catalogue server on loopback, like a desktop library's.
// Run: node bench/opds.mjs (the Release build, or ORVEL_READER_EXE)
import { createServer } from 'node:http';
import './support/release.mjs';
import { launchBrowser } from '../e2e/support/browser.mjs';
import { callCommand, startServer } from '../e2e/support/server.mjs';

const ENTRIES = Number(process.env.BENCH_OPDS_ENTRIES ?? 5000);

function bigFeed() {
  const entries = [];
  for (let i = 1; i <= ENTRIES; i++) {
    entries.push(`<entry><title>Book number ${i}</title><id>urn:book:${i}</id><updated>2026-01-01T00:00:00Z</updated>
<author><name>Author ${i % 97}</name></author><author><name>Second Author</name></author><dc:language>en</dc:language>
<summary type="html">&lt;p&gt;The &lt;b&gt;story&lt;/b&gt; of book ${i} &amp;amp; its reader.&lt;/p&gt;</summary>
<link rel="http://opds-spec.org/image" type="image/jpeg" href="/covers/${i}.jpg"/>
<link rel="http://opds-spec.org/image/thumbnail" type="image/jpeg" href="/thumbs/${i}.jpg"/>
<link rel="http://opds-spec.org/acquisition" type="application/epub+zip" href="/get/${i}.epub"/>
<link rel="http://opds-spec.org/acquisition" type="application/x-mobipocket-ebook" href="/get/${i}.mobi"/>
<link rel="http://opds-spec.org/acquisition" type="application/pdf" href="/get/${i}.pdf"/>
</entry>`);
  }
  return `<?xml version="1.0" encoding="UTF-8"?><feed xmlns="http://www.w3.org/2005/Atom" xmlns:dc="http://purl.org/dc/terms/">
<id>urn:all</id><title>All books</title><updated>2026-01-01T00:00:00Z</updated>
<link rel="search" type="application/opensearchdescription+xml" href="/opds/search.xml"/>${entries.join('\n')}</feed>`;
}

const feed = bigFeed();
const catalogue = createServer((req, res) => {
  if (req.url === '/opds') {
    res.setHeader('Content-Type', 'application/atom+xml');
    res.end(feed);
  } else {
    // Covers are not what is measured: they fail at once and the generated cover shows.
    res.statusCode = 404;
    res.end();
  }
});
await new Promise((r) => catalogue.listen(0, '127.0.0.1', r));
const opdsUrl = `http://127.0.0.1:${catalogue.address().port}/opds`;

const server = await startServer({ no_proxy: '*', NO_PROXY: '*' });
const browser = await launchBrowser();
try {
  await callCommand(server, 'set_settings', {
    value: {
      theme: 'light', locale: 'en', ui: { onboarded: true },
      sources: [{ id: 'src-bench', name: 'Big catalogue', url: opdsUrl, kind: 'opds' }],
    },
  });
  const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
  await page.addInitScript(() => {
    localStorage.setItem('orvel.discoverTab', 'opds');
    window.__longest = 0;
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: 'longtask', buffered: true });
    const orig = window.fetch;
    window.fetch = async (...args) => {
      const res = await orig(...args);
      if (String(args[0]).includes('/ipc/fetch_text')) {
        // The answer counts as arrived once its body is read.
        const copy = res.clone();
        await copy.text();
        window.__textAnswered = performance.now();
      }
      return res;
    };
  });
  await page.goto(server.url);
  await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name: 'Discover', exact: true }).click();
  const source = page.locator('.opds-source-open', { hasText: 'Big catalogue' });
  await source.waitFor();
  await page.evaluate(() => (window.__longest = 0));
  const clicked = await source.evaluate((el) => {
    const at = performance.now();
    el.click();
    return at;
  });
  await page.waitForFunction(() => document.querySelectorAll('.opds-page .dc-card').length > 0, null, { timeout: 120000 });
  const painted = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now()))));
  const marks = await page.evaluate(() => ({ answered: window.__textAnswered, longest: window.__longest }));
  await page.waitForSelector('.opds-page[aria-busy="false"]', { timeout: 120000 });
  const whole = await page.evaluate(() => performance.now());
  const longestWhole = await page.evaluate(() => window.__longest);
  const cards = await page.locator('.opds-page .dc-card').count();
  console.log(`opds_feed_entries ${ENTRIES}`);
  console.log(`opds_feed_megabytes ${(Buffer.byteLength(feed) / 1048576).toFixed(2)}`);
  console.log(`opds_click_to_cards_ms ${Math.round(painted - clicked)}`);
  console.log(`opds_answer_to_cards_ms ${Math.round(painted - marks.answered)}`);
  console.log(`opds_longest_task_ms ${Math.round(marks.longest)}`);
  console.log(`opds_click_to_whole_page_ms ${Math.round(whole - clicked)}`);
  console.log(`opds_longest_task_until_whole_page_ms ${Math.round(longestWhole)}`);
  console.log(`opds_cards_in_document ${cards}`);
  // Scrolling to the end brings the remaining cards in, a step at a time.
  await page.evaluate(() => (window.__longest = 0));
  const start = Date.now();
  for (let i = 0; i < 400; i++) {
    const count = await page.locator('.opds-page .dc-card').count();
    if (count >= ENTRIES) break;
    await page.evaluate(() => document.querySelector('.opds-grid-end')?.scrollIntoView());
    await page.waitForTimeout(16);
  }
  console.log(`opds_scroll_to_all_cards_ms ${Date.now() - start}`);
  console.log(`opds_cards_after_scroll ${await page.locator('.opds-page .dc-card').count()}`);
  console.log(`opds_longest_task_while_scrolling_ms ${Math.round(await page.evaluate(() => window.__longest))}`);
} finally {
  await browser.close();
  await server.stop();
  catalogue.close();
}
