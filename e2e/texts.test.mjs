// The interface language and theme come from the stored settings and survive a reload; other
// languages than Korean arrive as their own chunks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, command, openPage, server, useApp } from './support/app.mjs';

useApp();

const rootState = (page) =>
  page.evaluate(() => {
    const root = document.documentElement;
    return {
      lang: root.lang,
      theme: root.dataset.theme,
      contrast: root.dataset.contrast,
      font: root.style.getPropertyValue('--font-ui'),
      accent: root.style.getPropertyValue('--accent'),
      bg: getComputedStyle(root).backgroundColor,
    };
  });

// The interface renders only after the language and the look are in place.
async function settled(page, lang) {
  await page.waitForFunction(() => (document.getElementById('root')?.childElementCount ?? 0) > 0);
  assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
  // The interface writes the loaded document back 400 ms after start (and at once when the
  // page unloads); let that happen before the test stores a document of its own.
  await page.waitForTimeout(600);
}

const OTHER_LANGUAGES = ['en', 'ja', 'zh-CN', 'zh-TW', 'es', 'de', 'fr', 'vi'];
const has = (chunks, lang) => chunks.some((c) => c.startsWith(`${lang}-`));

test('language and theme are applied from the stored settings after a reload', async () => {
  const page = await browser.newPage({ locale: 'en-US', colorScheme: 'light' });
  const chunks = [];
  page.on('response', (r) => {
    const m = /\/assets\/([^/]+\.js)$/.exec(new URL(r.url()).pathname);
    if (m) chunks.push(m[1]);
  });

  await page.goto(server.url);
  await settled(page, 'en');
  let state = await rootState(page);
  assert.equal(state.theme, 'light');
  assert.equal(state.bg, 'rgb(246, 246, 244)');
  assert.ok(has(chunks, 'en'), `English chunk requested: ${chunks}`);

  await command('set_settings', { value: { locale: 'ja', theme: 'dark', accent: '#ffd54f', ui: { highContrast: false } } });
  chunks.length = 0;
  await page.reload();
  await settled(page, 'ja');
  state = await rootState(page);
  assert.equal(state.theme, 'dark');
  assert.equal(state.bg, 'rgb(23, 23, 26)');
  assert.equal(state.accent, '#ffd54f');
  assert.match(state.font, /Yu Gothic UI/);
  assert.ok(has(chunks, 'ja') && has(chunks, 'en'), `Japanese and English chunks: ${chunks}`);
  assert.ok(!has(chunks, 'de'), 'no chunk of an unused language');

  await command('set_settings', { value: { locale: 'ko', theme: 'sepia', ui: { highContrast: true } } });
  chunks.length = 0;
  await page.reload();
  await settled(page, 'ko');
  state = await rootState(page);
  assert.equal(state.theme, 'sepia');
  assert.equal(state.contrast, 'high');
  assert.equal(state.bg, 'rgb(255, 255, 255)');
  assert.equal(state.font, '');
  assert.deepEqual(OTHER_LANGUAGES.filter((l) => has(chunks, l)), [], 'Korean needs no extra chunk');
  if (process.env.E2E_SCREENSHOTS) await page.screenshot({ path: `${process.env.E2E_SCREENSHOTS}/texts.png` });
  await page.close();
});

test('the interface font is embedded and loads', async () => {
  const page = await openPage({ locale: 'ko-KR' });
  await page.waitForFunction(() => (document.getElementById('root')?.childElementCount ?? 0) > 0);
  const loaded = await page.evaluate(async () => {
    await document.fonts.load("400 16px 'Pretendard Variable'", '한글 Tiếng Việt');
    return [...document.fonts].filter((f) => f.family.includes('Pretendard') && f.status === 'loaded').length;
  });
  assert.ok(loaded >= 2, `Pretendard faces loaded: ${loaded}`);
  await page.close();
});
