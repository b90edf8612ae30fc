// The text reader against the real back end: EPUBs written here, opened by their address, paged,
// searched, navigated by the contents, resumed after a reload; a hostile chapter runs nothing and
// a vertical book lays out vertically.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addEpubs, browser, command, openPage, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { epub } from './support/epub.mjs';
import { openTextReader as openReader } from './support/reader.mjs';
import { waitFor } from './support/wait.mjs';

const para = (n, word) => Array.from({ length: n }, (_, i) =>
  `<p>${word} paragraph ${i + 1}. The harbour lights came on one by one while the ferry idled at the pier, and the old captain read aloud from a battered logbook about storms, lost cargo and the long winter of the northern passage.</p>`).join('\n');

let books;

useApp({ setup: setUp });

// The file's books and settings.
async function setUp() {
  const files = {
    harbour: epub({
      title: 'The Harbour Book',
      chapters: [
        { title: 'Chapter One', body: `<h1>Chapter One</h1>${para(40, 'Opening')}<p><a href="ch2.xhtml#partb">Go to part B</a></p>` },
        { title: 'Chapter Two', sub: { id: 'partb', title: 'Part B' }, body: `<h1>Chapter Two</h1>${para(30, 'Middle')}<h2 id="partb">Part B</h2>${para(10, 'Later')}` },
        { title: 'Chapter Three', body: `<h1>Chapter Three</h1>${para(5, 'Closing')}<p>A zebra crossed the quay at dawn.</p><p>밤하늘에 별이 하나둘 떠오를 무렵, 그는 오래된 책장을 천천히 넘겼다.</p>` },
      ],
    }),
    hostile: epub({
      title: 'Hostile Pages',
      chapters: [
        {
          title: 'Trap',
          head: '<script>window.__pwned = "head";</script><link rel="stylesheet" href="../Styles/book.css"/>',
          body: `<h1>Trap</h1><script>window.__pwned = "script";</script>
            <p onclick="window.__pwned='onclick'" id="clicky">Click this paragraph.</p>
            <img src="missing.png" onerror="window.__pwned='onerror'"/>
            <p><a id="jslink" href="javascript:window.__pwned='link'">A javascript link</a></p>
            <iframe src="javascript:parent.__pwned='iframe'"></iframe>
            <svg xmlns="http://www.w3.org/2000/svg" onload="window.__pwned='svg'"><circle r="4"/></svg>`,
        },
      ],
    }),
    long: epub({
      title: 'The Long Chapter',
      chapters: [
        { title: 'Long One', body: `<h1>Long One</h1><div class="body">${para(450, 'Long')}<p id="final">The final line of the long chapter.</p></div>` },
        { title: 'Short Two', body: '<p>After the long chapter.</p>' },
      ],
    }),
    // Paragraphs of one to seven sentences, as prose has them.
    varied: epub({
      title: 'The Varied Chapter',
      chapters: [
        { title: 'Varied One', body: `<h1>Varied One</h1><div class="body">${Array.from({ length: 2600 }, (_, i) =>
          `<p id="v${i}">${`Varied paragraph ${i + 1}, where the tide came in over the stones of the old quay. `.repeat(1 + ((i * 7919 + 13) % 31) % 7)}</p>`).join('\n')}</div>` },
        { title: 'Varied Two', body: '<p>After the varied chapter.</p>' },
      ],
    }),
    huge: epub({
      title: 'The Huge Chapter',
      chapters: [
        { title: 'Huge One', body: `<h1>Huge One</h1><div class="body">${para(4500, 'Huge')}</div>` },
        { title: 'Huge Two', body: '<p>After the huge chapter.</p>' },
      ],
    }),
    vertical: epub({
      title: '縦書きの本',
      lang: 'ja',
      css: 'html { writing-mode: vertical-rl; -epub-writing-mode: vertical-rl; }',
      chapters: [
        { title: '第一章', body: `<h1>第一章</h1>${Array.from({ length: 40 }, (_, i) => `<p>吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。${i + 10}日目の朝、<ruby>薄暗<rt>うすぐら</rt></ruby>いじめじめした所でニャーニャー泣いていた事だけは記憶している。</p>`).join('')}` },
      ],
    }),
  };
  books = await addEpubs(files);
  await setSettings({ reader: { transition: 'none' } });
}

/**
 * The first paragraph with a box on the shown page (`starts`: whose first box is there), with
 * that box's place.
 */
/**
 * Notes, once the page count shows after the next load, the chapter's paragraphs then: how many,
 * the first one laid out, how many before it hold their text, and the page count.
 */
function noteFirstPaint(p) {
  return p.addInitScript(() => {
    const obs = new MutationObserver(() => {
      if (!/\d/.test(document.querySelector('.ov-page-text')?.textContent ?? '')) return;
      obs.disconnect();
      const paras = [...document.querySelectorAll('.ov-text-content p')];
      const first = paras.findIndex((el) => getComputedStyle(el).display !== 'none');
      window.__firstPaint = {
        paras: paras.length, firstId: paras[first]?.id, firstText: paras[first]?.textContent.slice(0, 20),
        before: paras.slice(0, first).filter((el) => el.textContent).length, text: document.querySelector('.ov-page-text').textContent,
      };
    });
    obs.observe(document, { subtree: true, childList: true, characterData: true });
  });
}

function firstOnPage(p, starts) {
  return p.evaluate((starts) => {
    const f = document.querySelector('.ov-text-frame').getBoundingClientRect();
    for (const el of document.querySelectorAll('.ov-text-content p')) {
      const boxes = [...el.getClientRects()];
      const r = (starts ? boxes.slice(0, 1) : boxes).find((b) => b.left >= f.left - 1 && b.right <= f.right + 1);
      if (r) return { id: el.id, text: el.textContent, left: Math.round(r.left), top: Math.round(r.top) };
    }
    return null;
  }, starts);
}

/** Moves the pointer so that the auto-hidden bars show. */
async function showBars(p) {
  await p.mouse.move(300, 300);
  await p.mouse.move(340, 330);
  await p.locator('.ov-root:not(.is-idle)').waitFor();
  await p.waitForTimeout(250);
}
const pageText = (p) => p.locator('.ov-page-text').textContent();
const label = (p) => p.locator('.ov-chapter-label').textContent();

test('a book opens at its first chapter, pages, follows the contents and search, and resumes', async () => {
  const p = await browser.newPage({ viewport: { width: 1000, height: 720 } });
  await openReader(p, books.harbour);
  assert.equal(await label(p), 'Chapter One');
  const first = await pageText(p);
  const m = /^Page 1 of (\d+) in chapter$/.exec(first);
  assert.ok(m && Number(m[1]) > 2, first);

  // Keys and the wheel page forward and back; the column strip moves by one page each time.
  await p.keyboard.press('ArrowRight');
  await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent?.startsWith('Page 2 '));
  await p.mouse.move(500, 360);
  await p.mouse.wheel(0, 120);
  await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent?.startsWith('Page 3 '));
  await p.keyboard.press('ArrowLeft');
  await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent?.startsWith('Page 2 '));
  // A click on the right third turns forward too.
  await p.mouse.click(900, 360);
  await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent?.startsWith('Page 3 '));
  // Exactly one page shows: nothing of the next page's column lies inside the frame.
  const overflow = await p.evaluate(() => {
    const frame = document.querySelector('.ov-text-frame').getBoundingClientRect();
    return [...document.querySelectorAll('.ov-text-content p')].some((el) => {
      const r = el.getBoundingClientRect();
      return r.left < frame.right - 1 && r.right > frame.right + 1;
    });
  });
  assert.equal(overflow, false);

  // Going back from the first page of a chapter shows the previous chapter's last page.
  await p.keyboard.press('PageDown');
  await p.keyboard.press('End');
  await p.waitForFunction(() => document.querySelector('.ov-chapter-label')?.textContent === 'Chapter Three');
  await p.keyboard.press('Home');
  await p.waitForFunction(() => document.querySelector('.ov-chapter-label')?.textContent === 'Chapter One');

  // The contents: an entry with an anchor opens its chapter on the page that shows the anchor.
  await showBars(p);
  await p.getByRole('button', { name: 'Contents (T)' }).click();
  await p.getByRole('dialog', { name: 'Contents' }).getByRole('button', { name: 'Part B' }).click();
  await p.waitForFunction(() => document.querySelector('.ov-chapter-label')?.textContent === 'Chapter Two');
  await p.waitForFunction(() => {
    const el = document.getElementById('partb');
    const frame = document.querySelector('.ov-text-frame').getBoundingClientRect();
    const r = el?.getBoundingClientRect();
    return r && r.left >= frame.left - 1 && r.right <= frame.right + 1;
  });
  assert.doesNotMatch(await pageText(p), /^Page 1 /);
  await screenshot(p, 'reader-contents-jump');

  // An internal link of the book goes to its target chapter.
  await p.keyboard.press('Home');
  await p.waitForFunction(() => document.querySelector('.ov-chapter-label')?.textContent === 'Chapter One');
  await p.evaluate(() => document.querySelector('[data-ov-href]').click());
  await p.waitForFunction(() => document.querySelector('.ov-chapter-label')?.textContent === 'Chapter Two');

  // Search in the book: the hit opens its chapter with the match marked.
  await p.keyboard.press('Control+f');
  const field = p.locator('[data-reader-search]');
  await field.waitFor();
  await field.fill('zebra');
  await field.press('Enter');
  await p.getByText('1 result', { exact: true }).waitFor();
  await screenshot(p, 'reader-search');
  await p.locator('.ov-hit').first().click();
  await p.waitForFunction(() => document.querySelector('.ov-chapter-label')?.textContent === 'Chapter Three');
  const marked = await p.evaluate(() => (globalThis.CSS?.highlights ? CSS.highlights.has('search') : true));
  assert.equal(marked, true);
  await p.keyboard.press('Escape');
  await p.getByRole('dialog').waitFor({ state: 'detached' });

  // Progress: a page in the middle of chapter two is saved and shown again after a reload.
  await showBars(p);
  await p.getByRole('button', { name: 'Contents (T)' }).click();
  await p.getByRole('dialog', { name: 'Contents' }).getByRole('button', { name: 'Chapter Two', exact: true }).click();
  await p.waitForFunction(() => document.querySelector('.ov-chapter-label')?.textContent === 'Chapter Two');
  for (let i = 0; i < 3; i++) await p.keyboard.press('ArrowRight');
  await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent?.startsWith('Page 4 '));
  const shownBefore = await p.evaluate(() => [...document.querySelectorAll('.ov-text-content p')]
    .find((el) => el.getBoundingClientRect().left >= document.querySelector('.ov-text-frame').getBoundingClientRect().left - 1)?.textContent);
  // The place is saved a moment after the last turn.
  const saved = await waitFor(async () => {
    const b = await command('get_book', { id: books.harbour });
    return /^c:1:0\.\d{5}$/.test(b.position ?? '') && b.progress > 1 / 3 && b;
  }, 'the place to be saved');
  assert.match(saved.position, /^c:1:0\.\d{5}$/);
  assert.ok(saved.progress > 1 / 3 && saved.progress < 2 / 3, String(saved.progress));
  await p.reload();
  await p.locator('.ov-text-content .ov-chapter').first().waitFor();
  await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent?.startsWith('Page 4 '));
  assert.equal(await label(p), 'Chapter Two');
  const shownAfter = await p.evaluate(() => [...document.querySelectorAll('.ov-text-content p')]
    .find((el) => el.getBoundingClientRect().left >= document.querySelector('.ov-text-frame').getBoundingClientRect().left - 1)?.textContent);
  assert.equal(shownAfter, shownBefore);

  // A bookmark at the exact spot; Ctrl+B again removes it.
  await p.keyboard.press('Control+b');
  await p.getByRole('button', { name: 'Bookmarked (Ctrl+B)' }).waitFor();
  const marks = await command('list_bookmarks', { bookId: books.harbour });
  assert.equal(marks.length, 1);
  assert.match(marks[0].label, /^Chapter Two · /);
  await p.keyboard.press('Control+b');
  await p.getByRole('button', { name: 'Bookmark (Ctrl+B)' }).waitFor();

  // A bigger font re-paginates and keeps the reader in the same chapter.
  await p.keyboard.press('=');
  await p.keyboard.press('=');
  await p.waitForFunction(() => document.querySelector('.ov-text')?.style.getPropertyValue('--ov-size') === '21px');
  assert.equal(await label(p), 'Chapter Two');
  await p.close();
});

test('a chapter with a script, an event attribute and a javascript link runs none of them', async () => {
  const p = await browser.newPage({ viewport: { width: 900, height: 700 } });
  const dialogs = [];
  p.on('dialog', (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  await openReader(p, books.hostile);
  await p.locator('#clicky').click();
  await p.evaluate(() => document.getElementById('jslink')?.click());
  await p.waitForTimeout(300);
  assert.equal(await p.evaluate(() => window.__pwned ?? null), null);
  const left = await p.evaluate(() => {
    const c = document.querySelector('.ov-text-content');
    return {
      scripts: c.querySelectorAll('script, iframe').length,
      handlers: [...c.querySelectorAll('*')].flatMap((e) => [...e.attributes].map((a) => a.name)).filter((n) => n.startsWith('on')),
      href: c.querySelector('#jslink')?.getAttribute('href') ?? null,
    };
  });
  assert.deepEqual(left, { scripts: 0, handlers: [], href: null });
  assert.deepEqual(dialogs, []);
  await p.close();
});

test('a long chapter shows its first page before the rest arrives, and its last page is reachable and resumes', async () => {
  const p = await browser.newPage({ viewport: { width: 900, height: 700 } });
  const total = 451;
  const inDoc = () => p.evaluate(() => document.querySelectorAll('.ov-text-content p').length);
  // How much of the chapter is in the document when the first page count shows.
  await p.addInitScript(() => {
    const obs = new MutationObserver(() => {
      if (!/\d/.test(document.querySelector('.ov-page-text')?.textContent ?? '')) return;
      obs.disconnect();
      window.__firstSlice = document.querySelectorAll('.ov-text-content p').length;
    });
    obs.observe(document, { subtree: true, childList: true, characterData: true });
  });
  await openReader(p, books.long);
  const first = await p.evaluate(() => window.__firstSlice);
  assert.ok(first > 0 && first < total, `first slice holds ${first} of ${total} paragraphs`);
  assert.match(await pageText(p), /^Page 1 of \d+ in chapter$/);
  // Turning on at once catches up with the blocks still arriving.
  let text = '';
  for (let i = 0; i < 400; i++) {
    text = await pageText(p);
    const m = /^Page (\d+) of (\d+)/.exec(text);
    if (m && m[1] === m[2] && (await inDoc()) === total) break;
    await p.keyboard.press('ArrowRight');
    // The indicator follows in the frame after the turned page.
    await p.waitForFunction((t) => document.querySelector('.ov-page-text')?.textContent !== t, text);
  }
  const [, page, pages] = /^Page (\d+) of (\d+)/.exec(text);
  assert.equal(page, pages);
  assert.ok(Number(pages) > 20, pages);
  const visible = await p.evaluate(() => {
    const r = document.getElementById('final').getBoundingClientRect();
    const f = document.querySelector('.ov-text-frame').getBoundingClientRect();
    return r.left >= f.left - 1 && r.right <= f.right + 1;
  });
  assert.ok(visible, 'the last paragraph is on the last page');
  // A position past the first slice reopens on its own page.
  await p.waitForTimeout(1000);
  await p.reload();
  await p.locator('.ov-text-content .ov-chapter').first().waitFor();
  await p.waitForFunction((t) => document.querySelector('.ov-page-text')?.textContent === t, text);
  await p.keyboard.press('ArrowRight');
  await p.waitForFunction(() => document.querySelector('.ov-chapter-label')?.textContent === 'Short Two');
  await p.close();
});

test('a chapter of a megabyte opens at its start and quick turns go on page by page while the rest comes in', async () => {
  const p = await browser.newPage({ viewport: { width: 900, height: 700 } });
  await openReader(p, books.huge);
  // The number of the first paragraph that starts on the shown page.
  const firstShown = async () => {
    const first = await firstOnPage(p, true);
    return first && Number(/paragraph (\d+)\./.exec(first.text)[1]);
  };
  const at = async () => Number(/^Page (\d+) of/.exec(await pageText(p))[1]);
  let page = await at();
  let para = await firstShown();
  assert.equal(page, 1);
  assert.equal(para, 1);
  await screenshot(p, 'reader-huge-first');
  for (let i = 0; i < 60; i++) {
    await p.keyboard.press('ArrowRight');
    await p.waitForFunction((n) => document.querySelector('.ov-page-text')?.textContent?.startsWith(`Page ${n} of`), page + 1);
    page += 1;
    const next = await firstShown();
    assert.ok(next !== null && next > para, `page ${page} starts at paragraph ${next} after ${para}`);
    para = next;
  }
  // Once the reader rests the whole chapter is in, and the page shown stays.
  await p.waitForFunction(() => document.querySelectorAll('.ov-text-content p').length === 4500, null, { timeout: 60000 });
  await p.waitForFunction((n) => document.querySelector('.ov-page-text')?.textContent?.startsWith(`Page ${n} of`), page);
  assert.equal(await firstShown(), para);
  await screenshot(p, 'reader-huge-later');
  const pages = Number(/of (\d+)/.exec(await pageText(p))[1]);
  assert.ok(pages > 300, `${pages} pages`);
  // Reopened at the place it was left, its first page is the page it was left on, and stays so
  // once the whole chapter is in.
  const shown = await pageText(p);
  await p.waitForTimeout(1000);
  await noteFirstPaint(p);
  const reopens = async (counted) => {
    await p.reload();
    await p.waitForFunction(() => window.__firstPaint);
    const firstPaint = await p.evaluate(() => window.__firstPaint);
    const counts = await p.evaluate(() => performance.getEntriesByName('ov-text:count').length);
    assert.equal(counts, counted ? 1 : 0, 'the text length was counted from the markup');
    assert.ok(firstPaint.paras < 4500, `${firstPaint.paras} paragraphs at the first page`);
    // Laid out from a page that starts with a paragraph of its own, kept when the chapter was
    // last laid out here: the paragraphs before it are not laid out (hidden), and with the
    // chapter's text length known not even built.
    assert.ok(!firstPaint.firstText.startsWith('Huge paragraph 1.'), `the first paragraph laid out is ${firstPaint.firstText}`);
    if (counted) assert.ok(firstPaint.before > 0, 'the paragraphs before the first page are there, hidden');
    else assert.equal(firstPaint.before, 0, 'the paragraphs before the first page were not built');
    assert.match(firstPaint.text, new RegExp(`^Page ${page} of`));
    assert.equal(await firstShown(), para);
    // Back past the first page laid out, and on again: the pages before it come in.
    await p.keyboard.press('ArrowLeft');
    await p.waitForFunction((n) => document.querySelector('.ov-page-text')?.textContent?.startsWith(`Page ${n} of`), page - 1);
    assert.ok((await firstShown()) < para);
    await p.keyboard.press('ArrowRight');
    await p.waitForFunction((n) => document.querySelector('.ov-page-text')?.textContent?.startsWith(`Page ${n} of`), page);
    assert.equal(await firstShown(), para);
    await p.waitForFunction(() => document.querySelectorAll('.ov-text-content p').length === 4500, null, { timeout: 60000 });
    await p.waitForFunction((t) => document.querySelector('.ov-page-text')?.textContent === t, shown);
    assert.equal(await firstShown(), para);
  };
  await reopens(false);
  // The same where the chapter was never built whole (the place synced from another machine):
  // its text length is told from its markup.
  await p.evaluate(() => {
    for (const k of Object.keys(localStorage)) if (k.startsWith('ov.textlen.')) localStorage.removeItem(k);
  });
  await reopens(true);
  await p.close();
});

test('a long chapter reopened in two columns a page lays out from its last clean column start and shows the same page', async () => {
  const p = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await openReader(p, books.varied);
  // The paragraph and place of the first box on the shown page.
  const firstShown = async () => {
    const first = await firstOnPage(p, false);
    return first && `${first.id}@${first.left},${first.top}`;
  };
  for (let i = 1; i <= 40; i++) {
    await p.keyboard.press('ArrowRight');
    await p.waitForFunction((n) => document.querySelector('.ov-page-text')?.textContent?.startsWith(`Page ${n} of`), i + 1);
  }
  await p.waitForFunction(() => document.querySelectorAll('.ov-text-content p').length === 2600, null, { timeout: 60000 });
  const shown = await pageText(p);
  const first = await firstShown();
  await p.waitForTimeout(1000);
  await noteFirstPaint(p);
  await p.reload();
  await p.waitForFunction(() => window.__firstPaint);
  // Only the part of the chapter from the clean break on was built and laid out.
  const firstPaint = await p.evaluate(() => window.__firstPaint);
  assert.notEqual(firstPaint.firstId, 'v0');
  assert.equal(firstPaint.before, 0, 'the paragraphs before the clean break were not built');
  assert.match(await pageText(p), /^Page 41 of/);
  assert.equal(await firstShown(), first);
  await p.waitForFunction(() => document.querySelectorAll('.ov-text-content p').length === 2600, null, { timeout: 60000 });
  await p.waitForFunction((t) => document.querySelector('.ov-page-text')?.textContent === t, shown);
  assert.equal(await firstShown(), first);
  await p.close();
});

test('a vertical book lays out vertically and ArrowLeft turns forward', async () => {
  const p = await browser.newPage({ viewport: { width: 900, height: 700 } });
  await openReader(p, books.vertical);
  assert.equal(await p.evaluate(() => getComputedStyle(document.querySelector('.ov-text-content')).writingMode), 'vertical-rl');
  assert.match(await pageText(p), /^Page 1 of (\d{1,3}) in chapter$/);
  assert.notEqual(await pageText(p), 'Page 1 of 1 in chapter');
  await p.keyboard.press('ArrowLeft');
  await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent?.startsWith('Page 2 '));
  // Two digits stand upright within the line.
  assert.ok((await p.locator('.ov-tcy').count()) > 0);
  await screenshot(p, 'reader-vertical');
  await p.keyboard.press('ArrowRight');
  await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent?.startsWith('Page 1 '));
  await p.close();
});

test('scroll mode shows chapters as one scroll and loads the next at the edge', async () => {
  await setSettings({ reader: { layout: 'scroll' } });
  const p = await openPage({ viewport: { width: 900, height: 700 } }, `#read/${books.harbour}`);
  await p.locator('.ov-text.is-scroll .ov-sec').first().waitFor();
  await p.keyboard.press('Home');
  await p.waitForFunction(() => document.querySelector('.ov-page-text')?.textContent === 'Chapter 1 of 3');
  // Scrolling down reaches chapter two, which was appended below chapter one.
  for (let i = 0; i < 60; i++) {
    await p.mouse.move(450, 350);
    await p.mouse.wheel(0, 600);
    await p.waitForTimeout(60);
    if ((await pageText(p)) === 'Chapter 2 of 3') break;
  }
  assert.equal(await pageText(p), 'Chapter 2 of 3');
  assert.equal(await label(p), 'Chapter Two');
  const sections = await p.locator('.ov-sec').count();
  assert.ok(sections >= 2 && sections <= 5, String(sections));
  await p.close();
  await setSettings({ reader: { transition: 'none' } });
});

test('screens in each theme, language and width', { skip: !process.env.E2E_SCREENSHOTS }, async () => {
  for (const [theme, locale, width] of [['light', 'en', 800], ['dark', 'ko', 1600], ['sepia', 'en', 1600], ['sepia', 'ko', 800], ['dark', 'en', 800], ['light', 'ko', 1600]]) {
    await setSettings({ theme, locale, reader: { transition: 'none' } });
    const p = await browser.newPage({ viewport: { width, height: width > 1000 ? 900 : 700 } });
    await openReader(p, books.harbour);
    await p.keyboard.press('End');
    await p.waitForTimeout(300);
    await screenshot(p, `reader-${theme}-${locale}-${width}`);
    await showBars(p);
    await p.getByRole('button', { name: locale === 'ko' ? '보기 설정' : 'Display settings' }).click();
    await p.waitForTimeout(300);
    await screenshot(p, `reader-display-${theme}-${locale}-${width}`);
    await p.keyboard.press('Escape');
    await p.keyboard.press('t');
    await p.waitForTimeout(300);
    await screenshot(p, `reader-toc-${theme}-${locale}-${width}`);
    await p.close();
  }
});
