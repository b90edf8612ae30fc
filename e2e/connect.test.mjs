// The connect area's screens against the real back end behind the browser bridge: the phone
// dialog's QR code and address, a phone (Chromium at phone size) turning the desktop reader's
// pages, two programs syncing a bookmark through one shared folder from their interfaces, and
// the update banner fed by a manifest served on loopback.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import jsQR from 'jsqr';
import { addEpubs, browser, command, openPage, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { epub } from './support/epub.mjs';
import { openTextReader } from './support/reader.mjs';
import { callCommand, startServer } from './support/server.mjs';
import { waitFor } from './support/wait.mjs';

const chapters = ['Chapter One', 'Chapter Two', 'Chapter Three'].map((title) => ({
  title,
  body: `<h1>${title}</h1><p>A short page of ${title.toLowerCase()}.</p>`,
}));
const travelBytes = epub({ title: 'Travel Notes', chapters });
let books;

useApp({
  env: { COMPUTERNAME: 'DESK-A' },
  setup: async () => {
    await command('set_app_locale', { locale: 'en' });
    books = await addEpubs({ 'Travel Notes': travelBytes });
  },
});

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

/** Decodes the QR code shown in the dialog from a screenshot of its box. */
async function readQr(page) {
  const png = await page.locator('.connect-qr').screenshot();
  const decoder = await browser.newPage();
  try {
    const image = await decoder.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.width;
      canvas.height = img.height;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      return { width: img.width, height: img.height, data: [...g.getImageData(0, 0, img.width, img.height).data] };
    }, png.toString('base64'));
    return jsQR(Uint8ClampedArray.from(image.data), image.width, image.height)?.data ?? null;
  } finally {
    await decoder.close();
  }
}

async function openPhoneDialog(page) {
  await page.getByRole('button', { name: 'Connect phone', exact: true }).click();
  await page.locator('.connect-qr img').waitFor({ timeout: 15000 });
  return page.locator('.connect-url-text').textContent();
}

/** The address a phone opens, with the host the test can reach. */
function phoneAddress(url) {
  const u = new URL(url);
  u.hostname = '127.0.0.1';
  return u.toString();
}

test('the QR code reads as the shown address, Disconnect gives a new one, and a phone turns the pages', async () => {
  await setSettings();
  const page = await openPage();
  await page.locator('.shell').waitFor();

  const first = await openPhoneDialog(page);
  assert.match(first, /^http:\/\/[0-9.]+:\d+\/\?t=[0-9a-f]{32}$/);
  assert.equal(await readQr(page), first);
  assert.equal((await command('remote_info')).url, first);

  await page.getByRole('button', { name: 'Disconnect', exact: true }).click();
  await page.locator('.connect-phone').waitFor({ state: 'detached' });
  assert.equal(await command('remote_info'), null);
  const refused = () => fetch(phoneAddress(first)).then((r) => !r.ok, () => true);
  await waitFor(refused, 'the old address to stop working');

  const second = await openPhoneDialog(page);
  assert.notEqual(second, first);
  assert.ok(await refused(), 'the old address works again');
  assert.equal(await readQr(page), second);
  await page.getByRole('button', { name: 'Done', exact: true }).click();
  await page.locator('.connect-phone').waitFor({ state: 'detached' });

  // The reader reports what it shows; the phone's Next turns it, and the phone follows.
  await openTextReader(page, books['Travel Notes']);
  const context = await browser.newContext(PHONE);
  const phone = await context.newPage();
  await phone.goto(phoneAddress(second));
  await phone.locator('#title', { hasText: 'Travel Notes' }).waitFor({ timeout: 15000 });
  await phone.locator('#label', { hasText: 'Chapter One' }).waitFor();
  await phone.locator('[data-cmd="next"]').tap();
  await waitFor(async () => (await command('get_book', { id: books['Travel Notes'] })).position?.startsWith('c:1:'),
    'the desktop reader on the next chapter', { timeout: 15000 });
  await phone.locator('#label', { hasText: 'Chapter Two' }).waitFor({ timeout: 15000 });
  await context.close();
  await page.close();
  await command('remote_stop');
});

test('a bookmark made in one program reaches the other through the sync folder', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'orvel-e2e-connect-sync-'));
  const b = await startServer({ COMPUTERNAME: 'LAPTOP-B' });
  try {
    const dir = join(b.home, 'Elsewhere');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'travel.epub'), travelBytes);
    const [onB] = await callCommand(b, 'add_paths', { paths: [join(dir, 'travel.epub')] });
    const settings = { theme: 'light', locale: 'en', ui: { onboarded: true }, connect: { syncFolder: folder, syncAuto: false } };
    await setSettings({ connect: settings.connect });
    await callCommand(b, 'set_settings', { value: settings });

    // A: a bookmark in the reader, then "Sync now" in the settings.
    const a = await openPage();
    await openTextReader(a, books['Travel Notes']);
    await a.keyboard.press('Control+b');
    await a.getByRole('button', { name: 'Bookmarked (Ctrl+B)' }).waitFor();
    const [mark] = await command('list_bookmarks', { bookId: books['Travel Notes'] });
    await a.goto(server.url);
    await syncFromSettings(a, 'Synced. Everything’s up to date.');
    assert.match(await a.locator('.connect-sync-device').textContent(), /DESK-A/);

    // B: "Sync now", then the bookmark is in its reader's list.
    const pageB = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await pageB.goto(b.url);
    await syncFromSettings(pageB, /^Synced\. Changes? applied from other devices: \d+\.$/);
    await pageB.goto(`${b.url}#read/${onB.id}`);
    await pageB.locator('.ov-text-content .ov-chapter').first().waitFor();
    await pageB.mouse.move(300, 300);
    await pageB.mouse.move(340, 330);
    await pageB.getByRole('button', { name: 'Bookmarks', exact: true }).click();
    await pageB.locator('.ov-bookmark-go', { hasText: mark.label }).waitFor();
    await pageB.close();
    await a.close();
  } finally {
    await b.stop();
    rmSync(folder, { recursive: true, force: true });
  }
});

async function openSettingsSection(page, id) {
  await page.locator('.shell').waitFor();
  await page.keyboard.press('Control+Comma');
  await page.locator('.settings-page').waitFor();
  const section = page.locator(`#settings-sec-${id}`);
  await section.locator('.settings-card .field-row').first().waitFor();
  await section.evaluate((el) => el.scrollIntoView({ block: 'start' }));
  return section;
}

async function syncFromSettings(page, done) {
  const section = await openSettingsSection(page, 'connect-sync');
  await section.getByRole('button', { name: 'Sync now', exact: true }).click();
  await page.locator('.toast', { hasText: done }).first().waitFor({ timeout: 30000 });
  await section.locator('.connect-sync-line', { hasText: /^Last synced / }).waitFor();
}

// A loopback stand-in for the maker's update service: the manifest as a static JSON file.
const manifest = {
  version: 'v99.1.0',
  notes: '<b>Faster</b> paging <img src=x onerror="window.__pwned=1">\nand fixes',
  url: 'https://example.com/orvel/download',
};
let manifestHits = 0;
const manifestServer = createServer((req, res) => {
  manifestHits++;
  if (req.url !== '/update.json') {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(manifest));
});
const manifestUrl = new Promise((resolve) => {
  manifestServer.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${manifestServer.address().port}/update.json`));
});
after(() => manifestServer.close());

test('the update banner announces the manifest’s version with its notes as plain text', async () => {
  await setSettings({ connect: { updateUrl: await manifestUrl } });
  const page = await openPage();
  const section = await openSettingsSection(page, 'connect-update');
  assert.equal(await section.locator('#connect-update-url').inputValue(), await manifestUrl);
  await section.getByRole('button', { name: 'Check for updates', exact: true }).click();
  await section.locator('.connect-update-result', { hasText: 'Version v99.1.0 is available.' }).waitFor({ timeout: 15000 });
  assert.ok(manifestHits >= 1);

  const banner = page.locator('.connect-update-banner');
  await banner.waitFor();
  assert.equal(await banner.locator('.connect-update-title').textContent(), 'Version v99.1.0 is available');
  assert.equal(await banner.locator('.connect-update-notes').textContent(), manifest.notes);
  assert.equal(await banner.locator('img, b').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);

  // The browser bridge has no system browser: the banner goes, and the refusal is told.
  await banner.getByRole('button', { name: 'Download' }).click();
  await page.locator('.toast', { hasText: 'Couldn’t open your browser.' }).waitFor();
  await banner.waitFor({ state: 'detached' });

  // A blank address turns the check off.
  await section.locator('#connect-update-url').fill('   ');
  await section.getByRole('button', { name: 'Check for updates', exact: true }).click();
  await section.locator('.connect-update-result', { hasText: 'Enter an update info URL first.' }).waitFor();
  await waitFor(async () => (await command('get_settings', {})).connect?.updateUrl === '', 'the saved blank address');
  await page.close();
});

const locales = join(dirname(fileURLToPath(import.meta.url)), '../ui/src/connect/locales');
const texts = Object.fromEntries(['en', 'ko'].map((l) => [l, JSON.parse(readFileSync(join(locales, `${l}.json`), 'utf8'))]));

// Only for looking at: runs when screenshots are asked for.
test('screens in both themes, both languages and two window sizes', { skip: !process.env.E2E_SCREENSHOTS }, async () => {
  const folder = mkdtempSync(join(tmpdir(), 'orvel-e2e-connect-shots-'));
  try {
    for (const [theme, locale] of [['light', 'en'], ['dark', 'ko']]) {
      // The Korean pass shows a failed last sync (with the automatic runs off, so none clears it).
      const failed = locale === 'ko' ? { syncAuto: false, lastSyncError: '동기화 폴더를 찾을 수 없습니다' } : { syncAuto: true };
      await setSettings({
        theme, locale, connect: { syncFolder: folder, lastSync: Date.now() - 180000, updateUrl: await manifestUrl, ...failed },
      });
      for (const [size, viewport] of [['wide', { width: 1400, height: 900 }], ['narrow', { width: 620, height: 820 }]]) {
        const page = await openPage({ viewport });
        await page.locator('.shell').waitFor();
        await page.waitForFunction((l) => document.documentElement.lang === l, locale);
        await page.getByRole('button', { name: texts[locale]['connect.titlebar.phone'], exact: true }).click();
        await page.locator('.connect-qr img').waitFor({ timeout: 15000 });
        await page.waitForTimeout(300);
        await screenshot(page, `connect-phone-${theme}-${locale}-${size}`);
        await page.locator('.connect-phone-help summary').click();
        await page.waitForTimeout(200);
        await screenshot(page, `connect-phone-help-${theme}-${locale}-${size}`);
        await page.keyboard.press('Escape');
        await page.locator('.connect-phone').waitFor({ state: 'detached' });
        for (const id of ['connect-sync', 'connect-devices', 'connect-update']) {
          const section = await openSettingsSection(page, id);
          await page.waitForTimeout(300);
          if (id === 'connect-update') {
            await section.locator('.field-row button').first().click();
            await page.locator('.connect-update-banner').waitFor({ timeout: 15000 });
            await page.waitForTimeout(300);
          }
          await screenshot(page, `connect-${id}-${theme}-${locale}-${size}`);
        }
        await page.close();
      }
    }
  } finally {
    await command('remote_stop');
    rmSync(folder, { recursive: true, force: true });
  }
});
