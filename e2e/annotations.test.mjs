// The reader's annotation layer against the real back end: passages selected with the mouse in an
// EPUB and in a PDF are highlighted and painted again after a reload; a note added in the editor
// is found on the all-highlights page, which opens the book at it; a word is looked up in an
// imported StarDict dictionary and saved to the vocabulary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { addPaths, browser, command, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { epub } from './support/epub.mjs';
import { makePdf } from './support/pdfgen.mjs';

let page;
let books;

const para = (n) => Array.from({ length: n }, (_, i) =>
  `<p>Paragraph ${i + 1} tells of gulls over the grey water and the long winter of the northern passage.</p>`).join('\n');

/** A one-word StarDict dictionary: the .ifo, .idx and .dict files. */
function writeDictionary(dir) {
  const definition = Buffer.from('a sheltered port where ships may moor');
  const word = Buffer.from('harbour\0');
  const idx = Buffer.alloc(word.length + 8);
  word.copy(idx);
  idx.writeUInt32BE(0, word.length);
  idx.writeUInt32BE(definition.length, word.length + 4);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'tiny.ifo'),
    `StarDict's dict ifo file\nversion=2.4.2\nbookname=Tiny Harbour Dictionary\nwordcount=1\nidxfilesize=${idx.length}\nsametypesequence=m\n`);
  writeFileSync(join(dir, 'tiny.idx'), idx);
  writeFileSync(join(dir, 'tiny.dict'), definition);
  return join(dir, 'tiny.ifo');
}

useApp({ setup: setUp });

// The file's books and settings.
async function setUp() {
  const added = await addPaths('books', {
    'harbour.epub': epub({
      title: 'The Harbour Book',
      chapters: [
        { title: 'Chapter One', body: `<h1>Chapter One</h1><p>At dawn the <em>harbour</em> was still. A zebra crossed the quay at dawn and nobody saw it leave.</p>${para(6)}` },
        { title: 'Chapter Two', body: `<h1>Chapter Two</h1>${para(4)}` },
      ],
    }),
    'ferry.pdf': makePdf({
      pages: [
        { lines: ['Ferry timetable', '', 'The night ferry leaves the pier at nine sharp.', 'Passengers board from the northern gate.'] },
        { lines: ['Second page', 'Nothing to see here.'] },
      ],
    }),
  });
  books = Object.fromEntries(added.map((b) => [b.format, b.id]));
  await command('annot_dict_import', { ifoPath: writeDictionary(join(server.home, 'dict-src')) });
  await setSettings({
    reader: { layout: 'paged' }, pdf: { layout: 'scroll', fit: 'width' },
    annotations: { onlineDictionary: false },
  });
  page = await browser.newPage({ locale: 'en-US', colorScheme: 'light', viewport: { width: 1200, height: 800 } });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
}

/** Drags the mouse over a phrase of the text inside the root, as a reader selects it. */
async function dragOver(rootSelector, phrase) {
  const box = await page.evaluate(([sel, p]) => {
    const root = document.querySelector(sel);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    let node;
    while ((node = walker.nextNode()) && !node.data.includes(p));
    if (!node) return null;
    const at = node.data.indexOf(p);
    const r = document.createRange();
    r.setStart(node, at);
    r.setEnd(node, at + 1);
    const a = r.getBoundingClientRect();
    r.setStart(node, at + p.length - 1);
    r.setEnd(node, at + p.length);
    const b = r.getBoundingClientRect();
    return { x1: a.left + 1, y1: a.top + a.height / 2, x2: b.right - 1, y2: b.top + b.height / 2 };
  }, [rootSelector, phrase]);
  assert.ok(box, `no "${phrase}" on screen`);
  await page.mouse.move(box.x1, box.y1);
  await page.mouse.down();
  await page.mouse.move((box.x1 + box.x2) / 2, box.y2, { steps: 4 });
  await page.mouse.move(box.x2, box.y2, { steps: 4 });
  await page.mouse.up();
  assert.equal(await page.evaluate(() => getSelection().toString()), phrase);
}

/** The texts of the ranges in a named highlight layer. */
const layer = (name) => page.evaluate((n) => [...(CSS.highlights.get(n) ?? [])].map(String), name);
const waitLayer = (name, text) => page.waitForFunction(([n, t]) => [...(CSS.highlights.get(n) ?? [])].some((r) => String(r) === t), [name, text]);

async function openEpub() {
  await page.goto(`${server.url}#read/${books.epub}`);
  await page.locator('.ov-text-content').getByText('A zebra crossed').waitFor();
}

test('a passage selected in an EPUB is highlighted, kept after a reload, and its note is found on the all-highlights page', async () => {
  await openEpub();
  await dragOver('.ov-text-content', 'zebra crossed the quay');
  const toolbar = page.getByRole('dialog', { name: 'Selection tools' });
  await toolbar.waitFor();
  assert.equal(await toolbar.getByRole('button', { name: 'Dictionary' }).count(), 1);
  await screenshot(page, 'annot-toolbar');
  await toolbar.getByRole('radio', { name: 'Highlight in Green' }).click();
  await toolbar.waitFor({ state: 'detached' });
  await waitLayer('hl-green', 'zebra crossed the quay');

  await page.reload();
  await page.locator('.ov-text-content').getByText('A zebra crossed').waitFor();
  await waitLayer('hl-green', 'zebra crossed the quay');

  // A click on the painted passage opens its editor; the note is saved with the highlight.
  const spot = await page.evaluate(() => {
    const r = [...CSS.highlights.get('hl-green')][0].getClientRects()[0];
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.click(spot.x, spot.y);
  const editor = page.getByRole('dialog', { name: 'Edit highlight' });
  await editor.waitFor();
  await editor.getByRole('textbox').fill('Where did it go?');
  await screenshot(page, 'annot-editor');
  await editor.getByRole('button', { name: 'Save' }).click();
  await editor.waitFor({ state: 'detached' });
  await waitLayer('hl-note', 'zebra crossed the quay');
  const [stored] = await command('annot_list_highlights', { bookId: books.epub });
  assert.deepEqual([stored.kind, stored.chapter, stored.text, stored.color, stored.note], ['text', 0, 'zebra crossed the quay', 'green', 'Where did it go?']);

  // The book's panel lists it under its chapter.
  await page.mouse.move(400, 300);
  await page.mouse.move(420, 320);
  await page.getByRole('button', { name: 'Highlights', exact: true }).click();
  const panel = page.getByRole('dialog', { name: 'Highlights' });
  await panel.getByText('zebra crossed the quay').waitFor();
  assert.match(await panel.innerText(), /Chapter One[\s\S]*Where did it go\?/);
  await screenshot(page, 'annot-panel');
  await panel.getByRole('button', { name: 'Close' }).first().click();

  // On the all-highlights page the note is searchable; opening it goes back to the passage.
  await page.goto(server.url);
  await page.getByRole('button', { name: 'All highlights', exact: true }).first().click();
  await page.locator('.an-hp-page').waitFor();
  await page.getByText('1 highlight from 1 book').waitFor();
  await page.getByRole('searchbox', { name: 'Search text, notes or book titles' }).fill('where DID');
  const card = page.locator('.an-hp-card', { hasText: 'Where did it go?' });
  await card.waitFor();
  await page.getByRole('searchbox', { name: 'Search text, notes or book titles' }).fill('no such words');
  await page.getByText('No matching highlights').waitFor();
  await page.getByRole('searchbox', { name: 'Search text, notes or book titles' }).fill('where did');
  await card.click();
  await page.locator('.ov-text-content').getByText('A zebra crossed').waitFor();
  await waitLayer('hl-flash', 'zebra crossed the quay');
});

test('a passage selected in a PDF is highlighted and painted again after a reload', async () => {
  await page.goto(`${server.url}#read/${books.pdf}`);
  const text = page.locator('.ov-pdf-page[data-page="0"] .textLayer');
  await text.getByText(/night ferry/).waitFor();
  await dragOver('.ov-pdf-page[data-page="0"] .textLayer', 'night ferry leaves');
  const toolbar = page.getByRole('dialog', { name: 'Selection tools' });
  await toolbar.waitFor();
  await toolbar.getByRole('radio', { name: 'Highlight in Pink' }).click();
  const painted = page.locator('.ov-pdf-page[data-page="0"] .ov-pdf-hl.c-pink');
  await painted.first().waitFor();
  const [stored] = await command('annot_list_highlights', { bookId: books.pdf });
  assert.deepEqual([stored.kind, stored.chapter, stored.text], ['pdf', 0, 'night ferry leaves']);
  await page.reload();
  await painted.first().waitFor({ timeout: 15000 });
});

test('a word is looked up in the imported dictionary and saved to the vocabulary', async () => {
  await openEpub();
  await page.locator('.ov-text-content em', { hasText: 'harbour' }).dblclick();
  const toolbar = page.getByRole('dialog', { name: 'Selection tools' });
  await toolbar.waitFor();
  await toolbar.getByRole('button', { name: 'Dictionary' }).click();
  const popup = page.getByRole('dialog', { name: 'Dictionary' });
  await popup.getByText('a sheltered port where ships may moor').waitFor();
  assert.match(await popup.innerText(), /Tiny Harbour Dictionary/);
  await screenshot(page, 'annot-dict');
  await popup.getByRole('button', { name: 'Add to vocabulary' }).click();
  await popup.getByRole('button', { name: 'Added to vocabulary' }).waitFor();
  const words = await command('annot_vocab_list');
  assert.equal(words.length, 1);
  assert.deepEqual([words[0].word, words[0].definition, words[0].bookId], ['harbour', 'a sheltered port where ships may moor', books.epub]);
  assert.match(words[0].sentence, /At dawn the harbour was still\./);
});
