// The phone remote's page in Chromium emulating a phone, against the real back end behind the
// browser bridge: the reading state, commands reaching the desktop's event stream, the book
// list and a download, uploads, and a restarted server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { addEpubs, browser, command, server, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { shortEpub } from './support/epub.mjs';

const alphaEpub = shortEpub('Alpha Phone Book', '<p>Pages of the book.</p>');

useApp({
  setup: async () => {
    await command('set_app_locale', { locale: 'en' });
    await addEpubs({ 'Alpha Phone Book': alphaEpub });
  },
});

const phone = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const tablet = { viewport: { width: 820, height: 1180 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

/** The address a phone opens, with the host the test can reach. */
function phoneAddress(info) {
  const u = new URL(info.url);
  u.hostname = '127.0.0.1';
  return u.toString();
}

async function openPhone(info, options = phone) {
  const context = await browser.newContext({ ...options, acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(phoneAddress(info));
  return { context, page };
}

/** The bridge's event stream as the desktop interface reads it; `seen` grows as frames arrive. */
async function openEvents() {
  const ctrl = new AbortController();
  const res = await fetch(`${server.origin}/events?token=${server.token}`, { signal: ctrl.signal });
  assert.equal(res.status, 200);
  const stream = { text: '', close: () => ctrl.abort() };
  (async () => {
    const decoder = new TextDecoder();
    try {
      for await (const chunk of res.body) stream.text += decoder.decode(chunk, { stream: true });
    } catch {
      // aborted at the end of the test
    }
  })();
  return stream;
}

async function waitFor(check, what, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

test('the phone page shows the state, sends commands, lists, downloads and uploads', async () => {
  const info = await command('remote_start');
  assert.match(info.url, /^http:\/\/[0-9.]+:\d+\/\?t=[0-9a-f]{32}$/);
  await command('remote_update_state', {
    state: { bookId: 'x', title: 'Moby Dick', label: 'Chapter 3', progress: 0.456, tts: 'loading' },
  });
  const { context, page } = await openPhone(info);

  // The state.
  await page.locator('#title', { hasText: 'Moby Dick' }).waitFor();
  assert.equal(await page.locator('#label').textContent(), 'Chapter 3');
  await waitFor(async () => (await page.locator('#prog').getAttribute('style'))?.includes('46%'), 'the progress bar');
  assert.equal(await page.locator('#ttsBtn').textContent(), 'Pause');
  assert.equal(await page.title(), 'Orvel Remote');
  await screenshot(page, 'phone-remote-light-en');

  // Next reaches the desktop's event stream.
  const events = await openEvents();
  await page.locator('[data-cmd="next"]').tap();
  await waitFor(() => events.text.includes('event: remote://command\ndata: {"cmd":"next"}'), 'the command event');
  events.close();

  // Search, and a real EPUB downloads.
  await page.locator('nav [data-tab="books"]').tap();
  await page.locator('#q').fill('Alpha');
  const row = page.locator('#list .book');
  await row.first().waitFor();
  assert.equal(await row.count(), 1);
  assert.match(await row.locator('.bs').textContent(), /^Test Author · EPUB · \d+ KB$/);
  const [download] = await Promise.all([page.waitForEvent('download'), row.first().click()]);
  assert.equal(download.suggestedFilename(), 'Alpha Phone Book.epub');
  assert.deepEqual(readFileSync(await download.path()), Buffer.from(alphaEpub));
  await page.locator('#q').fill('nothing like this');
  await page.locator('#list .line', { hasText: 'No books' }).waitFor();

  // Three uploads, the second refused: the summary counts two.
  await page.locator('nav [data-tab="upload"]').tap();
  await page.locator('#file').setInputFiles([
    { name: 'first.txt', mimeType: 'text/plain', buffer: Buffer.from('one') },
    { name: 'second.exe', mimeType: 'application/octet-stream', buffer: Buffer.from('two') },
    { name: 'third.epub', mimeType: 'application/epub+zip', buffer: Buffer.from(shortEpub('Third', '<p>3</p>')) },
  ]);
  await page.locator('#umsg', { hasText: 'Added 2 to your PC library' }).waitFor({ timeout: 20000 });
  assert.equal(await page.locator('#umsg').getAttribute('class'), 'msg');
  const titles = (await command('lib_list', { q: { query: '', filter: 'all', sort: 'title' } })).map((b) => b.title);
  assert.ok(titles.includes('Third'), titles.join(', '));

  // A restarted server has a new token: the open page shows that it lost its PC.
  await page.locator('nav [data-tab="remote"]').tap();
  await command('remote_stop');
  const again = await command('remote_start');
  assert.notEqual(again.url, info.url);
  await page.locator('#rmsg', { hasText: 'Disconnected from your PC' }).waitFor({ timeout: 15000 });
  await context.close();
  await command('remote_stop');
});

test('screenshots: light and dark, English and Korean, phone and tablet', async () => {
  const info = await command('remote_start');
  for (const locale of ['en', 'ko']) {
    await command('set_app_locale', { locale });
    for (const colorScheme of ['light', 'dark']) {
      for (const [size, options] of [['phone', phone], ['tablet', tablet]]) {
        const { context, page } = await openPhone(info, { ...options, colorScheme });
        assert.equal(await page.locator('html').getAttribute('lang'), locale);
        await page.locator('#title').waitFor();
        await page.waitForTimeout(400); // the progress bar's transition
        await screenshot(page, `phone-remote-${colorScheme}-${locale}-${size}`);
        await context.close();
      }
    }
  }
  await command('set_app_locale', { locale: 'en' });
  await command('remote_stop');
});
