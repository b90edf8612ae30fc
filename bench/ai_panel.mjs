// The assistant panel in headless Chromium against the real back end, with an OpenAI-compatible
// server faked on loopback: a 16 KB explanation streamed at 30 pieces a second (the long tasks
// of the page while it streams), and the names of 30 characters marked in a 100 KB chapter (the
// time from walking the text to registering the highlight, each time the marks are made).
// One result per line.
// Run: node bench/ai_panel.mjs (the Release build, or ORVEL_READER_EXE)
import './support/release.mjs';
import { createServer } from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser } from '../e2e/support/browser.mjs';
import { epub } from '../e2e/support/epub.mjs';
import { callCommand, startServer } from '../e2e/support/server.mjs';

const ANSWER_BYTES = 16 * 1024;
const DELTAS_PER_SECOND = 30;
// Ten seconds of streaming, about 55 characters a piece.
const PIECES = DELTAS_PER_SECOND * 10;
const CHARACTERS = 30;
const CHAPTER_BYTES = 100 * 1024;

const FIRST = ['Ada', 'Bram', 'Cora', 'Dov', 'Elin', 'Fenn', 'Gale', 'Hugo', 'Iris', 'Jory', 'Kael', 'Lena', 'Milo', 'Nora', 'Oren'];
const characters = Array.from({ length: CHARACTERS }, (_, i) => ({
  name: `${FIRST[i % FIRST.length]} ${i < FIRST.length ? 'Marsh' : 'Vale'}`,
  aliases: [FIRST[i % FIRST.length] + (i < FIRST.length ? '' : 'y')],
  description: `Character ${i + 1} of the harbour town.`,
  relations: [{ to: FIRST[(i + 1) % FIRST.length], relation: 'neighbour' }],
}));

function chapterBody() {
  const out = ['<h1>One</h1>'];
  let size = 0;
  for (let i = 0; size < CHAPTER_BYTES; i++) {
    const a = characters[i % CHARACTERS];
    const b = characters[(i * 7 + 3) % CHARACTERS];
    const p = `<p>${a.name} walked along the quay while ${b.aliases[0]} counted crates; the gulls over the grey water cried as the ferry came in, and nobody noticed the tide turning early that evening.</p>`;
    out.push(p);
    size += p.length;
  }
  return out.join('\n');
}

function answerText() {
  const blocks = [];
  let size = 0;
  for (let i = 0; size < ANSWER_BYTES; i++) {
    const block = i % 4 === 0
      ? `## Part ${i / 4 + 1}\n`
      : i % 4 === 3
        ? `- **Point ${i}**: the passage turns on the tide [[${(i % 5) + 1}]].\n- A second point about the harbour and its lights.\n\n`
        : `The sentence speaks of the harbour at dusk, of lamps lit one by one and of the **old captain** reading aloud [[${(i % 5) + 1}]]. It goes on a little longer to make a paragraph.\n\n`;
    blocks.push(block);
    size += block.length;
  }
  return blocks.join('').slice(0, ANSWER_BYTES);
}

// The fake service: whole calls answer the character list, streamed calls the long answer.
const answer = answerText();
const service = await new Promise((resolve) => {
  const srv = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const request = JSON.parse(body || '{}');
      if (!request.stream) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({
          id: 'c1', object: 'chat.completion', model: 'bench',
          choices: [{ index: 0, message: { role: 'assistant', content: JSON.stringify({ characters }) }, finish_reason: 'stop' }],
          usage: { prompt_tokens: 100, completion_tokens: 100, total_tokens: 200 },
        }));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      const size = Math.ceil(answer.length / PIECES);
      let at = 0;
      const timer = setInterval(() => {
        if (at >= answer.length) {
          clearInterval(timer);
          res.write(`data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`);
          res.end('data: [DONE]\n\n');
          return;
        }
        const content = answer.slice(at, at + size);
        at += size;
        res.write(`data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content } }] })}\n\n`);
      }, 1000 / DELTAS_PER_SECOND);
      res.on('close', () => clearInterval(timer));
    });
  });
  srv.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${srv.address().port}/v1`, close: () => srv.close() }));
});

// Long tasks of the page, and the time from walking the text container to registering the
// names' highlight.
function instrument() {
  window.__long = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push({ start: e.startTime, ms: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  window.__marks = [];
  let start = null;
  const walker = Document.prototype.createTreeWalker;
  Document.prototype.createTreeWalker = function (root, ...rest) {
    if (root?.classList?.contains('ov-text-content')) start = performance.now();
    return walker.call(this, root, ...rest);
  };
  const set = HighlightRegistry.prototype.set;
  HighlightRegistry.prototype.set = function (name, highlight) {
    const out = set.call(this, name, highlight);
    if (name === 'ai-names' && start !== null) {
      window.__marks.push({ ms: performance.now() - start, ranges: highlight.size });
      start = null;
    }
    return out;
  };
}

const server = await startServer({ no_proxy: '*', NO_PROXY: '*' });
const browser = await launchBrowser();
try {
  await callCommand(server, 'set_settings', {
    value: {
      locale: 'en', theme: 'light', ui: { onboarded: true }, reader: { layout: 'scroll' },
      ai: { provider: 'compatible', providers: [{ id: 'compatible', model: 'bench', visionModel: '', baseUrl: service.url }] },
    },
  });
  const dir = join(server.home, 'books');
  mkdirSync(dir, { recursive: true });
  const file = join(dir, 'harbour.epub');
  writeFileSync(file, epub({ title: 'Harbour', chapters: [{ title: 'One', body: chapterBody() }, { title: 'Two', body: '<h1>Two</h1><p>The end.</p>' }] }));
  const [book] = await callCommand(server, 'add_paths', { paths: [file] });
  await callCommand(server, 'save_progress', { id: book.id, position: 'c:0:0.05000', progress: 0.02 });
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.addInitScript(instrument);
  await page.goto(`${server.url}#read/${book.id}`);
  await page.locator('.ov-page-text').filter({ hasText: /\d/ }).waitFor({ timeout: 60000 });
  const panel = page.locator('.ov-panel-ai');
  const openPanel = async () => {
    await page.mouse.move(300, 300);
    await page.mouse.move(340, 330);
    await page.getByRole('button', { name: 'AI Assistant', exact: true }).click();
    await panel.waitFor();
  };

  // Names: the list through the characters tab, then the switch.
  await openPanel();
  await panel.getByRole('tab', { name: 'Characters' }).click();
  await panel.getByRole('button', { name: 'List characters' }).click();
  await page.waitForFunction((n) => document.querySelectorAll('.ai-char').length === n, CHARACTERS, { timeout: 60000 });
  await panel.getByRole('switch', { name: 'Mark characters in text' }).click();
  await page.waitForFunction(() => window.__marks.length > 0, null, { timeout: 30000 });
  await panel.getByRole('button', { name: 'Close' }).click();
  // Scrolling moves the position and lets the chapter grow: each is marked again.
  for (let i = 0; i < 10; i++) {
    await page.keyboard.press('PageDown');
    await page.waitForTimeout(150);
  }
  await page.waitForTimeout(1000);
  const marks = await page.evaluate(() => window.__marks);
  const times = marks.map((m) => m.ms).sort((a, b) => a - b);
  const chapterChars = await page.evaluate(() => document.querySelector('.ov-text-content')?.textContent.length ?? 0);
  console.log(`ai_panel_names_rendered_text_chars ${chapterChars}`);
  console.log(`ai_panel_names_markings ${marks.length}`);
  console.log(`ai_panel_names_ranges ${Math.max(...marks.map((m) => m.ranges))}`);
  console.log(`ai_panel_names_mark_first_ms ${marks[0].ms.toFixed(2)}`);
  console.log(`ai_panel_names_mark_median_ms ${times[Math.floor(times.length / 2)].toFixed(2)}`);
  console.log(`ai_panel_names_mark_max_ms ${times.at(-1).toFixed(2)}`);

  // Streaming: an explanation of a selected sentence, with the names unmarked and the reader
  // settled, so that the long tasks are the stream's.
  await openPanel();
  await panel.getByRole('tab', { name: 'Characters' }).click();
  await panel.getByRole('switch', { name: 'Mark characters in text' }).click();
  await panel.getByRole('button', { name: 'Close' }).click();
  await page.waitForTimeout(2000);
  await page.evaluate(() => {
    const p = document.querySelector('.ov-text-content p');
    const range = document.createRange();
    range.selectNodeContents(p);
    document.getSelection().removeAllRanges();
    document.getSelection().addRange(range);
  });
  await openPanel();
  await panel.getByRole('tab', { name: 'Explain' }).click();
  const from = await page.evaluate(() => performance.now());
  await panel.getByRole('button', { name: 'Explain', exact: true }).click();
  await panel.locator('.ai-footer').waitFor({ timeout: 120000 });
  const { to, long, shown } = await page.evaluate(() => ({
    to: performance.now(), long: window.__long, shown: document.querySelector('.ov-panel-ai .ai-answer')?.textContent.length ?? 0,
  }));
  const during = long.filter((l) => l.start >= from && l.start <= to);
  console.log(`ai_panel_stream_seconds ${((to - from) / 1000).toFixed(1)}`);
  console.log(`ai_panel_stream_answer_chars ${shown}`);
  console.log(`ai_panel_stream_long_tasks ${during.length}`);
  console.log(`ai_panel_stream_longest_task_ms ${(during.length ? Math.max(...during.map((l) => l.ms)) : 0).toFixed(1)}`);
} finally {
  await browser.close();
  await server.stop();
  service.close();
}
