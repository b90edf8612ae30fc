// The Voices section's voice cards in Chromium against the real back end: deleting an installed
// voice, installing one from a loopback stand-in for the speech runtime's release server with
// its progress, and cancelling an install so that nothing of it stays on disk. Screenshots of the
// section in light and dark, English and Korean, narrow and wide.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, copyFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { browser, command, server, setSettings, useApp } from './support/app.mjs';
import { screenshot } from './support/browser.mjs';
import { exe } from './support/server.mjs';
import { AUDIO_FLAGS, fakeSpeechSynthesis, installTinyVoice, TINY_VOICE } from './support/speech.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const TINY_ARCHIVE = 'vits-piper-en_US-hfc_female-medium-int8.tar.bz2';
const SLOW_ARCHIVE = 'vits-piper-en_US-libritts_r-medium-int8.tar.bz2';
const SLOW_VOICE = 'piper-en-libritts';

/**
 * A stand-in for the release server on 127.0.0.1 over HTTPS with a certificate made for the run:
 * the tiny voice as a real archive with its checksum, and a slow archive that trickles out and
 * never ends, for cancelling.
 */
async function startReleaseServer() {
  const dir = mkdtempSync(join(tmpdir(), 'orvel-release-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')], { stdio: 'ignore' });
  const top = join(dir, 'voice', 'vits-piper-en_US-hfc_female-medium-int8');
  mkdirSync(top, { recursive: true });
  for (const f of ['tiny.onnx', 'tokens.txt']) copyFileSync(join(here, '../tests/fixtures/speech/tiny-voice', f), join(top, f));
  execFileSync('tar', ['-cjf', join(dir, TINY_ARCHIVE), '-C', join(dir, 'voice'), 'vits-piper-en_US-hfc_female-medium-int8']);
  const tiny = readFileSync(join(dir, TINY_ARCHIVE));
  const digest = createHash('sha256').update(tiny).digest('hex');
  const requests = [];
  const slow = new Set();
  const https = createServer({ key: readFileSync(join(dir, 'key.pem')), cert: readFileSync(join(dir, 'cert.pem')) }, (req, res) => {
    requests.push(req.url);
    if (req.url === `/tts-models/${TINY_ARCHIVE}`) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': tiny.length });
      res.end(tiny);
    } else if (req.url === `/tts-models/${TINY_ARCHIVE}.sha256`) {
      res.end(`${digest}  ${TINY_ARCHIVE}\n`);
    } else if (req.url === `/tts-models/${SLOW_ARCHIVE}`) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 64 * 1024 * 1024 });
      const piece = Buffer.alloc(32 * 1024, 7);
      const timer = setInterval(() => res.write(piece), 40);
      slow.add(timer);
      res.on('close', () => {
        clearInterval(timer);
        slow.delete(timer);
      });
    } else {
      res.writeHead(404).end('Not Found');
    }
  });
  await new Promise((r) => https.listen(0, '127.0.0.1', r));
  return {
    base: `https://127.0.0.1:${https.address().port}`,
    ca: join(dir, 'cert.pem'),
    requests,
    /** Whether a slow download is still being sent. */
    slowOpen: () => slow.size > 0,
    async stop() {
      for (const t of slow) clearInterval(t);
      https.closeAllConnections();
      await new Promise((r) => https.close(r));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

const release = await startReleaseServer();
after(() => release.stop());

// The program takes a loopback release server from these two variables; a build without them
// would download from the real server, so the install tests run only where the program has them.
const RELEASE_VARS = ['ORVEL_TEST_RELEASE_BASE', 'ORVEL_TEST_RELEASE_CA'];
const knowsReleaseVars = !!exe && existsSync(exe) && RELEASE_VARS.every((v) => readFileSync(exe).includes(v));
const installSkip = knowsReleaseVars ? false : 'this build of the program takes no loopback release server';

useApp({
  env: { ORVEL_TEST_RELEASE_BASE: release.base, ORVEL_TEST_RELEASE_CA: release.ca, no_proxy: '*', NO_PROXY: '*' },
  setup: () => installTinyVoice(server.home),
  browserArgs: AUDIO_FLAGS,
});

const ttsDir = () => join(server.home, '.local/share/com.orvel.reader/tts');

async function openVoices({ locale = 'en', theme = 'light', width = 1280, audio = {}, tts = {} } = {}) {
  await setSettings({ locale, theme, audio, tts });
  const page = await browser.newPage({ viewport: { width, height: 900 }, locale: locale === 'ko' ? 'ko-KR' : 'en-US' });
  // Headless Chromium has no speech voices of its own.
  await page.addInitScript(fakeSpeechSynthesis);
  await page.goto(server.url);
  await page.locator('.shell').waitFor();
  // Through the palette command, which opens the settings page at the section.
  await page.keyboard.press('Control+K');
  const palette = page.getByRole('dialog');
  await palette.waitFor();
  await page.keyboard.type(locale === 'ko' ? '음성 읽어주기' : 'read-aloud voices');
  await palette.getByRole('option').first().waitFor();
  await page.keyboard.press('Enter');
  await page.locator('#settings-sec-audio-voices .vs-cards').waitFor();
  return page;
}

const card = (page, id) => page.locator(`[data-voice="${id}"]`);
const toast = (page, text) => page.locator('.toast', { hasText: text });

test('the palette command opens the settings page scrolled to the Voices section', async () => {
  const page = await openVoices();
  try {
    await page.waitForFunction(() => {
      const el = document.getElementById('settings-sec-audio-voices');
      const scroller = el?.closest('.settings-scroll');
      return el && scroller && Math.abs(el.getBoundingClientRect().top - scroller.getBoundingClientRect().top) < 40;
    });
  } finally {
    await page.close();
  }
});

test('deleting the installed voice removes its folder and offers its download again', async () => {
  const page = await openVoices();
  try {
    const tiny = card(page, TINY_VOICE);
    await tiny.getByText('Installed', { exact: true }).waitFor();
    await tiny.getByRole('button', { name: 'Delete' }).click();
    await toast(page, 'Voice deleted').waitFor();
    await tiny.getByRole('button', { name: /^Download \(/ }).waitFor();
    assert.equal(existsSync(join(ttsDir(), 'voices', TINY_VOICE)), false);
    const status = await command('audio_status');
    assert.equal(status.voices.find((v) => v.id === TINY_VOICE).installed, false);
    // The runtime stays, so no runtime note is shown.
    assert.equal(await page.getByText(/voice engine \(sherpa-onnx/).count(), 0);
  } finally {
    await page.close();
  }
});

test('a voice installs from the release server and can be previewed at once', { skip: installSkip, timeout: 60000 }, async () => {
  const page = await openVoices();
  try {
    const tiny = card(page, TINY_VOICE);
    if (await tiny.getByText('Installed', { exact: true }).count()) {
      await tiny.getByRole('button', { name: 'Delete' }).click();
      await tiny.getByRole('button', { name: /^Download \(/ }).waitFor();
    }
    await tiny.getByRole('button', { name: /^Download \(/ }).click();
    await toast(page, 'Voice installed. Your books will now be read in high quality').waitFor({ timeout: 30000 });
    await tiny.getByText('Installed', { exact: true }).waitFor();
    assert.ok(release.requests.includes(`/tts-models/${TINY_ARCHIVE}`));
    assert.equal(readFileSync(join(ttsDir(), 'voices', TINY_VOICE, '.installed'), 'utf8'), TINY_ARCHIVE);
    // The installed voice is now the default voice's only choice.
    await page.getByRole('combobox', { name: 'Default voice' }).waitFor();
    assert.deepEqual(await page.getByRole('combobox', { name: 'Default voice' }).locator('option').allTextContents(), ['Piper HFC Female']);
    // Its preview is synthesised by the real runtime and played to its end.
    const preview = tiny.getByRole('button', { name: 'Preview' });
    await preview.click();
    await page.waitForFunction((el) => el.getAttribute('aria-pressed') === 'true', await preview.elementHandle());
    await page.waitForFunction((el) => el.getAttribute('aria-pressed') === 'false', await preview.elementHandle(), { timeout: 30000 });
    assert.equal(await page.locator('.toast-error').count(), 0);
  } finally {
    await page.close();
  }
});

test('cancelling a running install leaves no download and no unpacked folder', { skip: installSkip, timeout: 60000 }, async () => {
  const page = await openVoices();
  try {
    const slowCard = card(page, SLOW_VOICE);
    await slowCard.getByRole('button', { name: /^Download \(/ }).click();
    // Real progress from the back end: bytes received of the announced 64 MB.
    await slowCard.getByText(/^[\d.]+ (KB|MB) \/ 64 MB$/).waitFor({ timeout: 15000 });
    const bar = slowCard.getByRole('progressbar');
    await bar.waitFor();
    await screenshot(page, 'audio-voices-installing');
    await slowCard.getByRole('button', { name: 'Cancel' }).click();
    await slowCard.getByRole('button', { name: /^Download \(/ }).waitFor({ timeout: 15000 });
    assert.equal(await bar.count(), 0);
    assert.equal(await page.locator('.toast-error').count(), 0);
    const left = readdirSync(ttsDir()).filter((n) => n.endsWith('.part'));
    assert.deepEqual(left, []);
    assert.equal(existsSync(join(ttsDir(), 'voices', `${SLOW_VOICE}.tmp`)), false);
    const status = await command('audio_status');
    const slow = status.voices.find((v) => v.id === SLOW_VOICE);
    assert.deepEqual([slow.installed, slow.installing], [false, false]);
    assert.equal(release.slowOpen(), false);
  } finally {
    await page.close();
  }
});

test('a failed install says what happened in the user\'s language, with the detail aside and Try again', { skip: installSkip, timeout: 120000 }, async () => {
  // The stand-in has no archive for this voice: the server answers 404.
  const words = {
    en: { text: 'The download server answered with an error. Try again later.', retry: 'Try again', download: /^Download \(/ },
    ko: { text: '내려받기 서버가 오류로 응답했습니다. 잠시 후 다시 시도하세요.', retry: '다시 시도', download: /^내려받기\(/ },
  };
  for (const locale of ['en', 'ko']) {
    for (const theme of ['light', 'dark']) {
      for (const width of [800, 1400]) {
        const page = await openVoices({ locale, theme, width });
        try {
          const kss = card(page, 'mimic3-ko-kss');
          await kss.getByRole('button', { name: words[locale].download }).click();
          const failure = kss.locator('.vs-card-failure');
          await failure.waitFor({ timeout: 30000 });
          assert.equal(await failure.locator('.vs-card-failure-text').textContent(), words[locale].text);
          assert.match(await failure.locator('.vs-card-failure-detail').textContent(), /404 Not Found/);
          await kss.evaluate((el) => el.scrollIntoView({ block: 'center' }));
          await page.waitForTimeout(300);
          await screenshot(page, `audio-voices-failed-${locale}-${theme}-${width}`);
          const overflow = await kss.evaluate((el) => {
            const right = el.getBoundingClientRect().right + 1;
            return [...el.querySelectorAll('*')].filter((n) => n.getBoundingClientRect().right > right).map((n) => n.className);
          });
          assert.deepEqual(overflow, []);
          if (locale === 'en' && theme === 'light' && width === 800) {
            // Trying again asks the server again and ends the same way.
            const asked = release.requests.length;
            await kss.getByRole('button', { name: words[locale].retry }).click();
            for (const deadline = Date.now() + 30000; release.requests.length === asked;) {
              assert.ok(Date.now() < deadline, 'Try again did not ask the server');
              await new Promise((r) => setTimeout(r, 50));
            }
            await failure.waitFor({ timeout: 30000 });
            assert.equal(await kss.getByRole('button', { name: words[locale].retry }).count(), 1);
          }
        } finally {
          await page.close();
        }
      }
    }
  }
});

for (const locale of ['en', 'ko']) {
  for (const theme of ['light', 'dark']) {
    for (const width of [420, 1280]) {
      test(`screenshot of the Voices section (${locale}, ${theme}, ${width} px)`, async () => {
        installTinyVoice(server.home);
        const page = await openVoices({ locale, theme, width, audio: { backend: 'neural' }, tts: { rate: 3 } });
        try {
          for (const [part, selector] of [['top', '#settings-sec-audio-voices'], ['cards', '.vs-cards'], ['lower', '.vs-compare-block']]) {
            if (part === 'lower') {
              // A Windows voice previewed, timed and chosen.
              const row = page.locator('.vs-compare-row').first();
              await row.getByRole('button', { name: locale === 'ko' ? '미리 듣기' : 'Preview' }).click();
              await row.locator('.vs-compare-time').waitFor({ timeout: 10000 });
              await row.getByRole('button').last().click();
              await row.locator('.vs-tag-accent').waitFor();
            }
            await page.locator(selector).evaluate((el) => el.scrollIntoView({ block: 'start' }));
            await page.waitForTimeout(300);
            await screenshot(page, `audio-voices-${locale}-${theme}-${width}-${part}`);
          }
          const section = page.locator('#settings-sec-audio-voices');
          // The cloud engine puts the service panel under the engine rows.
          await page.getByRole('radio', { name: locale === 'ko' ? '클라우드 음성' : 'Cloud voice' }).click();
          await page.locator('.cv-panel').waitFor();
          await page.locator('#settings-sec-audio-voices').evaluate((el) => el.scrollIntoView({ block: 'start' }));
          await page.waitForTimeout(300);
          await screenshot(page, `audio-voices-${locale}-${theme}-${width}-cloud`);
          // Nothing in the section is wider than the section itself.
          const overflow = await section.evaluate((el) => {
            const right = el.getBoundingClientRect().right + 1;
            return [...el.querySelectorAll('*')].filter((n) => n.getBoundingClientRect().right > right).map((n) => n.className);
          });
          assert.deepEqual(overflow, []);
        } finally {
          await page.close();
        }
      });
    }
  }
}
