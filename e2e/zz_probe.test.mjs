import { test } from 'node:test';
import { existsSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { addEpubs, browser, server, setSettings, useApp } from './support/app.mjs';
import { epub } from './support/epub.mjs';
import { AUDIO_FLAGS, fakeSpeechSynthesis, installTinyVoice, TINY_VOICE } from './support/speech.mjs';
const filler = (n) => Array.from({ length: n }, (_, i) => `<p>Paragraph ${i + 1} tells of the harbour. The ferry waits at pier ${i + 1} for the evening tide.</p>`).join('');
let books;
useApp({ setup: async () => { installTinyVoice(server.home); books = await addEpubs({ long: epub({ title: 'Long', chapters: [{ title: 'Long', body: `<h1>Long</h1>${filler(120)}` }] }) }); }, browserArgs: AUDIO_FLAGS });
const NEURAL = { backend: 'neural', neuralVoice: TINY_VOICE, neuralSid: 0, autoLang: false, quality: 2 };
async function open(init = []) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
  for (const s of init) await page.addInitScript(s);
  const t0 = Date.now();
  page.on('request', (r) => { const m = /\/ipc\/([a-z_]+)/.exec(r.url()); if (m) console.log('REQ', m[1], Date.now() - t0); });
  page.on('requestfinished', (r) => { const m = /\/ipc\/([a-z_]+)/.exec(r.url()); if (m) console.log('FIN', m[1], Date.now() - t0); });
  await page.goto(`${server.url}#read/${books.long}`);
  await page.locator('.ov-text-content .ov-chapter').first().waitFor();
  return page;
}
test('probe', { timeout: 300000 }, async () => {
  const marker = join(server.home, '.local/share/com.orvel.reader/tts/voices', TINY_VOICE, '.installed');
  for (let i = 0; i < 2; i++) {
    await setSettings({ audio: NEURAL, reader: { transition: 'none' } });
    let page = await open();
    await page.keyboard.press('Control+Space');
    await page.waitForFunction(() => (CSS.highlights.get('tts')?.size ?? 0) > 0, null, { timeout: 30000 });
    await page.waitForTimeout(1500);
    await page.close();
    renameSync(marker, `${marker}.off`);
    await setSettings({ reader: { transition: 'none' } });
    page = await open([fakeSpeechSynthesis]);
    const t = Date.now();
    await page.keyboard.press('Control+Space');
    await page.locator('.ov-tts-bar .rab-hint, .rab-hint').first().waitFor({ timeout: 120000 });
    console.log('HINT after', Date.now() - t);
    await page.close();
    renameSync(`${marker}.off`, marker);
  }
});
