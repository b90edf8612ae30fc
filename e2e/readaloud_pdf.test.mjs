// Read-aloud in the PDF viewer, in Chromium against the real back end with the page's speech
// synthesiser standing in for the system voices: the sentence being read is marked in the page's
// text layer, and the time left covers the document from the reading place, not one page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addPaths, browser, server, setSettings, useApp } from './support/app.mjs';
import { makePdf } from './support/pdfgen.mjs';
import { fakeSpeechSynthesis } from './support/speech.mjs';

const PAGES = 17;
const line = (p, n) => `Line ${n} of page ${p + 1} tells of the harbour and the ferry.`;
let id;

useApp({
  setup: async () => {
    const pdf = makePdf({
      pages: Array.from({ length: PAGES }, (_, p) => ({ lines: [`Page ${p + 1} begins here.`, ...Array.from({ length: 10 }, (_, n) => line(p, n + 1))] })),
    });
    [{ id }] = await addPaths('books', { 'harbour.pdf': pdf });
  },
});

/** Minutes in an estimate such as "About 1 hr 5 min to the end". */
function minutes(text) {
  const h = /(\d+)\s*hr/.exec(text);
  const m = /(\d+)\s*min/.exec(text);
  return (h ? Number(h[1]) * 60 : 0) + (m ? Number(m[1]) : 0);
}

test('PDF read-aloud marks the sentence on the page and estimates the rest of the document', { timeout: 120000 }, async () => {
  await setSettings({ audio: { backend: 'system' }, tts: { mark: 'sentence' } });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, locale: 'en-US' });
  try {
    await page.addInitScript(fakeSpeechSynthesis);
    await page.goto(`${server.url}#read/${id}`);
    await page.locator('.ov-pdf-page[data-page="0"] .textLayer').getByText('Page 1 begins here.').waitFor({ timeout: 30000 });
    await page.keyboard.press('Control+Space');
    await page.getByTestId('read-aloud-bar').waitFor();
    const squeeze = (s) => s.replace(/\s+/g, '');
    const marked = async () => page.evaluate(() => [...(CSS.highlights.get('tts') ?? [])].map(String));
    for (const want of ['Page 1 begins here.', line(0, 1)]) {
      await page.waitForFunction(
        (w) => [...(CSS.highlights.get('tts') ?? [])].some((r) => String(r).replace(/\s+/g, '') === w),
        squeeze(want), { timeout: 30000 });
    }
    // The mark lies in the first page's text layer.
    const inLayer = await page.evaluate(() => {
      const r = [...(CSS.highlights.get('tts') ?? [])][0];
      const el = r?.startContainer.parentElement;
      return !!el?.closest('.ov-pdf-page[data-page="0"] .textLayer');
    });
    assert.ok(inLayer, `marked: ${JSON.stringify(await marked())}`);
    const est = page.locator('.rab-est > span');
    await est.nth(1).waitFor();
    const chapter = minutes(await est.nth(0).textContent());
    const book = minutes(await est.nth(1).textContent());
    // The stand-in voice reads a page in well under a minute (some 520 letters at 60 ms each);
    // the document's estimate counts all its pages.
    assert.ok(chapter <= 1 && book >= 6, `page ${chapter} min, document ${book} min`);
  } finally {
    await page.close();
  }
});
