// The reader's "Export audiobook" panel against the real back end and speech runtime, spoken by
// the tiny test voice: two chapters exported with progress and the files listed, then a long
// chapter cancelled; and the panel's screenshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, renameSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { addEpubs, openPage, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { epub } from './support/epub.mjs';
import { openTextReader, showBars } from './support/reader.mjs';
import { installTinyVoice } from './support/speech.mjs';
import { waitFor } from './support/wait.mjs';

const sentences = (n, word) => Array.from({ length: n }, (_, i) => `<p>${word} number ${i + 1} is read aloud.</p>`).join('');
let book;
let out;

useApp({
  setup: async () => {
    installTinyVoice(server.home);
    await setSettings();
    ({ book } = await addEpubs({
      book: epub({
        title: 'Moby Dick',
        chapters: [
          { title: 'Loomings', body: `<h1>Loomings</h1>${sentences(5, 'Sentence')}` },
          { title: 'The Carpet-Bag', body: `<h1>The Carpet-Bag</h1>${sentences(4, 'Line')}` },
          { title: 'The Spouter-Inn', body: `<h1>The Spouter-Inn</h1>${sentences(1200, 'Passage')}` },
        ],
      }),
    }));
    out = join(server.home, 'Audiobooks');
    mkdirSync(out, { recursive: true });
  },
});

// The native folder picker cannot open in a headless browser; it answers the test's folder.
async function readerWithPanel(viewport = { width: 1280, height: 800 }) {
  const page = await openPage({ viewport });
  await page.route('**/ipc/plugin%3Adialog%7Copen', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(out) }));
  await openTextReader(page, book);
  await showBars(page, { settle: 300 });
  return page;
}

async function openPanel(page, title) {
  await page.getByRole('button', { name: title, exact: true }).click();
  const panel = page.getByRole('dialog', { name: title });
  await panel.locator('.ax-intro, .ax-needs-voice').first().waitFor();
  return panel;
}

const written = () => readdirSync(out).sort();

test('two chapters are exported with progress and listed; a long one is cancelled and leaves no file', { timeout: 240000 }, async () => {
  const page = await readerWithPanel();
  try {
    const panel = await openPanel(page, 'Export audiobook');
    assert.match(await panel.locator('.ax-intro').innerText(), /^Creates an audio file for each chapter using the .+ voice\./);
    const [from, to] = [panel.getByLabel('From chapter'), panel.getByLabel('To chapter')];
    assert.equal(await from.inputValue(), '0');
    const start = panel.getByRole('button', { name: /^Export chapters/ });
    assert.equal(await start.isDisabled(), true);
    await panel.getByRole('button', { name: 'Choose' }).click();
    await panel.locator('.ax-folder-path[title]').waitFor();
    // The range's ends in either order.
    await from.selectOption('1');
    await to.selectOption('0');
    await panel.getByRole('radio', { name: 'WAV' }).click();
    assert.equal(await start.innerText(), 'Export chapters (2)');
    await start.click();

    await panel.getByRole('progressbar').waitFor();
    assert.match(await panel.locator('.ax-progress-line').innerText(), /^[0-2] of 2 chapters done/);
    await page.locator('.toast-success', { hasText: 'Audiobook created' }).waitFor({ timeout: 120000 });
    const listed = await panel.locator('.ax-files li').evaluateAll((items) => items.map((li) => [li.textContent, li.title]));
    assert.equal(listed.length, 2);
    assert.deepEqual(written(), listed.map(([name]) => name).sort());
    for (const [name, path] of listed) {
      assert.equal(path, join(out, name));
      assert.match(name, /\.wav$/);
      assert.ok(statSync(path).size > 44, `${name} holds audio`);
    }
    assert.match(listed[0][0], /01/);
    assert.match(listed[1][0], /02/);
    await screenshot(page, 'audio-export-done-light-en-1280');

    // The long third chapter: cancelled after its first progress.
    await from.selectOption('2');
    await to.selectOption('2');
    await start.click();
    await waitFor(async () => Number(await panel.getByRole('progressbar').getAttribute('aria-valuenow')) > 0, 'the first progress', { timeout: 60000 });
    assert.equal(await panel.locator('.ax-files li').count(), 0);
    assert.equal(await from.isDisabled(), true);
    await screenshot(page, 'audio-export-running-light-en-1280');
    await panel.getByRole('button', { name: 'Cancel' }).click();
    await start.waitFor({ timeout: 60000 });
    assert.equal(await page.locator('.toast-error').count(), 0);
    assert.equal(written().length, 2, `the folder holds ${written().join(', ')}`);
    assert.ok(!written().some((n) => n.endsWith('.part')));
  } finally {
    await page.close();
  }
});

test('screenshots of the panel: light and dark, English and Korean, wide and narrow', { timeout: 180000 }, async (t) => {
  if (!process.env.E2E_SCREENSHOTS) return t.skip('E2E_SCREENSHOTS names no folder');
  const titles = { en: 'Export audiobook', ko: '오디오북 만들기' };
  for (const theme of ['light', 'dark']) {
    for (const locale of ['en', 'ko']) {
      await setSettings({ theme, locale });
      for (const [width, height] of [[1280, 800], [560, 820]]) {
        const page = await readerWithPanel({ width, height });
        try {
          const panel = await openPanel(page, titles[locale]);
          await panel.locator('.ax-folder .btn').click();
          await panel.locator('.ax-folder-path[title]').waitFor();
          await page.waitForTimeout(400);
          await screenshot(page, `audio-export-${theme}-${locale}-${width}`);
          await panel.locator('select').nth(1).selectOption('1');
          await panel.locator('.ax-start').click();
          await panel.locator('.ax-files li').nth(1).waitFor({ timeout: 60000 });
          await panel.locator('.ax-start').waitFor();
          await screenshot(page, `audio-export-done-${theme}-${locale}-${width}`);
        } finally {
          await page.close();
        }
      }
    }
  }
  await setSettings();
});

test('without an installed voice the panel asks for one', async () => {
  const voices = join(server.home, '.local/share/com.orvel.reader/tts/voices');
  const marker = readdirSync(voices).map((v) => join(voices, v, '.installed')).find(existsSync);
  renameSync(marker, `${marker}.off`);
  const page = await readerWithPanel();
  try {
    const panel = await openPanel(page, 'Export audiobook');
    assert.equal(await panel.locator('.ax-needs-voice').innerText(),
      'Creating an audiobook requires a high-quality offline voice. Download one first in Settings › Voices.');
    assert.equal(await panel.getByRole('button', { name: /^Export chapters/ }).count(), 0);
    await screenshot(page, 'audio-export-needs-voice-light-en-1280');
  } finally {
    await page.close();
    renameSync(`${marker}.off`, marker);
  }
});
