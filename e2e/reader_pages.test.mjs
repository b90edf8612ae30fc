// The text reader's pages as a reader meets them: a double-click at a page's edge selects a word
// instead of turning, a bookmark reopens the page it was made on, a right-to-left picture scroll
// opens at its start and reads forward, and Japanese text is set in the CJK fonts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addEpubs, browser, command, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { drawPage } from './support/comicgen.mjs';
import { epub } from './support/epub.mjs';
import { pageText, showBars, waitPageText, openTextReader as openReader } from './support/reader.mjs';

let books;

const para = (n) => Array.from({ length: n }, (_, i) =>
  `<p>Paragraph ${i + 1}. The harbour lights came on one by one while the ferry idled at the pier, and the old captain read aloud from a battered logbook about storms, lost cargo and the long winter of the northern passage.${' The gulls circled the mast and the rope creaked against the bollard.'.repeat(i % 4)}</p>`).join('\n');

/** A right-to-left picture scroll: one chapter of pictures in vertical writing, as emakimono are made, and a note after it. */
function pictureScroll() {
  const pictures = Object.fromEntries(Array.from({ length: 8 }, (_, i) => [`Images/s${i + 1}.png`, drawPage(300, 200, { paper: [30 * i, 140, 220 - 25 * i] })]));
  return epub({
    title: 'Picture Scroll',
    lang: 'ja',
    rtl: true,
    meta: '<meta property="rendition:layout">reflowable</meta><meta property="rendition:flow">scrolled-doc</meta>',
    css: 'html { writing-mode: vertical-rl; -epub-writing-mode: vertical-rl; } div.scroll img { height: 100%; } img { display: block; }',
    files: pictures,
    chapters: [
      { title: '絵巻', body: `<div class="scroll">\n${Object.keys(pictures).map((p) => `  <img src="../${p}" alt="絵"/>`).join('\n')}\n</div>` },
      { title: '解説', head: '<base href="https://example.com/"/><link rel="stylesheet" href="../Styles/book.css"/>', body: '<p>この絵巻について。</p>' },
    ],
  });
}

useApp({ setup: setUp });

async function setUp() {
  const files = {
    harbour: epub({ title: 'The Harbour Pages', chapters: [{ title: 'One', body: `<h1>One</h1>${para(60)}` }, { title: 'Two', body: para(8) }] }),
    scroll: pictureScroll(),
    novel: epub({
      title: '草枕',
      lang: 'ja',
      css: 'html { writing-mode: vertical-rl; } strong.sesame { -epub-text-emphasis-style: sesame; }',
      chapters: [{ title: '一', body: `<h1>一</h1>${Array.from({ length: 12 }, () => '<p>山路を登りながら、こう考えた。『智に働けば角が立つ。』<em>情</em>に棹させば流される。</p>').join('')}` }],
    }),
  };
  books = await addEpubs(files);
  await setSettings({ reader: { transition: 'none' } });
}

/** The text at the top left of the page frame: what the page begins with. */
const pageStart = (p) => p.evaluate(() => {
  const f = document.querySelector('.ov-text-frame').getBoundingClientRect();
  const r = document.caretRangeFromPoint(f.left + 2, f.top + 2);
  return r?.startContainer.data?.slice(r.startOffset, r.startOffset + 30) ?? '';
});

/** The middle of a whole word on the shown page whose centre lies in the given share of the viewport's width. */
const wordIn = (p, [from, to]) => p.evaluate(([from, to]) => {
  const v = document.querySelector('.ov-text').getBoundingClientRect();
  const frame = document.querySelector('.ov-text-frame').getBoundingClientRect();
  const walker = document.createTreeWalker(document.querySelector('.ov-text-content'), NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    for (const m of n.data.matchAll(/[A-Za-z]{5,}/g)) {
      const r = document.createRange();
      r.setStart(n, m.index);
      r.setEnd(n, m.index + m[0].length);
      const boxes = r.getClientRects();
      if (boxes.length !== 1) continue;
      const b = boxes[0];
      const x = b.left + b.width / 2;
      const share = (x - v.left) / v.width;
      if (share < from || share > to || b.left < frame.left || b.right > frame.right || b.top < frame.top + 40) continue;
      return { x, y: b.top + b.height / 2, word: m[0] };
    }
  }
  return null;
}, [from, to]);

test('a double-click on a word at either edge selects it and stays on the page; a single click there turns', async () => {
  const p = await browser.newPage({ viewport: { width: 1000, height: 720 } });
  await openReader(p, books.harbour);
  await p.keyboard.press('PageDown');
  await waitPageText(p, 'Page 2 of ' + (await pageText(p)).split(' of ')[1]);
  const start = await pageText(p);
  for (const side of [[0.05, 0.28], [0.72, 0.95]]) {
    const at = await wordIn(p, side);
    assert.ok(at, `a word in ${side}`);
    await p.mouse.dblclick(at.x, at.y);
    assert.equal(await p.evaluate(() => getSelection().toString().trim()), at.word, 'the word is selected');
    // The selection tools come up for it, and the page stays where it was.
    await p.getByRole('dialog', { name: 'Selection tools' }).waitFor();
    await p.waitForTimeout(500);
    assert.equal(await pageText(p), start, 'the page did not turn');
    await p.keyboard.press('Escape');
    await p.evaluate(() => getSelection().removeAllRanges());
  }
  const at = await wordIn(p, [0.72, 0.95]);
  await p.mouse.click(at.x, at.y);
  await waitPageText(p, start.replace('Page 2 ', 'Page 3 '));
  // The margin beside the text turns at once, with no word to wait for.
  await p.mouse.click(8, 360);
  await waitPageText(p, start);
  await p.close();
});

test('a bookmark reopens the page it was made on, not the page where its paragraph began', async () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 800, height: 700 }]) {
    const p = await browser.newPage({ viewport });
    await openReader(p, books.harbour);
    await p.keyboard.press('Home');
    await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent?.startsWith('Page 1 '));
    for (let k = 0; k < 3; k++) await p.keyboard.press('PageDown');
    await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent?.startsWith('Page 4 '));
    const made = await pageText(p);
    const begins = await pageStart(p);
    await p.keyboard.press('Control+b');
    await p.locator('.ov-actions .is-set').waitFor();
    await p.keyboard.press('Home');
    await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent?.startsWith('Page 1 '));
    await showBars(p, { settle: 250 });
    await p.getByRole('button', { name: 'Bookmarks', exact: true }).click();
    await p.locator('.ov-bookmark-go').first().click();
    await waitPageText(p, made);
    assert.equal(await pageStart(p), begins);
    const [mark] = await command('list_bookmarks', { bookId: books.harbour });
    await command('delete_bookmark', { id: mark.id });
    await p.close();
  }
});

test('a right-to-left picture scroll opens at its start, reads forward page by page and loads its note cleanly', async () => {
  const p = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const refused = [];
  p.on('console', (m) => { if (m.type() === 'error') refused.push(m.text()); });
  await openReader(p, books.scroll);
  await p.waitForTimeout(500);
  const first = await pageText(p);
  const m = /^Page 1 of (\d+) in chapter$/.exec(first);
  assert.ok(m && Number(m[1]) > 1, first);
  // The first picture stands at the right edge, where a right-to-left scroll begins.
  const right = await p.evaluate(() => {
    const frame = document.querySelector('.ov-text-frame').getBoundingClientRect();
    const img = document.querySelector('.ov-text-content img').getBoundingClientRect();
    return Math.abs(img.right - frame.right) < 2;
  });
  assert.equal(right, true);
  await screenshot(p, 'picture-scroll-start');
  // The left arrow reads on: page 2 of the same chapter, not the note after it.
  await p.keyboard.press('ArrowLeft');
  await waitPageText(p, first.replace('Page 1 ', 'Page 2 '));
  const pct = await p.locator('.ov-percent').textContent();
  assert.ok(Number.parseInt(pct) < 50, pct);
  await p.keyboard.press('End');
  await p.waitForFunction(() => document.querySelector('.ov-chapter-label')?.textContent === '解説');
  await p.waitForTimeout(300);
  assert.deepEqual(refused.filter((t) => /base/i.test(t)), []);
  await p.close();
});

test('Japanese text is set in the CJK fonts, with emphasis marks rather than slanted letters', async () => {
  const p = await browser.newPage({ viewport: { width: 1000, height: 720 } });
  await openReader(p, books.novel);
  const look = await p.evaluate(() => {
    const content = document.querySelector('.ov-text-content');
    const em = content.querySelector('em');
    const cs = getComputedStyle(em);
    return { font: getComputedStyle(content).fontFamily, style: cs.fontStyle, mark: cs.textEmphasisStyle };
  });
  assert.match(look.font, /^'?"?Noto (Sans|Serif) CJK JP/, look.font);
  assert.equal(look.style, 'normal');
  assert.match(look.mark, /sesame/);
  await screenshot(p, 'vertical-japanese');
  await p.close();
});

test('screens in both themes, English and Korean, narrow and wide', { skip: !process.env.E2E_SCREENSHOTS }, async () => {
  for (const [theme, locale, width, height] of [['light', 'en', 1440, 900], ['dark', 'ko', 1440, 900], ['dark', 'en', 800, 700], ['light', 'ko', 800, 700]]) {
    await setSettings({ theme, locale, reader: { transition: 'none' } });
    const name = `${theme}-${locale}-${width}`;
    const p = await browser.newPage({ viewport: { width, height } });
    await openReader(p, books.harbour);
    await showBars(p, { settle: 250 });
    await p.getByRole('button', { name: locale === 'ko' ? '책갈피 목록' : 'Bookmarks', exact: true }).click();
    await p.waitForTimeout(300);
    await screenshot(p, `pages-bookmarks-${name}`);
    for (const book of ['novel', 'scroll']) {
      await openReader(p, books[book]);
      await p.waitForTimeout(400);
      await screenshot(p, `pages-${book}-${name}`);
    }
    await p.close();
  }
  await setSettings({ reader: { transition: 'none' } });
});
