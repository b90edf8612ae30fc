// Read-aloud in the reader, in headless Chromium against the real back end with the tiny test
// voice. "sentences": the sentences of a rendered 100 KB chapter (headings, paragraphs with inline
// markup, ruby) with their offsets, English and Korean, the median of 9. "first audio": from the
// Ctrl+Space key press in the reader to the moment the first sentence is heard (its source starts
// on the audio clock): "cold" right after the first book opens (the back end loads the voice),
// "just opened" right after a book opens once the voice is loaded, "settled" after the reader has
// stayed on the page (warm-up and preheat done). One result per line.
// Run: node bench/readaloud_sentences.mjs (the Release build, or ORVEL_READER_EXE)
import './support/release.mjs';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { epub } from '../e2e/support/epub.mjs';
import { launchBrowser } from '../e2e/support/browser.mjs';
import { callCommand, startServer } from '../e2e/support/server.mjs';
import { AUDIO_FLAGS, installTinyVoice, speechBundle, TINY_VOICE } from '../e2e/support/speech.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const bundle = () => speechBundle(join(here, 'support/readaloud_entry.js'));

/** About `size` characters of chapter markup in the language given. */
function chapter(lang, size) {
  const en = ['The harbour lights came on one by one.', 'Did the ferry wait at the pier?', 'The captain read <em>aloud</em> to the crew!', '“We sail at dawn,” she said.'];
  const ko = ['항구의 불빛이 하나씩 켜졌다.', '배는 부두에서 기다렸을까?', '선장은 선원들에게 <em>소리 내어</em> 읽었다!', '“새벽에 떠난다.” 그녀가 말했다.'];
  const lines = lang === 'ko' ? ko : en;
  let html = '<h1>Chapter</h1>';
  for (let i = 0; html.length < size; i++) {
    if (i % 40 === 39) html += `<h2>Part ${i}</h2>`;
    const ruby = i % 10 === 0 ? ' <ruby>空<rp>(</rp><rt>sora</rt><rp>)</rp></ruby>' : '';
    html += `<p>${lines.join(' ')}${ruby} ${i}.</p>\n`;
  }
  return html;
}

const server = await startServer();
installTinyVoice(server.home);
const browser = await launchBrowser(AUDIO_FLAGS);
try {
  // Sentences of a rendered chapter.
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(server.url);
  await page.evaluate(await bundle());
  for (const lang of ['en', 'ko']) {
    const result = await page.evaluate(({ html, lang }) => {
      const { chapterSentences, sentenceSplitter, TextIndex } = window.__readaloud;
      const root = document.createElement('section');
      root.className = 'ov-chapter';
      root.innerHTML = html;
      document.body.append(root);
      void root.getBoundingClientRect();
      const split = sentenceSplitter(lang);
      split('warm up.');
      const times = [];
      let count = 0;
      for (let i = 0; i < 9; i++) {
        const t0 = performance.now();
        const idx = new TextIndex(root);
        count = chapterSentences(idx, root, { locale: lang, rubyTts: false, split }).length;
        times.push(performance.now() - t0);
      }
      root.remove();
      times.sort((a, b) => a - b);
      return { ms: times[4], count, chars: html.length };
    }, { html: chapter(lang, 100 * 1024), lang });
    console.log(`readaloud_sentences_100kb_${lang}_ms ${result.ms.toFixed(1)} (${result.count} sentences)`);
  }
  await page.close();

  // From the key press to the first sound, through the reader.
  const dir = join(server.home, 'books');
  mkdirSync(dir, { recursive: true });
  const file = join(dir, 'harbour.epub');
  writeFileSync(file, epub({ title: 'Harbour', chapters: [{ title: 'One', body: chapter('en', 20 * 1024) }, { title: 'Two', body: '<p>The end.</p>' }] }));
  const [book] = await callCommand(server, 'add_paths', { paths: [file] });
  await callCommand(server, 'set_settings', {
    value: {
      locale: 'en',
      ui: { onboarded: true },
      reader: { transition: 'none' },
      audio: { backend: 'neural', neuralVoice: TINY_VOICE, neuralSid: 0, autoLang: false, quality: 2 },
    },
  });
  const firstAudio = async (settle) => {
    const reader = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await reader.addInitScript(() => {
      window.__heard = null;
      addEventListener('keydown', (e) => {
        if (e.ctrlKey && e.code === 'Space') window.__pressed = performance.now();
      }, true);
      const start = AudioBufferSourceNode.prototype.start;
      AudioBufferSourceNode.prototype.start = function (when = 0, ...rest) {
        if (window.__pressed !== undefined && window.__heard === null) {
          window.__heard = performance.now() + Math.max(0, when - this.context.currentTime) * 1000;
        }
        return start.call(this, when, ...rest);
      };
    });
    await reader.goto(`${server.url}#read/${book.id}`);
    await reader.waitForFunction(() => /\d/.test(document.querySelector('.ov-page-text')?.textContent ?? ''), null, { timeout: 60000 });
    await reader.waitForTimeout(settle);
    await reader.keyboard.press('Control+Space');
    await reader.waitForFunction(() => window.__heard !== null, null, { timeout: 60000 });
    const ms = await reader.evaluate(() => window.__heard - window.__pressed);
    await reader.close();
    return ms;
  };
  console.log(`readaloud_first_audio_cold_ms ${(await firstAudio(0)).toFixed(1)}`);
  const fresh = [];
  for (let i = 0; i < 5; i++) fresh.push(await firstAudio(0));
  fresh.sort((a, b) => a - b);
  console.log(`readaloud_first_audio_just_opened_ms ${fresh[2].toFixed(1)} (median of 5)`);
  const settled = [];
  for (let i = 0; i < 5; i++) settled.push(await firstAudio(3500));
  settled.sort((a, b) => a - b);
  console.log(`readaloud_first_audio_settled_ms ${settled[2].toFixed(1)} (median of 5)`);
} finally {
  await browser.close();
  await server.stop();
}
