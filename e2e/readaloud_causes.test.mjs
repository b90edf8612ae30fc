// Read-aloud failures in Chromium against the real back end say their cause: a web view without
// any voice, and a Korean book where only English voices are installed (with the offer of the
// catalogue's Korean offline voice). Screenshots of the bar with the message.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addEpubs, browser, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { epub } from './support/epub.mjs';
import { fakeSpeechSynthesis } from './support/speech.mjs';

let books;
useApp({
  setup: async () => {
    books = await addEpubs({
      korean: epub({ title: '항구', lang: 'ko', chapters: [{ title: '항구', body: '<p>항구에 불이 켜졌다. 배가 늦게 떠났다.</p>' }] }),
    });
  },
});

const cases = [
  ['a web view without voices', [], 'No voices available'],
  ['only English voices for a Korean book', ['en'], 'No voice on this computer reads Korean.'],
];

for (const [name, langs, message] of cases) {
  test(`read-aloud says so when there are ${name}`, { timeout: 90000 }, async () => {
    await setSettings({ audio: { backend: 'system' } });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
    try {
      await page.addInitScript(fakeSpeechSynthesis, langs);
      await page.goto(`${server.url}#read/${books.korean}`);
      await page.locator('.ov-text-content .ov-chapter').first().waitFor();
      await page.keyboard.press('Control+Space');
      const error = page.getByTestId('read-aloud-bar').locator('.rab-error');
      await error.waitFor({ timeout: 30000 });
      assert.match(await error.textContent(), new RegExp(message.replace(/[.]/g, '\\.')));
      assert.doesNotMatch(await error.textContent(), /speakers/);
      if (langs.length > 0) {
        // The catalogue's Korean voice is offered: by the card above the bar, or beside the message.
        await page.getByTestId('read-aloud-bar').locator('.rab-offer, .rab-hint .btn-primary').first().waitFor();
      }
    } finally {
      await page.close();
    }
  });
}

for (const locale of ['en', 'ko']) {
  for (const theme of ['light', 'dark']) {
    for (const width of [800, 1400]) {
      test(`screenshot of the bar naming a language without a voice (${locale}, ${theme}, ${width} px)`, { timeout: 90000 }, async () => {
        await setSettings({ locale, theme, audio: { backend: 'system' } });
        const page = await browser.newPage({ viewport: { width, height: 800 }, locale: locale === 'ko' ? 'ko-KR' : 'en-US' });
        try {
          await page.addInitScript(fakeSpeechSynthesis, ['en']);
          await page.goto(`${server.url}#read/${books.korean}`);
          await page.locator('.ov-text-content .ov-chapter').first().waitFor();
          await page.keyboard.press('Control+Space');
          const bar = page.getByTestId('read-aloud-bar');
          await bar.locator('.rab-error').waitFor({ timeout: 30000 });
          await screenshot(page, `readaloud-no-lang-voice-${locale}-${theme}-${width}`);
          // Nothing in the bar is wider than the bar itself.
          const overflow = await bar.evaluate((el) => {
            const right = el.getBoundingClientRect().right + 1;
            return [...el.querySelectorAll('*')].filter((n) => n.getBoundingClientRect().right > right).map((n) => n.className);
          });
          assert.deepEqual(overflow, []);
        } finally {
          await page.close();
        }
      });
    }
  }
}
