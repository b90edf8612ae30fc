import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, command, openPage, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { waitFor } from './support/wait.mjs';

useApp();

test('the frame shows the stored settings and walks the sidebar', async () => {
  // A stored document written through the real back end: dark theme, welcome already done.
  await setSettings({ theme: 'dark' });
  const page = await openPage();
  const toggle = page.getByTestId('theme-toggle');
  await toggle.waitFor();
  // The answer of get_settings reached the screen: the theme is dark, so the button offers light.
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  assert.equal(await toggle.getAttribute('aria-label'), 'Light mode');
  await screenshot(page, 'frame-dark-home');

  const nav = page.getByRole('navigation', { name: 'Main navigation' });
  const entries = ['Library', 'E-books', 'Comics', 'PDF', 'Favorites', 'Discover', 'Settings', 'Home'];
  for (const name of entries) {
    const entry = nav.getByRole('button', { name, exact: true });
    await entry.click();
    await page.waitForFunction((n) => document.querySelector('[aria-current=page]')?.textContent === n, name);
    // Exactly one entry is current, and it is the one just chosen.
    assert.equal(await nav.locator('[aria-current=page]').count(), 1);
  }

  // The downloads panel opens under its button and closes with Escape.
  await page.getByRole('button', { name: 'Downloads' }).click();
  const panel = page.getByRole('dialog', { name: 'Downloads' });
  await panel.waitFor();
  await screenshot(page, 'frame-downloads');
  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'detached' });

  // The theme button writes the settings back through set_settings.
  await toggle.click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  // The settings are written back a moment after the change.
  const stored = await waitFor(async () => {
    const s = await command('get_settings', {});
    return s.theme === 'light' && s;
  }, 'the theme to be saved');
  assert.equal(stored.reader.fontSize, 19);
  await screenshot(page, 'frame-light-library');
  await page.close();
});

test('title-bar search opens the library with the text', async () => {
  const page = await openPage();
  const search = page.getByRole('searchbox');
  await search.fill('moby');
  await page.waitForFunction(() => document.querySelector('[aria-current=page]')?.textContent === 'Library');
  await page.close();
});

test('a failing command shows an error toast', async () => {
  // A first run: an empty settings document and no folder, so the welcome asks for a folder.
  await command('set_settings', { value: {} });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  // The native folder picker cannot open in a headless browser; answer it with a folder that
  // does not exist, so the real add_folder fails.
  await page.route('**/ipc/plugin%3Adialog%7Copen', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify('/nonexistent/orvel-e2e') }));
  await page.goto(server.url);
  const dialog = page.getByRole('dialog', { name: 'Welcome to Orvel Reader' });
  await dialog.waitFor();
  await screenshot(page, 'frame-welcome');
  await dialog.getByRole('button', { name: 'Next' }).click();
  await dialog.getByRole('button', { name: /folder/i }).first().click();
  const toast = page.locator('.toast-error');
  await toast.waitFor();
  assert.match(await toast.textContent(), /^Couldn’t add the folder \(.+\)$/);
  await screenshot(page, 'frame-error-toast');
  await dialog.getByRole('button', { name: 'Skip' }).click();
  await dialog.waitFor({ state: 'detached' });
  await waitFor(async () => (await command('get_settings', {})).ui?.onboarded === true, 'the first-run choice to be saved');
  await page.close();
});

test('requests without the token are refused', async () => {
  for (const path of ['/', '/index.html', '/events', '/orvel/cover/x']) {
    const res = await fetch(server.origin + path);
    assert.equal(res.status, 403, path);
  }
  const res = await fetch(`${server.origin}/ipc/get_settings`, { method: 'POST', body: '{}' });
  assert.equal(res.status, 403);
});
