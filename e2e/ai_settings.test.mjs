// The assistant's settings section against the real back end and the real llama.cpp server:
// choosing llama.cpp and typing its address lists its model, tests the connection and shows the
// local badges; a key typed for a cloud service goes to the back end's key store and nowhere
// else (settings, the page's storage, the log). The palette entry opens the section.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { addEpubs, command, openPage, server, setSettings, useApp } from './support/app.mjs';
import { llamaServerSkip, startLlamaServer } from './support/ai-servers.mjs';
import { screenshot } from './support/browser.mjs';
import { shortEpub } from './support/epub.mjs';
import { showBars } from './support/reader.mjs';
import { logPath } from './support/server.mjs';
import { waitFor } from './support/wait.mjs';

const KEY = 'gsk_e2e-secret-7f3a9c1d2b4e6f80';
const LONG = { timeout: 30000 };

let llama = null;
before(async () => {
  if (!llamaServerSkip) llama = await startLlamaServer();
});
after(async () => {
  await llama?.stop();
});

useApp({ setup: () => setSettings() });

async function openSection(page) {
  await page.locator('.shell').waitFor();
  await page.keyboard.press('Control+Comma');
  await page.locator('.settings-page').waitFor();
  const section = page.locator('#settings-sec-ai');
  await section.locator('.ai-provider-card').first().waitFor(LONG);
  await section.scrollIntoViewIfNeeded();
  return section;
}

/** Waits for a toast with this text; a timeout names the toasts that did show. */
async function toast(page, text) {
  try {
    await page.locator('.toast', { hasText: text }).first().waitFor(LONG);
  } catch (e) {
    const shown = await page.locator('.toast').allTextContents();
    throw new Error(`no toast "${text}"; shown: ${JSON.stringify(shown)}`, { cause: e });
  }
}

test('llama.cpp at its address: the model list, the connection test and the local badges', { skip: llamaServerSkip }, async () => {
  const page = await openPage();
  const section = await openSection(page);
  await section.locator('.ai-provider-card[data-provider="llamacpp"]').click();
  const config = section.locator('.ai-config[data-provider="llamacpp"]');
  await config.waitFor();
  const base = config.getByLabel('Server address (Base URL)');
  await base.fill(`${llama.url}/v1/`);
  await base.press('Enter');
  const model = config.getByLabel('Model', { exact: true });
  await waitFor(async () => (await model.locator('option').allTextContents()).includes('tiny'), 'the model list shows "tiny"', LONG);
  assert.equal(await model.inputValue(), 'tiny');
  await config.getByRole('button', { name: 'Test connection' }).click();
  await toast(page, 'Connected · Models found: 1');
  await config.locator('.ai-cap.on', { hasText: 'Free · Local' }).waitFor();
  await screenshot(page, 'ai-settings-local');

  // Settings are written a moment after the last change.
  const ai = await waitFor(async () => {
    const { ai: stored } = await command('get_settings');
    return stored?.provider === 'llamacpp' && stored.providers?.some((p) => p.model === 'tiny') ? stored : null;
  }, 'the choice saved', LONG);
  const saved = ai.providers.find((p) => p.id === 'llamacpp');
  assert.deepEqual({ model: saved.model, baseUrl: saved.baseUrl }, { model: 'tiny', baseUrl: `${llama.url}/v1` });
  await page.close();
});

test('a cloud service’s key is stored by the back end and appears nowhere else', { skip: llamaServerSkip }, async () => {
  const page = await openPage();
  const section = await openSection(page);
  await section.locator('.ai-more summary').click();
  await section.locator('.ai-provider-card[data-provider="groq"]').click();
  const config = section.locator('.ai-config[data-provider="groq"]');
  await config.waitFor();
  assert.equal(await config.getByRole('button', { name: 'Test connection' }).isDisabled(), true);
  // The service's address points at the local server, so that the key's test stays on this machine.
  const base = config.getByLabel('Server address (Base URL)');
  await base.fill(`${llama.url}/v1`);
  await base.press('Enter');
  const field = config.getByLabel('Groq API key');
  assert.equal(await field.getAttribute('type'), 'password');
  await field.fill(KEY);
  await config.getByRole('button', { name: 'Save and verify' }).click();
  await toast(page, 'Your API key works.');
  await config.locator('.ai-key-stored').waitFor();
  assert.equal(await config.locator('input[type=password]').count(), 1, 'only the replacement form, collapsed');
  await screenshot(page, 'ai-settings-keyed');

  const status = await command('ai_status', { provider: 'groq' });
  assert.equal(status.hasKey, true);
  assert.ok(status.keys.some((k) => k.provider === 'groq'));
  assert.ok(!String(status.keyHint).includes(KEY));

  const stored = JSON.stringify(await waitFor(async () => {
    const doc = await command('get_settings');
    return doc?.ai?.provider === 'groq' ? doc : null;
  }, 'the choice of service saved', LONG));
  assert.ok(!stored.includes(KEY.slice(4)), 'the key is not in the settings');
  const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.ok(!storage.includes(KEY.slice(4)), 'the key is not in the page’s storage');
  const log = existsSync(logPath(server.home)) ? readFileSync(logPath(server.home), 'utf8') : '';
  assert.ok(!log.includes(KEY.slice(4)), 'the key is not in the log');
  assert.equal(await page.content().then((html) => html.includes(KEY.slice(4))), false, 'the field was emptied');

  // Removing it leaves the service without a key.
  await config.getByRole('button', { name: 'Remove key' }).click();
  await toast(page, 'API key removed. AI features are now off.');
  assert.equal((await command('ai_status', { provider: 'groq' })).hasKey, false);
  await page.close();
});

test('the palette entry opens the section', async () => {
  const page = await openPage();
  await page.locator('.shell').waitFor();
  await page.keyboard.press('Control+k');
  await page.keyboard.type('ollama');
  await page.getByRole('option', { name: 'Open AI Assistant settings' }).click();
  const section = page.locator('#settings-sec-ai');
  await section.locator('.ai-provider-card').first().waitFor(LONG);
  await waitFor(async () => {
    const box = await section.boundingBox();
    return box !== null && box.y >= 0 && box.y < 200;
  }, 'the section scrolled into view', LONG);
  await page.close();
});

test('the section and the setup card fit every width, theme and language', async () => {
  const { book } = await addEpubs({ book: shortEpub('A Quiet Harbour', '<p>The tide came in.</p>') });
  const local = llama ? { provider: 'llamacpp', providers: [{ id: 'llamacpp', model: 'tiny', visionModel: '', baseUrl: `${llama.url}/v1` }] } : {};
  for (const theme of ['light', 'dark']) {
    for (const locale of ['en', 'ko']) {
      for (const width of [480, 1360]) {
        const name = `${theme}-${locale}-${width}`;
        await setSettings({ theme, locale, ai: theme === 'dark' ? local : {} });
        const page = await openPage({ viewport: { width, height: 2200 } });
        const section = await openSection(page);
        await section.locator('.ai-config').waitFor();
        await page.waitForTimeout(300);
        await screenshot(page, `ai-settings-${name}`);
        const wide = await section.locator('.ai-settings').evaluate((el) => el.scrollWidth - el.clientWidth);
        assert.ok(wide <= 0, `${name}: the section is ${wide}px wider than its column`);

        {
          // The setup card shows while the default service has no key.
          await setSettings({ theme, locale });
          await page.setViewportSize({ width, height: 900 });
          await page.goto(`${server.url}#read/${book}`);
          await page.reload();
          await page.locator('.ov-text-content .ov-chapter').first().waitFor();
          await showBars(page, { settle: 300 });
          await page.getByRole('button', { name: locale === 'ko' ? 'AI 도우미' : 'AI Assistant' }).first().click();
          const setup = page.locator('.ai-setup');
          await setup.waitFor(LONG);
          await page.waitForTimeout(300);
          await screenshot(page, `ai-setup-${name}`);
          const over = await setup.evaluate((el) => el.scrollWidth - el.clientWidth);
          assert.ok(over <= 0, `${name}: the setup card is ${over}px wider than its panel`);
        }
        await page.close();
      }
    }
  }
});
