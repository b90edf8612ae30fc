import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, command, openPage, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { waitFor } from './support/wait.mjs';

useApp();

const openSettings = async (page) => {
  await page.locator('.shell').waitFor();
  await page.keyboard.press('Control+Comma');
  await page.locator('.settings-page').waitFor();
};

test('language and theme chosen on the settings page hold after a reload', async () => {
  await setSettings();
  const page = await openPage();
  await openSettings(page);
  await page.getByRole('combobox', { name: 'Language' }).selectOption('ko');
  await page.waitForFunction(() => document.documentElement.lang === 'ko');
  // The whole tree is rebuilt in Korean; the theme cards now carry Korean names.
  await page.getByRole('radio', { name: '다크' }).click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await page.waitForTimeout(600);

  await page.reload();
  await page.locator('.shell').waitFor();
  await page.waitForFunction(() => document.documentElement.lang === 'ko' && document.documentElement.dataset.theme === 'dark');
  const stored = await command('get_settings', {});
  assert.equal(stored.locale, 'ko');
  assert.equal(stored.theme, 'dark');
  await page.close();
});

test('a rebound palette key opens the palette, and the old one no longer does', async () => {
  await command('set_settings', { value: { locale: 'en', ui: { onboarded: true } } });
  const page = await openPage();
  await openSettings(page);
  const row = page.locator('[data-action="app.palette"]');
  await row.scrollIntoViewIfNeeded();
  await row.getByRole('button', { name: 'Remove Ctrl + K' }).click();
  await row.getByRole('button', { name: 'Add key' }).click();
  // A clash is refused with a message and capturing goes on.
  await page.keyboard.press('Control+F');
  await row.getByRole('alert').filter({ hasText: 'Search the library' }).waitFor();
  await page.keyboard.press('Control+J');
  await row.locator('.shortcut-chip', { hasText: 'J' }).waitFor();
  await screenshot(page, 'settings-shortcut-rebound');

  await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name: 'Home', exact: true }).click();
  await page.keyboard.press('Control+K');
  await page.waitForTimeout(200);
  assert.equal(await page.getByRole('dialog', { name: 'Command palette' }).count(), 0);
  await page.keyboard.press('Control+J');
  const palette = page.getByRole('dialog', { name: 'Command palette' });
  await palette.waitFor();
  // Korean wording finds a command while the interface is in English.
  await page.keyboard.type('설정');
  await palette.getByRole('option', { name: 'Open settings' }).waitFor();
  await page.keyboard.press('Enter');
  await page.locator('.settings-page').waitFor();
  await waitFor(async () => {
    const stored = await command('get_settings', {});
    return JSON.stringify(stored.shortcuts?.['app.palette']) === JSON.stringify(['Ctrl+J']);
  }, 'the shortcut to be saved');
  await page.close();
});

test('diagnostics are copied from the about section', async () => {
  await command('set_settings', { value: { locale: 'en', ui: { onboarded: true } } });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, permissions: ['clipboard-read', 'clipboard-write'] });
  const page = await context.newPage();
  await page.goto(server.url);
  await openSettings(page);
  await page.getByRole('button', { name: 'About', exact: true }).click();
  await page.getByRole('button', { name: 'Copy diagnostics' }).click();
  await page.getByText('Diagnostics copied to the clipboard').waitFor();
  const text = await page.evaluate(() => navigator.clipboard.readText());
  const version = (await command('diagnostics', { lines: 0 })).appVersion;
  assert.match(text, /^Orvel Reader diagnostics\n/);
  assert.ok(text.includes(`\napp: ${version}`), text);
  assert.ok(text.includes('\nui locale: en (setting: en, backend: en)'), text);
  await context.close();
});

// Only for looking at: runs when screenshots are asked for.
test('screens in both themes, both languages and two window sizes', { skip: !process.env.E2E_SCREENSHOTS }, async () => {
  for (const [theme, locale] of [['light', 'en'], ['dark', 'ko']]) {
    await setSettings({ locale, theme });
    for (const [size, viewport] of [['wide', { width: 1400, height: 900 }], ['narrow', { width: 820, height: 700 }]]) {
      const page = await openPage({ viewport });
      await openSettings(page);
      await page.waitForFunction((l) => document.documentElement.lang === l, locale);
      await screenshot(page, `settings-${theme}-${locale}-${size}`);
      await page.locator('#settings-sec-reading').scrollIntoViewIfNeeded();
      await page.waitForTimeout(300);
      await screenshot(page, `settings-reading-${theme}-${locale}-${size}`);
      await page.locator('#settings-sec-shortcuts').scrollIntoViewIfNeeded();
      await page.waitForTimeout(300);
      await screenshot(page, `settings-shortcuts-${theme}-${locale}-${size}`);
      await page.locator('#settings-sec-about').scrollIntoViewIfNeeded();
      await page.waitForTimeout(300);
      await screenshot(page, `settings-about-${theme}-${locale}-${size}`);
      await page.keyboard.press('Control+K');
      await page.locator('.palette').waitFor();
      await page.waitForTimeout(200);
      await screenshot(page, `palette-${theme}-${locale}-${size}`);
      await page.keyboard.type(locale === 'ko' ? '테마' : 'theme');
      await page.waitForTimeout(200);
      await screenshot(page, `palette-search-${theme}-${locale}-${size}`);
      await page.close();
    }
  }
});
