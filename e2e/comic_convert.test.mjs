// Comic conversion against the real back end: a job started from the library's book menu, its
// card followed to the end, then the original replaced or both files kept.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { addFolder, browser, command, listBooks, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { encodePng } from './support/comicgen.mjs';
import { zip } from './support/epub.mjs';
import { card, cards } from './support/library.mjs';

/** An RGB PNG with a soft gradient, like a scanned page's paper. */
function png(width, height, seed) {
  const row = 1 + width * 3;
  const raw = Buffer.alloc(row * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) raw.fill((x * 7 + y * 3 + seed * 40) & 0xff, y * row + 1 + x * 3, y * row + 4 + x * 3);
  }
  return encodePng(width, height, raw);
}

let folder;

useApp({ setup: setUp });

// The file's books and settings.
async function setUp() {
  await setSettings({ libraryView: 'grid' });
  const files = Object.fromEntries([1, 2, 3].map((i) => [`Vol 3/0${i}.png`, png(120, 180, i)]));
  files['Small.cbz'] = zip([1, 2, 3].map((i) => [`p/${i}.png`, png(200, 300, i)]));
  folder = await addFolder('Comics', files, { expect: 2 });
}

const all = () => listBooks({ order: 'asc' });

async function openLibrary(page) {
  await page.goto(server.url);
  await page.locator('.lib-home h1').waitFor();
  await page.locator('.sidebar nav .nav-item').nth(1).click();
  await cards(page).first().waitFor();
}

test('a folder comic packed into a CBZ from the book menu replaces the original', async () => {
  const source = (await all()).find((b) => b.format === 'folder');
  await command('save_progress', { id: source.id, position: 'i:2', progress: 0.66 });
  await command('add_bookmark', { bookId: source.id, position: 'i:1', label: 'p2' });

  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await openLibrary(page);
  await card(page, 'Vol 3').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Reduce file size (WebP)' }).waitFor();
  await page.getByRole('menuitem', { name: 'Pack into CBZ file' }).click();
  await page.getByText('Started converting to CBZ').waitFor();

  const job = page.locator('.cx-jobs .cx-job');
  await job.getByText(/^Done · .+ → .+$/).waitFor({ timeout: 30000 });
  await job.getByText('The new file was created next to the original. Replace the original?', { exact: false }).waitFor();
  assert.ok(existsSync(join(folder, 'Vol 3.cbz')));
  await job.getByRole('button', { name: 'Replace original' }).click();
  await page.getByText('Original replaced').waitFor();
  await job.waitFor({ state: 'detached' });

  const books = await all();
  const replaced = books.find((b) => b.path === join(folder, 'Vol 3.cbz'));
  assert.ok(replaced, 'the new file is a book');
  assert.equal(books.some((b) => b.id === source.id), false);
  assert.equal(replaced.position, 'i:2');
  assert.equal(replaced.progress, 0.66);
  assert.deepEqual((await command('list_bookmarks', { bookId: replaced.id })).map((m) => m.label), ['p2']);
  assert.equal(existsSync(join(folder, 'Vol 3')), false);
  assert.ok(existsSync(join(server.home, '.local/share/Trash/files/Vol 3')), 'the folder went to the trash');
  // The library shows the CBZ, which is offered only the WebP action now.
  await card(page, 'Vol 3').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Reduce file size (WebP)' }).waitFor();
  assert.equal(await page.getByRole('menuitem', { name: /Convert to CBZ|Pack into CBZ file/ }).count(), 0);
  await page.close();
});

test('a WebP job kept beside its source adds a second book', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await openLibrary(page);
  await card(page, 'Small').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Reduce file size (WebP)' }).click();
  await page.getByText('Started reducing file size').waitFor();
  const job = page.locator('.cx-jobs .cx-job');
  await job.getByText(/^Done · /).waitFor({ timeout: 30000 });
  await job.getByRole('button', { name: 'Keep both' }).click();
  await page.getByText('Added the new file to your library').waitFor();
  await job.waitFor({ state: 'detached' });
  const paths = (await all()).map((b) => b.path);
  assert.ok(paths.includes(join(folder, 'Small.cbz')));
  assert.ok(paths.includes(join(folder, 'Small (WebP).cbz')));
  await page.close();
});

// The panel's three kinds of card, fed through a stand-in event stream, in each look.
test('the panel in light and dark, English and Korean, narrow and wide', async () => {
  const event = (p) => `event: comic://convert\ndata: ${JSON.stringify(p)}\n\n`;
  const base = { bookId: 'b', mode: 'cbz', done: 0, total: 0, output: null, error: null, oldSize: 126353408, newSize: 0 };
  const stream = 'retry: 600000\n\n' + [
    { ...base, jobId: 'a', title: '원피스 1권 — A very long comic title that has to be cut short', mode: 'webp', done: 37, total: 212, status: 'progress' },
    { ...base, jobId: 'b', title: 'Series 01', status: 'done', output: '/c/Series 01.cbz', newSize: 50541363 },
    { ...base, jobId: 'c', title: 'Broken', status: 'progress', done: 1, total: 3 },
    { ...base, jobId: 'c', title: 'Broken', status: 'error', error: 'duplicate entry name: 001.webp' },
  ].map(event).join('');
  for (const theme of ['light', 'dark']) {
    for (const locale of ['en', 'ko']) {
      await setSettings({ theme, locale, libraryView: 'grid' });
      for (const width of [480, 1440]) {
        const page = await browser.newPage({ viewport: { width, height: 860 } });
        // The first connection ends at once, so that the stand-in events arrive on the reconnect,
        // once the panel (a chunk of its own) listens.
        let connections = 0;
        await page.route('**/events*', (route) => route.fulfill({
          status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: connections++ === 0 ? 'retry: 1500\n\n' : stream,
        }));
        await openLibrary(page);
        await page.locator('.cx-job').nth(2).waitFor();
        const box = await page.locator('.cx-jobs').boundingBox();
        assert.ok(box.x >= 19 && box.x + box.width <= width - 19, `the panel fits ${width} px`);
        await page.waitForTimeout(400);
        await screenshot(page, `comicconv-${theme}-${locale}-${width}`);
        await page.close();
      }
    }
  }
  await setSettings({ libraryView: 'grid' });
});
