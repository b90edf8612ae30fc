// A home calibre library served by calibre's own content server (Debian's calibre-server) on
// loopback, added as a catalogue on the Discover screen: browsed, searched through calibre's
// search template, its covers shown over plain http, a book downloaded into the library, and a
// book whose file calibre lost refused with a clear error.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from './support/ai-servers.mjs';
import { browser, listBooks, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { goTo } from './support/library.mjs';
import { waitFor } from './support/wait.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const SLOW = { timeout: 60000 };
let calibre;
let calibreUrl;
let work;

/** calibre-server on a copy of the test library (the server writes to its library). */
async function startCalibre() {
  work = mkdtempSync(join(tmpdir(), 'orvel-calibre-'));
  cpSync(join(here, '..', 'tests', 'fixtures', 'calibre-lib'), join(work, 'lib'), { recursive: true });
  mkdirSync(join(work, 'config'));
  const port = await freePort();  // calibre-server takes a port number, not 0
  const child = spawn('calibre-server', ['--listen-on', '127.0.0.1', '--port', String(port), join(work, 'lib')], {
    env: { ...process.env, QT_QPA_PLATFORM: 'offscreen', CALIBRE_CONFIG_DIRECTORY: join(work, 'config') },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`calibre-server ended: ${log}`);
    return fetch(`${url}/opds`).then((r) => r.ok, () => false);
  }, 'calibre-server to answer', SLOW);
  return { child, url };
}

async function setUp() {
  calibre = await startCalibre();
  calibreUrl = calibre.url;
  const downloads = join(server.home, 'Downloads');
  mkdirSync(downloads, { recursive: true });
  await setSettings({ downloadDir: downloads });
}

// Requests of the program must reach loopback, not a proxy of the machine's.
useApp({ env: { no_proxy: '*', NO_PROXY: '*' }, setup: setUp });
after(() => {
  calibre?.child.kill();
  if (work) rmSync(work, { recursive: true, force: true });
});

const toast = (page, text) => page.locator('.toast', { hasText: text });
const bookTitles = async () => (await listBooks()).map((b) => b.title);

test('a calibre library is browsed, searched and downloaded from, its covers shown', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  try {
    await page.addInitScript(() => {
      localStorage.setItem('orvel.discoverTab', 'opds');
      localStorage.setItem('orvel.opdsNoticeAck', '1');
    });
    await page.goto(server.url);
    await goTo(page, 'Discover');
    await page.getByPlaceholder('Name (optional)').fill('Home calibre');
    await page.getByLabel('OPDS or RSS URL').fill(`${calibreUrl}/opds`);
    await page.locator('.opds-add').getByRole('button', { name: 'Add', exact: true }).click();
    await toast(page, 'Added the “Home calibre” catalog').waitFor(SLOW);

    // calibre's root is a navigation feed of its sort orders.
    const crumbs = page.getByRole('navigation', { name: 'Catalog path' });
    await crumbs.getByRole('button', { name: 'calibre Library' }).waitFor(SLOW);
    await page.getByRole('button', { name: /By Title/ }).click();
    const cards = page.locator('.opds-page .dc-card');
    await waitFor(async () => (await cards.count()) >= 4, 'the books by title', SLOW);
    const moby = cards.filter({ hasText: 'Moby Dick' });
    assert.match(await moby.textContent(), /Herman Melville/);
    // calibre serves over plain http; its covers come through the back end.
    await page.waitForFunction(() => {
      const pictures = [...document.querySelectorAll('.opds-page .dc-card img')];
      return pictures.length > 0 && pictures.every((p) => p.complete && p.naturalWidth > 0);
    }, null, SLOW);
    assert.match(await moby.locator('img').getAttribute('src'), /^\/orvel\/catalogue-cover\/[0-9a-f]+$/);
    await screenshot(page, 'calibre-opds-by-title');

    // A book whose file calibre lost (it answers 404) is refused, and nothing enters the library.
    const before = (await listBooks()).length;
    await cards.filter({ hasText: 'Lost Format' }).getByRole('button', { name: /EPUB/ }).click();
    await toast(page, /Couldn’t download “Lost Format.*”: The server answered with an error \(HTTP 404\)/).waitFor(SLOW);
    await screenshot(page, 'calibre-opds-lost-file');
    assert.equal((await listBooks()).length, before);

    // calibre's search link is a template of its own, not an OpenSearch description.
    const search = page.getByRole('searchbox', { name: 'Search this catalog' });
    await search.fill('moby');
    await search.press('Enter');
    await waitFor(async () => (await cards.count()) === 1 && /Moby Dick/.test(await cards.first().textContent()),
      'the one search result', SLOW);
    await cards.first().getByRole('button', { name: /EPUB/ }).click();
    await waitFor(async () => (await bookTitles()).includes('Moby Dick'), 'the downloaded book', SLOW);
  } finally {
    await page.close();
  }
});
