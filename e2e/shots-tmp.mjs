import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { epub } from '/work/wt/annot/e2e/epub.mjs';
import { makePdf } from '/work/wt/annot/e2e/pdfgen.mjs';
import { callCommand, launchBrowser, startServer } from '/work/wt/annot/e2e/helpers.mjs';
const OUT = '/work/shots/annot';
const server = await startServer();
const browser = await launchBrowser();
const dir = join(server.home, 'books'); mkdirSync(dir, { recursive: true });
const para = (n) => Array.from({ length: n }, (_, i) => `<p>Paragraph ${i + 1} tells of gulls over the grey water and the long winter of the northern passage, when the ferry idled at the pier.</p>`).join('');
writeFileSync(join(dir, 'h.epub'), epub({ title: 'The Harbour Book', chapters: [
  { title: 'Chapter One', body: `<h1>Chapter One</h1><p>At dawn the <em>harbour</em> was still. A zebra crossed the quay at dawn and nobody saw it leave.</p><p>밤하늘에 별이 하나둘 떠오를 무렵, 그는 오래된 책장을 천천히 넘겼다.</p>${para(8)}` },
  { title: 'Chapter Two', body: `<h1>Chapter Two</h1>${para(6)}` }] }));
writeFileSync(join(dir, 'k.epub'), epub({ title: '바다의 책', lang: 'ko', chapters: [{ title: '1장', body: `<h1>1장</h1><p>바람이 잦아들자 항구는 고요해졌다. 사람들은 천천히 배에 올랐다.</p>` }] }));
const added = await callCommand(server, 'add_paths', { paths: [join(dir, 'h.epub'), join(dir, 'k.epub')] });
const [hb, kb] = added.map((b) => b.id);
const add = (bookId, chapter, text, full, color, note = '') => {
  const start = full.indexOf(text);
  return callCommand(server, 'annot_add_highlight', { input: { bookId, kind: 'text', chapter, start, end: start + text.length, text, color, note } });
};
const ch1 = 'Chapter OneAt dawn the harbour was still. A zebra crossed the quay at dawn and nobody saw it leave.밤하늘에 별이 하나둘 떠오를 무렵, 그는 오래된 책장을 천천히 넘겼다.';
await add(hb, 0, 'A zebra crossed the quay at dawn', ch1, 'yellow', 'Where did it go? Nobody seems to know.');
await add(hb, 0, '별이 하나둘 떠오를 무렵', ch1, 'purple');
await add(hb, 0, 'harbour was still', ch1, 'green');
await add(kb, 0, '항구는 고요해졌다', '1장바람이 잦아들자 항구는 고요해졌다. 사람들은 천천히 배에 올랐다.', 'blue', '좋은 문장');
const set = (value) => callCommand(server, 'set_settings', { value: { ui: { onboarded: true }, annotations: { onlineDictionary: false }, ...value } });
async function shoot(page, name) { await page.waitForTimeout(350); await page.screenshot({ path: `${OUT}/${name}.png` }); }

for (const [theme, locale, width] of [['light', 'en', 1200], ['dark', 'ko', 1200], ['light', 'ko', 720], ['dark', 'en', 720]]) {
  await set({ theme, locale });
  const page = await browser.newPage({ locale: locale === 'ko' ? 'ko-KR' : 'en-US', colorScheme: theme, viewport: { width, height: 760 } });
  const tag = `${locale}-${theme}-${width}`;
  await page.goto(server.url);
  await page.getByRole('button', { name: locale === 'ko' ? '모든 하이라이트' : 'All highlights', exact: true }).first().click();
  await page.locator('.an-hp-card').first().waitFor();
  await shoot(page, `page-${tag}`);
  // reader with highlights, toolbar, editor, panel
  await page.goto(`${server.url}#read/${hb}`);
  await page.locator('.ov-text-content em').waitFor();
  await page.waitForTimeout(600);
  await shoot(page, `reader-${tag}`);
  await page.locator('.ov-text-content em').dblclick();
  await page.locator('.an-toolbar').waitFor();
  await shoot(page, `toolbar-${tag}`);
  await page.locator('.an-toolbar .icon-btn').nth(2).click(); // dictionary
  await page.locator('.an-dict').waitFor();
  await page.waitForTimeout(500);
  await shoot(page, `dict-${tag}`);
  await page.keyboard.press('Escape');
  await page.locator('.ov-text-content em').dblclick();
  await page.locator('.an-toolbar').waitFor();
  await page.locator('.an-toolbar .icon-btn').nth(0).click(); // note
  await page.locator('.an-memo textarea').fill(locale === 'ko' ? '다시 읽어 볼 것' : 'Read again');
  await shoot(page, `memo-${tag}`);
  await page.keyboard.press('Escape');
  await page.locator('.ov-text-content em').dblclick();
  await page.locator('.an-toolbar').waitFor();
  await page.locator('.an-toolbar .icon-btn').nth(3).click(); // translate
  await page.locator('.an-translate').waitFor();
  await page.waitForTimeout(1500);
  await shoot(page, `translate-${tag}`);
  await page.keyboard.press('Escape');
  await page.locator('.ov-text-content em').dblclick();
  await page.locator('.an-toolbar').waitFor();
  await page.locator('.an-toolbar .icon-btn').nth(4).click(); // quote
  await page.locator('.an-quote-modal canvas.is-ready').waitFor();
  await shoot(page, `quote-${tag}`);
  await page.locator('.an-quote-modal [role=radio]').nth(1).click();
  await page.waitForTimeout(300);
  await shoot(page, `quote-night-${tag}`);
  await page.locator('.an-quote-modal [role=radio]').nth(2).click();
  await page.waitForTimeout(300);
  await shoot(page, `quote-accent-${tag}`);
  await page.locator('.an-quote-modal [role=radio]').nth(0).click();
  await page.keyboard.press('Escape');
  const spot = await page.evaluate(() => { const r = [...CSS.highlights.get('hl-yellow')][0].getClientRects()[0]; return { x: r.left + 10, y: r.top + r.height / 2 }; });
  await page.mouse.click(spot.x, spot.y);
  await page.locator('.an-editor').waitFor();
  await shoot(page, `editor-${tag}`);
  await page.keyboard.press('Escape');
  await page.mouse.move(300, 300); await page.mouse.move(330, 330);
  await page.locator('.ov-panel-highlights').or(page.getByRole('button', { name: locale === 'ko' ? '하이라이트' : 'Highlights', exact: true })).first().click();
  await page.locator('.an-panel').waitFor();
  await shoot(page, `panel-${tag}`);
  await page.locator('.ov-panel .icon-btn').first().click();
  // display panel with reading aids
  await page.mouse.move(300, 300); await page.mouse.move(330, 330);
  await page.locator('.ov-actions .icon-btn[aria-label]').nth(4).click();
  await page.locator('.an-aids-section').scrollIntoViewIfNeeded();
  await shoot(page, `aids-${tag}`);
  await page.close();
}
// ruler and auto-scroll in scroll layout
await set({ theme: 'light', locale: 'en', reader: { layout: 'scroll' }, annotations: { ruler: true, onlineDictionary: false } });
const page = await browser.newPage({ viewport: { width: 1200, height: 760 } });
await page.goto(`${server.url}#read/${hb}`);
await page.locator('.ov-text-content em').waitFor();
await page.mouse.move(500, 400);
await page.evaluate(() => window.dispatchEvent(new Event('ov:autoscroll')));
await page.locator('.an-autoscroll').waitFor();
await page.waitForTimeout(1200);
await shoot(page, 'ruler-autoscroll-en-light-1200');
await browser.close(); await server.stop();
