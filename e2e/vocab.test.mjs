// Saved words on the vocabulary page: listed with their due state, searched, deleted, and
// reviewed as flash cards until the due count reaches zero.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, command, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';

useApp();

// The vocabulary page is reached from the all-highlights page in the sidebar.
async function openVocabulary(page, label) {
  await page.goto(server.url);
  await page.getByRole('button', { name: label === '단어장' ? '모든 하이라이트' : 'All highlights', exact: true }).first().click();
  await page.locator('.an-hp-actions').getByRole('button', { name: label, exact: true }).click();
  await page.locator('.an-vocab-page').waitFor();
}

const subtitle = (page) => page.locator('.an-vocab-sub').innerText();

test('words are listed, searched, deleted and reviewed until none is due', async () => {
  await setSettings();
  const ids = [];
  for (const [word, sentence, definition] of [
    ['lucid', 'It was a lucid dream.', 'clear and easy to understand'],
    ['tarn', 'A tarn lay below the ridge.', 'a small mountain lake'],
    ['  fen ', '', 'low marshy land'],
    ['spare', 'A spare word.', ''],
  ]) ids.push(await command('annot_vocab_add', { word, sentence, definition }));
  // The same word and sentence again keeps the row.
  assert.equal(await command('annot_vocab_add', { word: 'lucid', sentence: 'It was a lucid dream.', definition: 'clear' }), ids[0]);

  const page = await browser.newPage({ locale: 'en-US', colorScheme: 'light', viewport: { width: 1200, height: 800 } });
  await openVocabulary(page, 'Vocabulary');
  await page.locator('.an-vocab-item').nth(3).waitFor();
  assert.equal(await subtitle(page), '4 words · 4 due for review today');
  assert.deepEqual(await page.locator('.an-vocab-word').allInnerTexts(), ['spare', 'fen', 'tarn', 'lucid']);
  assert.match(await page.locator('.an-vocab-item').last().innerText(), /clear\n/);

  // Search matches words and meanings, any case, spaces around ignored.
  const search = page.getByRole('searchbox', { name: 'Search words or meanings' });
  await search.fill('  LAKE ');
  assert.deepEqual(await page.locator('.an-vocab-word').allInnerTexts(), ['tarn']);
  await search.fill('nothing like it');
  assert.equal(await page.locator('.an-vocab-item').count(), 0);
  await search.fill('');

  // Delete at once, without asking.
  await page.locator('.an-vocab-item').first().hover();
  await page.locator('.an-vocab-item').first().getByRole('button', { name: 'Delete word' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.an-vocab-item').length === 3);
  assert.equal(await subtitle(page), '3 words · 3 due for review today');
  await screenshot(page, 'vocab-en-light-wide');

  // One card graded good, then the dialog closed: the due count falls by one.
  await page.getByRole('button', { name: 'Review (3)' }).click();
  const dialog = page.getByRole('dialog', { name: 'Word review' });
  await dialog.waitFor();
  assert.equal(await dialog.locator('.an-card-word').innerText(), 'fen');
  assert.equal(await dialog.locator('.an-review-progress').innerText(), '0 done · 3 to go');
  // Space reveals the meaning even though the focus is on the close button.
  await page.keyboard.press('Space');
  await dialog.locator('.an-grades').waitFor();
  assert.match(await dialog.innerText(), /low marshy land/);
  await screenshot(page, 'vocab-en-light-card');
  await page.keyboard.press('2');
  await page.waitForFunction(() => document.querySelector('.an-card-word')?.textContent === 'tarn');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await page.waitForFunction(() => document.querySelector('.an-vocab-sub')?.textContent?.includes('· 2 due'));
  assert.match(await page.locator('.an-vocab-item').first().innerText(), /Due (tomorrow|in 2[34] hours)/);

  // Again brings the card back after the others; good on every card empties the queue.
  await page.getByRole('button', { name: 'Review (2)' }).click();
  await dialog.waitFor();
  const order = [];
  for (const key of ['1', '3', '2']) {
    order.push(await dialog.locator('.an-card-word').innerText());
    await page.keyboard.press('Enter');
    await dialog.locator('.an-grades').waitFor();
    await page.keyboard.press(key);
    await page.waitForFunction((n) => document.querySelector('.an-review-progress')?.textContent?.startsWith(`${n} done`), order.length);
  }
  assert.deepEqual(order, ['tarn', 'lucid', 'tarn']);
  assert.equal(await dialog.locator('.an-review-done p').innerText(), 'Today’s review is done · 3 cards reviewed');
  await screenshot(page, 'vocab-en-light-done');
  await dialog.getByRole('button', { name: 'Close' }).last().click();
  await dialog.waitFor({ state: 'detached' });
  await page.waitForFunction(() => document.querySelector('.an-vocab-sub')?.textContent?.includes('· 0 due'));
  const done = page.getByRole('button', { name: 'All done for today' });
  assert.equal(await done.isDisabled(), true);

  // The back end holds the new schedule: again then good gives one day, easy four.
  const list = await command('annot_vocab_list');
  const by = Object.fromEntries(list.map((w) => [w.word, w]));
  assert.equal(by.tarn.intervalDays, 1);
  assert.equal(by.tarn.reps, 1);
  assert.ok(Math.abs(by.tarn.ease - 2.3) < 1e-9);
  assert.equal(by.lucid.intervalDays, 4);
  assert.equal(by.fen.intervalDays, 1);
  await page.close();
});

test('the page in Korean and in the dark theme, wide and narrow', async () => {
  await command('annot_vocab_add', { word: '명료하다', sentence: '설명이 명료했다.', definition: '뚜렷하고 분명하다', bookId: 'no-such-book' });
  for (const [theme, locale, label, width] of [['dark', 'ko', '단어장', 720], ['dark', 'en', 'Vocabulary', 1200], ['light', 'ko', '단어장', 1200]]) {
    await setSettings({ theme, locale });
    {
      const page = await browser.newPage({ locale: locale === 'ko' ? 'ko-KR' : 'en-US', colorScheme: theme, viewport: { width, height: 760 } });
      await openVocabulary(page, label);
      await page.locator('.an-vocab-item').first().waitFor();
      if (locale === 'ko') assert.match(await subtitle(page), /^단어 4개 · 오늘 복습할 단어 1개$/);
      await screenshot(page, `vocab-${locale}-${theme}-${width}`);
      await page.locator('.an-vocab-head .btn-primary').click();
      await page.keyboard.press('Space');
      await page.locator('.an-grades').waitFor();
      await screenshot(page, `vocab-${locale}-${theme}-${width}-card`);
      await page.keyboard.press('Escape');
      await page.close();
    }
  }
});
