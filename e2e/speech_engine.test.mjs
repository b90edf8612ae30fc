// Synthesised speech reaches the page in Chromium as an array buffer, byte for byte: a short
// WAV, the header-only WAV of blank text and a WAV of more than 5 MB, spoken by the tiny test
// voice on the real speech runtime. A program whose file was replaced while it runs still
// speaks, and every program ends with its speech workers ending cleanly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openPage, server, useApp } from './support/app.mjs';
import { callCommand, exe, logPath, startServer } from './support/server.mjs';
import { installTinyVoice, TINY_VOICE } from './support/speech.mjs';

useApp({ setup: () => installTinyVoice(server.home) });

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

test('speech answers arrive in the page as array buffers, byte for byte', { timeout: 120000 }, async () => {
  const page = await openPage();
  try {
    const cases = [
      { text: 'hello world', speed: 1, samples: 12 * 1600 },
      { text: ' \t ', speed: 1, samples: 0 },
      { text: 'a'.repeat(500), speed: 0.3, samples: Math.ceil((501 * 1600) / 0.3) },
    ];
    for (const c of cases) {
      const args = { voice: TINY_VOICE, text: c.text, sid: 0, speed: c.speed };
      const got = await page.evaluate(async (a) => {
        const token = document.querySelector('meta[name="orvel-token"]')?.getAttribute('content') ?? new URLSearchParams(location.search).get('token');
        const res = await fetch('/ipc/audio_synthesize', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Orvel-Token': token },
          body: JSON.stringify(a),
        });
        const buf = await res.arrayBuffer();
        const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', buf))].map((b) => b.toString(16).padStart(2, '0')).join('');
        const head = new DataView(buf.slice(0, 44));
        return { type: res.headers.get('Content-Type'), length: buf.byteLength, digest, rate: head.getUint32(24, true), data: head.getUint32(40, true) };
      }, args);
      const res = await fetch(`${server.origin}/ipc/audio_synthesize`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Orvel-Token': server.token },
        body: JSON.stringify(args),
      });
      const bytes = Buffer.from(await res.arrayBuffer());
      assert.equal(got.type, 'audio/wav');
      assert.equal(got.length, bytes.length);
      assert.equal(got.digest, sha256(bytes), c.text.slice(0, 20));
      assert.equal(got.rate, c.samples ? 16000 : 24000);
      // The float sample count rounds up; a sample either way is the runtime's.
      assert.ok(Math.abs(got.data / 2 - c.samples) <= 2, `${got.data / 2} samples, expected ${c.samples}`);
    }
  } finally {
    await page.close();
  }
});

test('a program replaced on disk while it runs still starts its speech workers', { timeout: 120000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'orvel-upgrade-'));
  const program = join(dir, 'orvel-reader');
  copyFileSync(exe, program);
  const own = await startServer({}, program);
  try {
    installTinyVoice(own.home);
    const say = (text) => fetch(`${own.origin}/ipc/audio_synthesize`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Orvel-Token': own.token },
      body: JSON.stringify({ voice: TINY_VOICE, text, sid: 0, speed: 1 }),
    });
    // An upgrade puts a new file in the old one's place; the running program's file is gone.
    writeFileSync(join(dir, 'new'), '#!/bin/sh\nexit 3\n', { mode: 0o755 });
    renameSync(join(dir, 'new'), program);
    for (const text of ['hello world', 'again']) {
      const res = await say(text);
      const body = Buffer.from(await res.arrayBuffer());
      assert.equal(res.status, 200, body.toString('utf8', 0, 200));
      assert.equal(res.headers.get('Content-Type'), 'audio/wav');
      assert.ok(body.length > 44, `${body.length} bytes`);
      // Unloading ends the worker; the next sentence starts a new one from the same file.
      await callCommand(own, 'audio_unload');
    }
    // The program waits for each worker it unloads and notes one that did not end cleanly.
    const log = readFileSync(logPath(own.home), 'utf8');
    assert.doesNotMatch(log, /tts: (could not start|the speech worker)/);
  } finally {
    await own.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
