import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer } from './helpers.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the frame shows the answer of a real command', async () => {
  const page = await browser.newPage();
  await page.goto(server.url);
  const status = page.getByTestId('backend-status');
  await status.waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid=backend-status]')?.textContent?.startsWith('settings: {'));
  assert.equal(await status.textContent(), 'settings: {}');
  if (process.env.E2E_SCREENSHOTS) await page.screenshot({ path: `${process.env.E2E_SCREENSHOTS}/frame.png` });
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
