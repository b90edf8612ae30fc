// Read-aloud in the reader, in Chromium against the real back end with the tiny test voice on the
// real speech runtime: Ctrl+Space on an EPUB with headings reads sentence by sentence with moving
// marks, a ruby chapter reads its base text or its readings, a selection's "Read aloud from here"
// starts there, quick page turns restart reading once from the new page, and closing the book
// tells the tray and frees the voice engines. Screenshots of the bar and its popovers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { addEpubs, browser, command, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { epub } from './support/epub.mjs';
import { AUDIO_FLAGS, fakeSpeechSynthesis, installTinyVoice, TINY_VOICE } from './support/speech.mjs';


const filler = (n) => Array.from({ length: n }, (_, i) =>
  `<p>Paragraph ${i + 1} tells of the harbour. The ferry waits at pier ${i + 1} for the evening tide.</p>`).join('');

let books;
useApp({ setup, browserArgs: AUDIO_FLAGS });

async function setup() {
  installTinyVoice(server.home);
  books = await addEpubs({
    marks: epub({
      title: 'Harbour Marks',
      chapters: [
        { title: 'The Harbour', body: '<h1>The Harbour</h1><p>First lights came on. The ferry left late.</p><h2>Evening</h2><p>Gulls slept on the pier.</p>' },
        { title: 'Second', body: '<p>The second chapter begins.</p>' },
      ],
    }),
    ruby: epub({
      title: 'Ruby Words',
      chapters: [{ title: 'Ruby', body: '<p>The <ruby>sky<rp>(</rp><rt>heavens</rt><rp>)</rp></ruby> is wide tonight.</p><p>Stars came out.</p>' }],
    }),
    long: epub({ title: 'Long Harbour', chapters: [{ title: 'Long', body: `<h1>Long</h1>${filler(120)}` }] }),
  });
}

const NEURAL = { backend: 'neural', neuralVoice: TINY_VOICE, neuralSid: 0, autoLang: false, quality: 2 };
const settingsWith = (more = {}) => setSettings({ audio: NEURAL, reader: { transition: 'none' }, ...more });

/** Whether a response is the back end's answer to a settings save. */
const isSave = (r) => r.url().includes('/ipc/set_settings');

/**
 * A page that records the calls it makes to the back end, with their arguments and times. It is
 * answered once the interface has stored the settings it loaded: a save still on its way when a
 * page closes would land after the settings the next step stores, and undo them.
 */
async function readerPage(id, { viewport = { width: 1280, height: 800 }, init = [] } = {}) {
  const page = await browser.newPage({ viewport, locale: 'en-US' });
  for (const script of init) await page.addInitScript(script);
  const loadSave = page.waitForResponse(isSave);
  const calls = [];
  page.on('request', (r) => {
    const m = /\/ipc\/([a-z_]+)/.exec(r.url());
    if (m) calls.push({ name: m[1], args: JSON.parse(r.postData() || '{}'), at: Date.now() });
  });
  await page.goto(`${server.url}#read/${id}`);
  await page.locator('.ov-text-content .ov-chapter').first().waitFor();
  await page.waitForFunction(() => /\d/.test(document.querySelector('.ov-page-text')?.textContent ?? ''));
  await loadSave;
  return { page, calls };
}

/** The texts of the ranges in a reading mark. */
const mark = (page, name) => page.evaluate((n) => [...(CSS.highlights.get(n) ?? [])].map(String), name);
const waitMark = (page, text, timeout = 30000) =>
  page.waitForFunction((t) => [...(CSS.highlights.get('tts') ?? [])].some((r) => String(r) === t), text, { timeout });
const planned = (calls) => calls.filter((c) => c.name === 'audio_prepare').flatMap((c) => c.args.texts);
const bar = (page) => page.getByTestId('read-aloud-bar');

test('Ctrl+Space reads a book with headings sentence by sentence with moving marks; again pauses; the button closes an idle bar', { timeout: 120000 }, async () => {
  await settingsWith();
  const { page, calls } = await readerPage(books.marks);
  try {
    await page.keyboard.press('Control+Space');
    await bar(page).waitFor();
    await waitMark(page, 'The Harbour');
    // The spoken part sweeps over the sentence being read.
    await page.waitForFunction(() => {
      const done = [...(CSS.highlights.get('tts-done') ?? [])].map(String)[0] ?? '';
      return done.length > 0 && 'First lights came on.'.startsWith(done) && done !== 'First lights came on.';
    }, null, { timeout: 30000 });
    await waitMark(page, 'The ferry left late.');
    await waitMark(page, 'Evening');
    // Headings and paragraphs are sentences of their own.
    const texts = planned(calls);
    for (const s of ['The Harbour', 'First lights came on.', 'The ferry left late.', 'Evening', 'Gulls slept on the pier.']) assert.ok(texts.includes(s), s);
    assert.equal(await bar(page).getByRole('button', { name: 'Pause' }).count(), 1);
    assert.match(await bar(page).locator('.rab-engine').textContent(), /High-quality offline/);

    await page.keyboard.press('Control+Space');
    await bar(page).getByRole('button', { name: 'Start reading aloud' }).waitFor();
    await bar(page).getByRole('button', { name: 'Stop' }).click();
    assert.deepEqual(await mark(page, 'tts'), []);
    await page.getByRole('button', { name: 'Read aloud (Ctrl+Space)' }).click();
    await bar(page).waitFor({ state: 'detached' });
  } finally {
    await page.close();
  }
});

test('a ruby chapter reads its base text, and its readings with the ruby setting', { timeout: 120000 }, async () => {
  for (const [rubyTts, want, not] of [[false, 'The sky is wide tonight.', 'heavens'], [true, 'The heavens is wide tonight.', 'sky']]) {
    await settingsWith({ reader: { transition: 'none', rubyTts } });
    const { page, calls } = await readerPage(books.ruby);
    try {
      await page.keyboard.press('Control+Space');
      // The mark covers what the page shows, readings and all.
      await waitMark(page, 'The sky(heavens) is wide tonight.');
      const texts = planned(calls);
      assert.ok(texts.includes(want), `${rubyTts}: ${JSON.stringify(texts)}`);
      assert.ok(!texts.some((t) => t.includes(not)), `${rubyTts}: ${JSON.stringify(texts)}`);
    } finally {
      await page.close();
    }
  }
});

test('"Read aloud from here" starts at the selection, and again from a new one while reading', { timeout: 120000 }, async () => {
  await settingsWith();
  const { page } = await readerPage(books.marks);
  try {
    const select = async (phrase) => {
      const box = await page.evaluate((p) => {
        const walker = document.createTreeWalker(document.querySelector('.ov-text-content'), NodeFilter.SHOW_TEXT);
        let node;
        while ((node = walker.nextNode()) && !node.data.includes(p));
        const r = document.createRange();
        r.setStart(node, node.data.indexOf(p));
        r.setEnd(node, node.data.indexOf(p) + p.length);
        const b = r.getBoundingClientRect();
        return { x1: b.left + 2, x2: b.right - 2, y: b.top + b.height / 2 };
      }, phrase);
      await page.mouse.move(box.x1, box.y);
      await page.mouse.down();
      await page.mouse.move(box.x2, box.y, { steps: 6 });
      await page.mouse.up();
      const toolbar = page.getByRole('dialog', { name: 'Selection tools' });
      await toolbar.getByRole('button', { name: 'Read aloud from here' }).click();
    };
    await select('ferry left');
    await waitMark(page, 'The ferry left late.');
    assert.equal(await bar(page).getByRole('button', { name: 'Pause' }).count(), 1);
    // Back to an earlier sentence: a restart there, not a pause.
    await select('First lights');
    await waitMark(page, 'First lights came on.');
    assert.equal(await bar(page).getByRole('button', { name: 'Pause' }).count(), 1);
  } finally {
    await page.close();
  }
});

test('quick page turns while reading restart it once, from the page turned to', { timeout: 120000 }, async () => {
  await settingsWith();
  const { page, calls } = await readerPage(books.long);
  try {
    await page.keyboard.press('Control+Space');
    await waitMark(page, 'Long');
    await bar(page).getByRole('button', { name: 'Pause' }).waitFor();
    const before = (await page.locator('.ov-page-text').textContent()).match(/\d+/)[0];
    const from = calls.length;
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('PageDown');
      await page.waitForTimeout(120);
    }
    const pageText = await page.locator('.ov-page-text').textContent();
    assert.equal(pageText.match(/\d+/)[0], String(Number(before) + 3));
    // Reading starts again at the first sentence of the page in view.
    await page.waitForFunction(() => {
      const r = [...(CSS.highlights.get('tts') ?? [])][0];
      if (!r || !/^(Paragraph|The ferry)/.test(String(r))) return false;
      const box = r.getClientRects()[0];
      const view = document.querySelector('[data-testid=reader-viewport]').getBoundingClientRect();
      return box && box.left >= view.left && box.right <= view.right;
    }, null, { timeout: 30000 });
    await page.waitForTimeout(1000);
    assert.equal(await page.locator('.ov-page-text').textContent(), pageText);
    // Every start asks for the voice status once.
    assert.equal(calls.slice(from).filter((c) => c.name === 'audio_status').length, 1);
  } finally {
    await page.close();
  }
});

test('closing the book while reading tells the tray and frees the voice engines 1.5 s later', { timeout: 120000 }, async () => {
  await settingsWith();
  const { page, calls } = await readerPage(books.marks);
  try {
    await page.keyboard.press('Control+Space');
    await waitMark(page, 'The Harbour');
    assert.ok(calls.some((c) => c.name === 'audio_set_playing' && c.args.playing && c.args.background && c.args.title === 'Harbour Marks'));
    await page.mouse.move(300, 300);
    // Taken before the key, so the interval below is never shortened by how late this test
    // learns that the reader closed.
    const closed = Date.now();
    await page.keyboard.press('Escape');
    await page.locator('.ov-root').waitFor({ state: 'detached' });
    assert.deepEqual(await mark(page, 'tts'), []);
    const unload = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no audio_unload')), 10000);
      const look = setInterval(() => {
        const c = calls.find((x) => x.name === 'audio_unload');
        if (c) {
          clearInterval(look);
          clearTimeout(timer);
          resolve(c);
        }
      }, 50);
    });
    assert.ok(unload.at - closed >= 1450, `${unload.at - closed} ms`);
    assert.deepEqual(calls.filter((c) => c.name === 'audio_set_playing').at(-1).args, { playing: false, background: false, title: '' });
  } finally {
    await page.close();
  }
});

test('screenshots of the bar, its popovers and the voice offer', { timeout: 300000 }, async () => {
  const marker = join(server.home, '.local/share/com.orvel.reader/tts/voices', TINY_VOICE, '.installed');
  for (const theme of ['light', 'dark']) {
    for (const locale of ['en', 'ko']) {
      for (const width of [1280, 420]) {
        const name = `rab-${theme}-${locale}-${width}`;
        const size = { viewport: { width, height: width > 500 ? 800 : 860 } };
        await setSettings({ theme, locale, audio: { ...NEURAL, ambient: { kind: 'off', volume: 0.35 } }, reader: { transition: 'none' } });
        let { page } = await readerPage(books.long, size);
        try {
          await page.keyboard.press('Control+Space');
          await page.waitForFunction(() => (CSS.highlights.get('tts')?.size ?? 0) > 0, null, { timeout: 30000 });
          await page.mouse.move(200, 200);
          await page.mouse.move(220, 220);
          await page.waitForTimeout(400);
          await screenshot(page, `${name}-bar`);
          await bar(page).locator('.rab-end .icon-btn').nth(1).click();
          await page.waitForTimeout(250);
          await screenshot(page, `${name}-options`);
          await bar(page).locator('.rab-fix').click();
          await page.waitForTimeout(250);
          await screenshot(page, `${name}-pron`);
          await page.keyboard.press('Escape');
          await bar(page).locator('.rab-end .icon-btn').nth(0).click();
          // Choosing a sound saves the settings; the page closes only once they are stored.
          await Promise.all([page.waitForResponse(isSave), bar(page).locator('.rab-chip').nth(1).click()]);
          await page.waitForTimeout(250);
          await screenshot(page, `${name}-ambient`);
        } finally {
          await page.close();
        }
        // The offer of a better voice shows while no offline voice is installed.
        renameSync(marker, `${marker}.off`);
        try {
          await setSettings({ theme, locale, reader: { transition: 'none' } });
          ({ page } = await readerPage(books.marks, { ...size, init: [fakeSpeechSynthesis] }));
          await page.keyboard.press('Control+Space');
          await bar(page).locator('.rab-hint').waitFor();
          await page.keyboard.press('Control+Space');
          await page.waitForTimeout(300);
          await screenshot(page, `${name}-hint`);
          await page.close();
        } finally {
          if (existsSync(`${marker}.off`)) renameSync(`${marker}.off`, marker);
        }
      }
    }
  }
  await command('set_settings', { value: { theme: 'light', locale: 'en', ui: { onboarded: true } } });
});
