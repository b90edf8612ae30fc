// The cloud voice panel and the advanced read-aloud section against the real back end, with a
// loopback fake of Azure AI Speech over TLS answering as the service documents: the key is saved
// sealed (and refused in clear words when it cannot be), the voices are listed for the region
// once its field is left, a preview is synthesised and cached, and the cache is cleared. The
// pronunciation editor refuses "(" as a regular expression.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { command, openPage, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { AUDIO_FLAGS } from './support/speech.mjs';
import { waitFor } from './support/wait.mjs';

const AZURE_HOST = '.tts.speech.microsoft.com';
const KEY = 'azure-test-key-0123456789abcdef';

/** A certificate of the services' host names that the program is told to trust. */
function makeCertificate(dir) {
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=speech fakes',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,digitalSignature,keyCertSign',
    '-addext', `subjectAltName=DNS:*${AZURE_HOST}`], { stdio: 'ignore' });
  return { key, cert };
}

/** Silent MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz, mono): about a second of an MP3 clip. */
function silentMp3(frames = 40) {
  const frame = Buffer.alloc(417);
  frame.set([0xff, 0xfb, 0x90, 0xc0]);
  return Buffer.concat(Array.from({ length: frames }, () => frame));
}

const VOICES = [
  { Name: 'Microsoft Server Speech Text to Speech Voice (ko-KR, SunHiNeural)', DisplayName: 'SunHi', LocalName: '선히',
    ShortName: 'ko-KR-SunHiNeural', Gender: 'Female', Locale: 'ko-KR', LocaleName: 'Korean (Korea)', SampleRateHertz: '48000',
    VoiceType: 'Neural', Status: 'GA', WordsPerMinute: '320' },
  { Name: 'Microsoft Server Speech Text to Speech Voice (ko-KR, InJoonNeural)', DisplayName: 'InJoon', LocalName: '인준',
    ShortName: 'ko-KR-InJoonNeural', Gender: 'Male', Locale: 'ko-KR', LocaleName: 'Korean (Korea)', SampleRateHertz: '48000',
    VoiceType: 'Neural', Status: 'GA', WordsPerMinute: '331' },
  { Name: 'Microsoft Server Speech Text to Speech Voice (en-US, AvaMultilingualNeural)', DisplayName: 'Ava Multilingual',
    LocalName: 'Ava Multilingual', ShortName: 'en-US-AvaMultilingualNeural', Gender: 'Female', Locale: 'en-US',
    LocaleName: 'English (United States)', SampleRateHertz: '48000', VoiceType: 'Neural', Status: 'GA', WordsPerMinute: '150' },
];

/**
 * Azure AI Speech on loopback: the voice list and text to speech of any region, with the
 * subscription key checked; every request is kept.
 */
function startAzure(tls) {
  const seen = [];
  const srv = createServer({ key: readFileSync(tls.key), cert: readFileSync(tls.cert) }, (req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const host = (req.headers.host ?? '').replace(/:\d+$/, '');
      seen.push({ method: req.method, host, path: req.url, headers: req.headers, body });
      if (!host.endsWith(AZURE_HOST)) return res.writeHead(404).end();
      if (req.headers['ocp-apim-subscription-key'] !== KEY) return res.writeHead(401).end();
      if (req.method === 'GET' && req.url === '/cognitiveservices/voices/list') {
        res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
        return res.end(JSON.stringify(VOICES));
      }
      if (req.method === 'POST' && req.url === '/cognitiveservices/v1') {
        const ssml = req.headers['content-type'] === 'application/ssml+xml' && /^<speak version='1.0'[^>]*><voice name='[^']+'>/.test(body);
        if (!ssml || req.headers['x-microsoft-outputformat'] !== 'audio-24khz-96kbitrate-mono-mp3') return res.writeHead(400).end();
        res.writeHead(200, { 'Content-Type': 'audio/mpeg' });
        return res.end(silentMp3());
      }
      res.writeHead(404).end();
    });
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({ srv, seen, port: srv.address().port })));
}

const certDir = mkdtempSync(join(tmpdir(), 'orvel-cloud-fake-'));
const tls = makeCertificate(certDir);
const azure = await startAzure(tls);
after(() => {
  azure.srv.close();
  rmSync(certDir, { recursive: true, force: true });
});

useApp({
  // The cloud requests reach the fake, never a proxy of this machine's.
  env: { ORVEL_TEST_CLOUD_CONNECT_TO: `127.0.0.1:${azure.port}`, ORVEL_TEST_CLOUD_CA: tls.cert, no_proxy: '*', NO_PROXY: '*' },
  browserArgs: AUDIO_FLAGS,
  setup: () => setSettings({ audio: { backend: 'cloud' } }),
});

const masterKey = () => join(server.home, '.config/com.orvel.reader/keys/master.key');
/** The stored value of the Azure key's row, read from the library database directly. */
function storedKeyRow() {
  const db = join(server.home, '.local/share/com.orvel.reader/library.db');
  return execFileSync('python3', ['-c', `import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
r = c.execute("SELECT value FROM ai_kv WHERE key = 'key:tts-azure'").fetchone()
print(r[0] if r else '')`, db], { encoding: 'utf8' }).trim();
}

async function openSection(page, id) {
  await page.locator('.shell').waitFor();
  await page.keyboard.press('Control+Comma');
  await page.locator('.settings-page').waitFor();
  const section = page.locator(`#settings-sec-${id}`);
  await section.scrollIntoViewIfNeeded();
  return section;
}

test('the cloud panel saves a sealed key, lists the region’s voices, previews and clears the cache', async () => {
  const page = await openPage();
  const panel = (await openSection(page, 'audio-voices')).locator('.cv-panel');
  await panel.getByText('Add a key to load the voice list.').waitFor();
  assert.equal(await panel.getByLabel('Region').inputValue(), 'koreacentral');

  // The key, pasted with spaces around it, is saved sealed: the database never holds it.
  await panel.getByLabel('API key').fill(`  ${KEY}  `);
  await panel.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByText('Key saved and encrypted.').waitFor();
  await panel.getByText('Your key is stored encrypted on this PC.').waitFor();
  assert.equal(await panel.getByLabel('API key').inputValue(), '');
  const states = await command('audio_cloud_status');
  assert.deepEqual(states.find((s) => s.id === 'azure'), { id: 'azure', hasKey: true, secure: true });
  const row = storedKeyRow();
  assert.ok(row.length > 0 && !row.includes(KEY), 'the key rests sealed');
  assert.equal(statSync(masterKey()).mode & 0o777, 0o600);

  // With a key and the default region, the voices of koreacentral are asked for with the key.
  const korean = panel.getByLabel('Korean voice');
  await korean.locator('option', { hasText: '인준 (ko-KR-InJoonNeural) · Male' }).waitFor({ state: 'attached' });
  const lists = () => azure.seen.filter((r) => r.path === '/cognitiveservices/voices/list');
  assert.deepEqual(lists().map((r) => r.host), [`koreacentral${AZURE_HOST}`]);
  assert.equal(lists()[0].headers['ocp-apim-subscription-key'], KEY);

  // A blank region asks for nothing; another one is asked for once the field is left.
  const region = panel.getByLabel('Region');
  await region.fill('');
  await region.press('Tab');
  await panel.getByText('Leave empty to use the suggested voice.', { exact: false }).waitFor();
  assert.equal(await korean.count(), 1);
  await region.fill(' westeurope ');
  await page.waitForTimeout(300);
  assert.equal(lists().length, 1, 'nothing is asked while the region is being typed');
  await region.press('Enter');
  await waitFor(() => lists().length === 2, 'the voice list of westeurope');
  assert.equal(lists()[1].host, `westeurope${AZURE_HOST}`);
  await korean.locator('option', { hasText: '선히 (ko-KR-SunHiNeural) · Female' }).waitFor({ state: 'attached' });
  await korean.selectOption('ko-KR-InJoonNeural');
  await screenshot(page, 'audio-cloud-panel');

  // The preview is synthesised once with the chosen voice, then comes from the cache.
  const before = (await command('audio_cloud_cache_info')).files;
  assert.equal(before, 0);
  await panel.getByRole('button', { name: 'Preview' }).first().click();
  await waitFor(() => azure.seen.some((r) => r.path === '/cognitiveservices/v1'), 'the synthesis request');
  const synth = azure.seen.find((r) => r.path === '/cognitiveservices/v1');
  assert.equal(synth.host, `westeurope${AZURE_HOST}`);
  assert.match(synth.body, /<voice name='ko-KR-InJoonNeural'>/);
  assert.match(synth.body, /안녕하세요/);
  await panel.getByText(/^1 file · /).waitFor();
  assert.equal((await command('audio_cloud_cache_info')).files, 1);

  await panel.getByRole('button', { name: 'Clear cache' }).click();
  await page.getByText('Cache cleared.').waitFor();
  await panel.getByText('0 files · 0 B').waitFor();
  assert.equal((await command('audio_cloud_cache_info')).files, 0);
  assert.ok(await panel.getByRole('button', { name: 'Clear cache' }).isDisabled());
  await page.close();
});

test('with a failing key protector a new key is refused in clear words and the saved one stays', async () => {
  const page = await openPage();
  const panel = (await openSection(page, 'audio-voices')).locator('.cv-panel');
  await panel.getByText('Your key is stored encrypted on this PC.').waitFor();
  const sealedBefore = storedKeyRow();
  // A master key file others may read is refused, never replaced: nothing can be sealed.
  chmodSync(masterKey(), 0o644);
  try {
    await panel.getByLabel('API key').fill('another-key');
    await panel.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('The key could not be stored securely on this computer, so it was not saved. The key that was saved before is kept.').waitFor();
    assert.equal(await panel.getByLabel('API key').inputValue(), 'another-key');
    assert.equal(storedKeyRow(), sealedBefore);
  } finally {
    chmodSync(masterKey(), 0o600);
  }
  await page.close();
});

test('the pronunciation editor refuses "(" as a regular expression and adds it as plain text', async () => {
  const page = await openPage();
  const section = await openSection(page, 'audio-advanced');
  await section.getByText('No pronunciations added yet.').waitFor();
  const add = section.locator('.aa-pron-add');
  await add.getByLabel('Regex').check();
  await add.getByPlaceholder('Original text').fill('(');
  await add.getByPlaceholder('Read as').fill('open paren');
  await section.getByText('This regular expression isn’t valid.').waitFor();
  assert.ok(await add.getByRole('button', { name: 'Add' }).isDisabled());
  await screenshot(page, 'audio-advanced-invalid');

  await add.getByLabel('Regex').uncheck();
  assert.equal(await section.getByText('This regular expression isn’t valid.').count(), 0);
  await add.getByPlaceholder('Read as').press('Enter');
  await section.locator('.aa-pron-rule').waitFor();
  await waitFor(async () => (await command('get_settings')).audio?.pronunciations?.length === 1, 'the rule to be saved');
  const [rule] = (await command('get_settings')).audio.pronunciations;
  assert.deepEqual({ ...rule, id: rule.id.slice(0, 1) }, { id: 'p', from: '(', to: 'open paren', regex: false, enabled: true });
  await page.close();
});

test('screenshots of the cloud panel and the advanced section', { skip: !process.env.E2E_SCREENSHOTS && 'E2E_SCREENSHOTS is not set' }, async () => {
  const audio = { backend: 'cloud', dialogue: { enabled: true }, pronunciations: [
    { id: 'p1', from: 'Dr.', to: 'Doctor', regex: false, enabled: true },
    { id: 'p2', from: '(\\d+)kg', to: '$1 kilograms', regex: true, enabled: false },
  ] };
  const top = (locator) => locator.evaluate((el) => el.scrollIntoView({ block: 'start' }));
  const bottom = (locator) => locator.evaluate((el) => el.scrollIntoView({ block: 'end' }));
  for (const locale of ['en', 'ko']) {
    for (const theme of ['light', 'dark']) {
      for (const width of [420, 1280]) {
        await setSettings({ locale, theme, audio });
        const page = await openPage({ viewport: { width, height: 900 } });
        const name = `${locale}-${theme}-${width}`;
        const panel = (await openSection(page, 'audio-voices')).locator('.cv-panel');
        await panel.locator('.cv-voices select').first().waitFor();
        await top(panel);
        await page.waitForTimeout(300);
        await screenshot(page, `audio-cloud-${name}`);
        if (width < 800) {
          await bottom(panel);
          await page.waitForTimeout(200);
          await screenshot(page, `audio-cloud-${name}-end`);
        }
        const advanced = page.locator('#settings-sec-audio-advanced');
        await advanced.locator('.aa-pron-rule').first().waitFor({ state: 'attached' });
        await top(advanced);
        await page.waitForTimeout(300);
        await screenshot(page, `audio-advanced-${name}`);
        if (width < 800) {
          await bottom(advanced);
          await page.waitForTimeout(200);
          await screenshot(page, `audio-advanced-${name}-end`);
        }
        await page.close();
      }
    }
  }
});
