// The assistant panel against the real back end and the real llama.cpp server with its tiny
// model (which answers "Ok [[1]]." to everything): first use without a key, the summary with its
// footer kept on reopening, the character list and its saved result, a question with sources
// whose citation moves the reader, explaining a selection or a text sent by the window event,
// stopping a stream that went quiet and marking the names of a character list (an
// OpenAI-compatible loopback server that answers a list, or streams the start of an answer and
// then nothing), and a PDF question that carries the pages read so far.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { addPaths, browser, command, server, setSettings, useApp } from './support/app.mjs';
import { llamaServerSkip, startLlamaServer } from './support/ai-servers.mjs';
import { screenshot } from './support/browser.mjs';
import { epub } from './support/epub.mjs';
import { makePdf } from './support/pdfgen.mjs';
import { showBars } from './support/reader.mjs';

const skip = llamaServerSkip;
let page;
let books;
let llama;
let quiet;
let scripted;

const para = (n, what) => Array.from({ length: n }, (_, i) => `<p>${what} Paragraph ${i + 1} goes on about the weather at sea.</p>`).join('\n');
const CHAPTERS = [
  { title: 'One', body: `<h1>One</h1><p>The lighthouse keeper Marlow kept a brass telescope by the lamp.</p>${para(8, 'Waves broke on the rocks.')}` },
  { title: 'Two', body: `<h1>Two</h1><p>Edith sailed the ferry across the bay every morning.</p>${para(8, 'Gulls circled the mast.')}` },
  { title: 'Three', body: `<h1>Three</h1><p>The storm came in from the west before supper.</p>${para(8, 'Rain drummed on the deck.')}` },
];
const PDF_PAGES = 30;
const pdfLine = (i) => `Ledger page ${i + 1} records cargo number ${1000 + i}.`;

const CAST = [
  { name: 'Marlow', aliases: ['the keeper'], description: 'Keeps the lighthouse.', relations: [{ to: 'Edith', relation: 'friend' }] },
  { name: 'Edith', aliases: [], description: 'Sails the ferry.', relations: [] },
  ...['Ansel', 'Birdie', 'Casimir', 'Dagny', 'Ezra', 'Fable'].map((name) => ({
    name, aliases: [`${name[0]}.`], description: 'A sailor of the bay.', relations: [{ to: 'Marlow', relation: 'crew' }],
  })),
];

/**
 * An OpenAI-compatible chat server on loopback that answers whole calls with a character list,
 * and streams the start of an answer and then sends nothing more until the client goes away, as
 * a stalled service does.
 */
function startQuietServer() {
  return new Promise((resolve) => {
    const open = new Set();
    const srv = createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        if (!JSON.parse(body || '{}').stream) {
          // Whole calls (the character list) are answered at once.
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({
            id: 'c1', object: 'chat.completion', model: 'tiny',
            choices: [{ index: 0, message: { role: 'assistant', content: JSON.stringify({ characters: CAST }) }, finish_reason: 'stop' }],
            usage: { prompt_tokens: 120, completion_tokens: 40, total_tokens: 160 },
          }));
          return;
        }
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
        const piece = (content) =>
          res.write(`data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content } }] })}\n\n`);
        // The program passes text on in batches: the second piece, well after the first, sends it.
        piece('Thinking about it');
        setTimeout(() => res.writable && piece(' '), 300);
        open.add(res);
        res.on('close', () => open.delete(res));
      });
    });
    srv.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${srv.address().port}/v1`,
      stop: () => new Promise((r) => {
        for (const res of open) res.destroy();
        srv.close(() => r());
      }),
    }));
  });
}

/**
 * An OpenAI-compatible chat server on loopback standing in for a cloud service: it notes the
 * model of every call, and streams a whole answer, or, once `stall` is set, the start of one and
 * then nothing.
 */
function startScriptedServer() {
  return new Promise((resolve) => {
    const open = new Set();
    const state = { models: [], stall: false };
    const srv = createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        const call = JSON.parse(body || '{}');
        state.models.push(call.model);
        if (!call.stream) {
          // Whole calls (the summary's steps over the chapters) are answered at once.
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({
            id: 's1', object: 'chat.completion', model: call.model,
            choices: [{ index: 0, message: { role: 'assistant', content: 'Marlow keeps the lighthouse.' }, finish_reason: 'stop' }],
            usage: { prompt_tokens: 50, completion_tokens: 10, total_tokens: 60 },
          }));
          return;
        }
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
        const chunk = (delta, finish = null) => res.write(`data: ${JSON.stringify({
          id: 's1', object: 'chat.completion.chunk', model: call.model, choices: [{ index: 0, delta, finish_reason: finish }],
        })}\n\n`);
        if (!state.stall) {
          chunk({ role: 'assistant', content: 'The keeper Marlow tends the lamp.' });
          chunk({}, 'stop');
          res.end('data: [DONE]\n\n');
          return;
        }
        chunk({ content: 'A new start' });
        setTimeout(() => res.writable && chunk({ content: ' ' }), 300);
        open.add(res);
        res.on('close', () => open.delete(res));
      });
    });
    srv.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${srv.address().port}/v1`,
      state,
      stop: () => new Promise((r) => {
        for (const res of open) res.destroy();
        srv.close(() => r());
      }),
    }));
  });
}

useApp({ setup: setUp });

async function setUp() {
  const added = await addPaths('books', {
    'harbour.epub': epub({ title: 'Harbour Tales', chapters: CHAPTERS }),
    'ledger.pdf': makePdf({ pages: Array.from({ length: PDF_PAGES }, (_, i) => ({ lines: [pdfLine(i), 'Nothing else happened that day.'] })) }),
  });
  books = Object.fromEntries(added.map((b) => [b.format, b.id]));
  // Reading in the third chapter, so that the first two count as read.
  await command('save_progress', { id: books.epub, position: 'c:2:0.50000', progress: 0.8 });
  await command('save_progress', { id: books.pdf, position: 'p:12:0.0000', progress: 0.4 });
  await setSettings({ reader: { layout: 'scroll' } });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
}

before(async () => {
  scripted = await startScriptedServer();
  if (skip) return;
  llama = await startLlamaServer();
  quiet = await startQuietServer();
});
after(async () => {
  await llama?.stop();
  await quiet?.stop();
  await scripted?.stop();
});

const useService = (provider, baseUrl) =>
  setSettings({ reader: { layout: 'scroll' }, ai: { provider, providers: [{ id: provider, model: 'tiny', visionModel: '', baseUrl }] } });

const panel = () => page.locator('.ov-panel-ai');
const tab = (name) => panel().getByRole('tab', { name, exact: true });

// A fresh load each time, so that the interface reads the settings the test has just stored.
async function openBook(id, position) {
  await page.goto('about:blank');
  if (position) await command('save_progress', { id, position, progress: 0.5 });
  await page.goto(`${server.url}#read/${id}`);
  await page.locator('.ov-page-text').filter({ hasText: /\d/ }).waitFor({ timeout: 30000 });
}

async function openPanel() {
  await showBars(page);
  await page.getByRole('button', { name: 'AI Assistant', exact: true }).click();
  await panel().waitFor();
}

async function closePanel() {
  await panel().getByRole('button', { name: 'Close' }).click();
  await panel().waitFor({ state: 'detached' });
}

test('without a key for the default service the panel offers the setup', { skip }, async () => {
  await openBook(books.epub);
  await openPanel();
  await panel().getByText('Turn on the AI Assistant?').waitFor();
  await panel().getByText('Sent only on request, and only up to where you’ve read.').waitFor();
  assert.equal(await panel().getByRole('tablist').count(), 0);
  await panel().locator('.ai-setup').waitFor();
  await screenshot(page, 'ai-panel-onboarding');
});

test('the summary streams the model answer with its cost and is kept on reopening', { skip }, async () => {
  await useService('llamacpp', `${llama.url}/v1`);
  await openBook(books.epub);
  await openPanel();
  await tab('Summary').waitFor();
  await panel().getByRole('button', { name: 'Summarize so far' }).click();
  const footer = panel().locator('.ai-footer');
  await footer.waitFor({ timeout: 90000 });
  assert.match(await footer.textContent(), /^[\d,]+ tokens · about \$0$/);
  assert.equal(await panel().locator('.ai-answer').textContent(), 'Ok [1].');
  await panel().getByRole('button', { name: 'Re-summarize from here' }).waitFor();
  await screenshot(page, 'ai-panel-summary');
  await closePanel();
  await openPanel();
  assert.equal(await panel().locator('.ai-answer').textContent(), 'Ok [1].');
  assert.match(await footer.textContent(), /about \$0$/);
});

test('the character list finds nobody yet, and asking again gives the saved result', { skip }, async () => {
  await tab('Characters').click();
  await panel().getByRole('button', { name: 'List characters' }).click();
  await panel().getByText('No characters found yet.').waitFor({ timeout: 90000 });
  await panel().locator('.ai-footer').filter({ hasText: /tokens/ }).waitFor({ timeout: 90000 });
  await panel().getByRole('button', { name: 'Update from here' }).click();
  await panel().getByText('Saved result · no extra cost').waitFor({ timeout: 30000 });
  await panel().getByText('No characters found yet.').waitFor();
  await screenshot(page, 'ai-panel-characters');
});

test('a question shows its sources, and its citation moves the reader', { skip }, async () => {
  await tab('Ask').click();
  const input = panel().getByRole('textbox', { name: 'Ask the book (Enter to send)' });
  await input.fill('Who keeps the lighthouse telescope?');
  await input.press('Enter');
  assert.equal(await input.inputValue(), '');
  await panel().locator('.ai-q').filter({ hasText: 'Who keeps the lighthouse telescope?' }).waitFor();
  const sources = panel().locator('.ai-sources summary');
  await sources.waitFor({ timeout: 90000 });
  assert.match(await sources.textContent(), /^\d+ source passages?$/);
  await sources.click();
  const first = panel().locator('.ai-source').first();
  assert.match(await first.textContent(), /^1/);
  assert.match(await first.textContent(), /…$/);
  await screenshot(page, 'ai-panel-ask');
  assert.equal(await page.locator('.ov-chapter-label').textContent(), 'Three');
  await panel().getByRole('button', { name: '[1]', exact: true }).click();
  await panel().waitFor({ state: 'detached' });
  // The bars may hide meanwhile: the label counts, not whether it shows.
  await page.locator('.ov-chapter-label').filter({ hasText: /^One$/ }).waitFor({ state: 'attached' });
});

/** Selects the words `text` inside the reader's text. */
async function selectText(text) {
  await page.evaluate((want) => {
    const root = document.querySelector('.ov-text-content');
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const at = n.data.indexOf(want);
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(n, at);
      range.setEnd(n, at + want.length);
      const sel = document.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      return;
    }
    throw new Error(`no text ${want}`);
  }, text);
}

test('a selection is explained', { skip }, async () => {
  await selectText('brass telescope');
  await openPanel();
  await tab('Explain').click();
  await panel().locator('.ai-quote').filter({ hasText: /^brass telescope$/ }).waitFor();
  await panel().getByRole('button', { name: 'Explain', exact: true }).click();
  await panel().locator('.ai-footer').waitFor({ timeout: 90000 });
  assert.equal(await panel().locator('.ai-answer').textContent(), 'Ok [1].');
  await screenshot(page, 'ai-panel-explain');
});

test('another part of the program can ask the panel to explain a text', { skip }, async () => {
  await closePanel();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('orvel:ai', {
    detail: { text: 'Edith sailed the ferry across the bay every morning.', action: 'define' },
  })));
  await panel().locator('.ai-quote').filter({ hasText: /^Edith sailed the ferry/ }).waitFor();
  assert.equal(await tab('Explain').getAttribute('aria-selected'), 'true');
  assert.equal(await panel().getByRole('button', { name: 'Define' }).getAttribute('aria-pressed'), 'true');
  await panel().locator('.ai-footer').waitFor({ timeout: 90000 });
  assert.equal(await panel().locator('.ai-answer').textContent(), 'Ok [1].');
});

test('Stop ends a stream that went quiet with "Cancelled."', { skip }, async () => {
  await useService('compatible', quiet.url);
  await openBook(books.epub, 'c:2:0.50000');
  await selectText('storm came in from the west');
  await openPanel();
  await tab('Explain').click();
  await panel().getByRole('button', { name: 'Translate', exact: true }).click();
  await panel().locator('.ai-answer').filter({ hasText: 'Thinking about it' }).waitFor({ timeout: 30000 });
  await panel().getByRole('button', { name: 'Stop' }).click();
  await panel().locator('.ai-error').filter({ hasText: /^Cancelled\.$/ }).waitFor({ timeout: 30000 });
  await panel().getByRole('button', { name: 'Translate', exact: true }).waitFor();
  assert.equal(await panel().getByRole('button', { name: 'Stop' }).count(), 0);
});

test('the names of listed characters are marked in the text and show their card', { skip }, async () => {
  await openBook(books.epub, 'c:1:0.00000');
  await openPanel();
  await tab('Characters').click();
  await panel().getByRole('button', { name: 'List characters' }).click();
  await panel().locator('.ai-char').nth(7).waitFor({ timeout: 30000 });
  assert.equal(await panel().locator('.ai-char').first().locator('.ai-rel-chip').textContent(), 'Edith · friend');
  assert.equal(await panel().locator('.ai-char').nth(2).locator('.ai-char-aliases').textContent(), ' · A.');
  // More than six: a filter by name, alias or description.
  const filter = panel().getByRole('searchbox', { name: 'Find by character name' });
  await filter.fill('  FERRY ');
  await page.waitForFunction(() => document.querySelectorAll('.ai-char').length === 1);
  assert.deepEqual(await panel().locator('.ai-char strong').allTextContents(), ['Edith']);
  await filter.fill('');
  await panel().locator('.ai-char').nth(7).waitFor();
  await screenshot(page, 'ai-panel-characters-list');
  await panel().getByRole('switch', { name: 'Mark characters in text' }).click();
  await closePanel();
  await page.waitForFunction(() => (CSS.highlights.get('ai-names')?.size ?? 0) > 0, null, { timeout: 30000 });
  // The first marked name in view.
  const box = await page.evaluate(() => {
    for (const marked of CSS.highlights.get('ai-names')) {
      const range = document.createRange();
      range.setStart(marked.startContainer, marked.startOffset);
      range.setEnd(marked.endContainer, marked.endOffset);
      const r = range.getBoundingClientRect();
      if (r.top > 50 && r.bottom < innerHeight - 50) return { text: range.toString(), x: r.left + r.width / 2, y: r.top + r.height / 2 };
    }
    return null;
  });
  assert.equal(box?.text, 'Edith');
  await page.mouse.move(box.x - 40, box.y + 200);
  await page.mouse.move(box.x, box.y);
  const card = page.locator('.ai-name-card');
  await card.waitFor();
  assert.equal(await card.locator('strong').textContent(), 'Edith');
  assert.equal(await card.locator('p').textContent(), 'Sails the ferry.');
  await screenshot(page, 'ai-panel-names');
  await page.mouse.move(box.x, box.y + 120);
  await card.waitFor({ state: 'detached' });
  await openPanel();
  await tab('Characters').click();
  await panel().getByRole('switch', { name: 'Mark characters in text' }).click();
  await page.waitForFunction(() => !CSS.highlights.has('ai-names'));
  await closePanel();
});

test('a PDF question sends the pages read so far', { skip }, async () => {
  await useService('llamacpp', `${llama.url}/v1`);
  const sent = [];
  const record = (req) => {
    if (req.url().endsWith('/ipc/ai_run')) sent.push(JSON.parse(req.postData()).req);
  };
  page.on('request', record);
  try {
    await page.goto('about:blank');
    await page.goto(`${server.url}#read/${books.pdf}`);
    await page.locator('.ov-page-text').filter({ hasText: /^13 \// }).waitFor({ timeout: 30000 });
    await openPanel();
    await tab('Ask').click();
    const input = panel().getByRole('textbox', { name: 'Ask the book (Enter to send)' });
    await input.fill('Which cargo number is on the ledger?');
    await panel().getByRole('button', { name: 'Send' }).click();
    await panel().locator('.ai-turn .ai-footer').waitFor({ timeout: 90000 });
    assert.equal(sent.length, 1);
    assert.equal(sent[0].task, 'ask');
    assert.deepEqual(sent[0].upto, { chapter: 1, ratio: 1 });
    assert.equal(sent[0].pages.length, 13);
    assert.match(sent[0].pages[0], /^Ledger page 1 records cargo number 1000\./);
    assert.match(sent[0].pages[12], /^Ledger page 13 records cargo number 1012\./);
    await panel().getByRole('button', { name: '[1]', exact: true }).waitFor();
  } finally {
    page.off('request', record);
  }
});

test('a service without a chosen model is asked with its own default; Stop keeps the summary and ends a stalled answer', async () => {
  // DeepSeek at a loopback address: a cloud service with a catalogue default and no saved model.
  await command('ai_set_key', { key: 'sk-test-0123456789', provider: 'deepseek' });
  await setSettings({ reader: { layout: 'scroll' }, ai: { provider: 'deepseek', providers: [{ id: 'deepseek', model: '', visionModel: '', baseUrl: scripted.url }] } });
  scripted.state.stall = false;
  await openBook(books.epub, 'c:2:0.50000');
  await openPanel();
  await tab('Summary').click();
  await panel().getByRole('button', { name: 'Summarize so far' }).click();
  await panel().locator('.ai-footer').waitFor({ timeout: 30000 });
  const summary = panel().locator('.ai-answer');
  assert.equal(await summary.textContent(), 'The keeper Marlow tends the lamp.');
  assert.deepEqual([...new Set(scripted.state.models)], ['deepseek-chat']);

  // Regenerate stalls after its first words; Stop brings the earlier summary back.
  scripted.state.stall = true;
  await panel().getByRole('button', { name: 'Regenerate' }).click();
  await summary.filter({ hasText: /^A new start/ }).waitFor({ timeout: 30000 });
  await panel().getByRole('button', { name: 'Stop' }).click();
  await summary.filter({ hasText: /^The keeper Marlow tends the lamp\.$/ }).waitFor({ timeout: 30000 });
  await panel().getByRole('button', { name: 'Regenerate' }).waitFor();
  assert.equal(await panel().getByRole('button', { name: 'Stop' }).count(), 0);

  // A question whose answer stalls once it has begun streaming can be stopped too.
  await tab('Ask').click();
  const input = panel().getByRole('textbox', { name: 'Ask the book (Enter to send)' });
  await input.fill('Who tends the lamp?');
  await input.press('Enter');
  const turn = panel().locator('.ai-turn').last();
  await turn.locator('.ai-answer').filter({ hasText: /^A new start/ }).waitFor({ timeout: 30000 });
  await turn.getByRole('button', { name: 'Stop' }).click();
  await turn.locator('.ai-error').filter({ hasText: /^Cancelled\.$/ }).waitFor({ timeout: 30000 });
  assert.equal(await turn.getByRole('button', { name: 'Stop' }).count(), 0);
  await input.fill('And who sails the ferry?');
  assert.equal(await panel().getByRole('button', { name: 'Send' }).isEnabled(), true);
  await screenshot(page, 'ai-panel-ask-stopped');
  await command('ai_set_key', { key: '', provider: 'deepseek' });
});

// The four tabs in both themes and two languages, narrow and wide, for looking at.
test('screenshots of the four tabs', { skip: skip || (!process.env.E2E_SCREENSHOTS && 'E2E_SCREENSHOTS is not set') }, async () => {
  const tabs = page.locator('.ov-panel-ai [role=tab]');
  for (const locale of ['en', 'ko']) {
    for (const theme of ['light', 'dark']) {
      await setSettings({ theme, locale, reader: { layout: 'scroll' }, ai: { provider: 'llamacpp', providers: [{ id: 'llamacpp', model: 'tiny', visionModel: '', baseUrl: `${llama.url}/v1` }] } });
      await page.setViewportSize({ width: 1366, height: 820 });
      await openBook(books.epub, 'c:2:0.50000');
      // Another part of the program asks for an explanation: the panel opens and runs it.
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('orvel:ai', { detail: { text: 'The storm came in from the west before supper.', action: 'explain' } })));
      await panel().locator('.ai-footer').waitFor({ timeout: 90000 });
      await tabs.nth(0).click();
      await panel().locator('.ai-view > .btn-primary').click();
      await panel().locator('.ai-footer').waitFor({ timeout: 90000 });
      await tabs.nth(1).click();
      await panel().locator('.ai-view > .btn-primary').click();
      await panel().locator('.ai-footer').waitFor({ timeout: 90000 });
      await tabs.nth(2).click();
      const input = panel().locator('.ai-compose textarea');
      await input.fill(locale === 'ko' ? '등대지기는 누구인가요?' : 'Who keeps the lighthouse?');
      await input.press('Enter');
      await panel().locator('.ai-turn .ai-footer').waitFor({ timeout: 90000 });
      await panel().locator('.ai-sources summary').click();
      for (const [width, height] of [[1366, 820], [560, 760]]) {
        await page.setViewportSize({ width, height });
        for (let i = 0; i < 4; i++) {
          await tabs.nth(i).click();
          await screenshot(page, `ai-tab${i}-${locale}-${theme}-${width}`);
        }
      }
    }
  }
});
