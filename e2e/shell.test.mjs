// The interface's document carries the content security policy, and the interface still runs
// under it in the browser bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { browser, server, useApp } from './support/app.mjs';

useApp();

const authed = (path, init = {}) =>
  fetch(server.origin + path, { ...init, headers: { 'X-Orvel-Token': server.token, ...(init.headers ?? {}) } });

function parsePolicy(header) {
  const map = new Map();
  for (const part of header.split('; ')) {
    const [name, ...sources] = part.split(' ');
    assert.ok(!map.has(name), `repeated directive ${name}`);
    map.set(name, sources);
  }
  return map;
}

test('the document carries the policy with the hash of every script it loads', async () => {
  const res = await authed('/');
  assert.equal(res.status, 200);
  const header = res.headers.get('content-security-policy');
  assert.ok(header, 'no Content-Security-Policy header');
  const policy = parsePolicy(header);
  assert.equal(policy.size, 12);
  assert.deepEqual(policy.get('style-src'), ["'self'", "'unsafe-inline'"]);
  assert.deepEqual(policy.get('font-src'), ["'self'", 'data:', 'blob:', 'http://orvel.localhost', 'orvel:']);
  const scriptSrc = policy.get('script-src');
  assert.equal(scriptSrc[0], "'self'");
  const hashes = scriptSrc.slice(1);
  assert.deepEqual([...hashes].sort(), hashes);
  assert.ok(!header.includes("'nonce-"));

  const html = await res.text();
  const scripts = [...html.matchAll(/<script[^>]*src="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(scripts.length > 0);
  for (const src of scripts) {
    const js = await authed(src);
    assert.equal(js.status, 200);
    assert.equal(js.headers.get('content-security-policy'), null, `${src} carries a policy`);
    const digest = createHash('sha256').update(Buffer.from(await js.arrayBuffer())).digest('base64');
    assert.ok(hashes.includes(`'sha256-${digest}'`), `${src} has no hash in script-src`);
  }
  // A route inside the interface gets the same page and the same policy.
  const route = await authed('/library/anything');
  assert.equal(route.headers.get('content-security-policy'), header);
});

test('the interface runs under the policy', async () => {
  const page = await browser.newPage();
  const violations = [];
  page.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) violations.push(msg.text());
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`Content Security Policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await page.goto(server.url);
  // The frame renders once get_settings has answered.
  await page.getByTestId('theme-toggle').waitFor();
  // The shell's own commands answer through the same bridge.
  const version = await page.evaluate(async () => {
    // Commands carry the token the served page names, as the interface's own calls do.
    const token = document.querySelector('meta[name="orvel-token"]').content;
    const r = await fetch(`/ipc/${encodeURIComponent('plugin:app|version')}`, {
      method: 'POST',
      headers: { 'X-Orvel-Token': token },
      body: '{}',
    });
    return r.json();
  });
  assert.equal(version, '1.3.6');
  const refused = await page.evaluate(async () => {
    const token = document.querySelector('meta[name="orvel-token"]').content;
    const r = await fetch(`/ipc/${encodeURIComponent('plugin:window|set_title')}`, {
      method: 'POST',
      headers: { 'X-Orvel-Token': token },
      body: JSON.stringify({ label: 'main', value: 'x' }),
    });
    return [r.status, (await r.json()).error];
  });
  assert.deepEqual(refused, [400, 'Command plugin:window|set_title not allowed by ACL']);
  // An inline script is refused by the policy.
  const inline = await page.evaluate(() => {
    window.__inlineRan = false;
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.head.appendChild(s);
    return window.__inlineRan;
  });
  assert.equal(inline, false);
  if (process.env.E2E_SCREENSHOTS) await page.screenshot({ path: `${process.env.E2E_SCREENSHOTS}/shell.png` });
  assert.equal(violations.filter((v) => !v.includes('script-src')).length, 0, violations.join('\n'));
  await page.close();
});
