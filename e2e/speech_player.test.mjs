// Read-aloud in Chromium against the real back end: the playback engine plans three sentences
// with `audio_prepare`, the tiny test voice speaks them through the real speech runtime, and the
// player puts each piece on the audio clock exactly its requested gap after the one before ends.
import { before, test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, server, useApp } from './support/app.mjs';
import { AUDIO_FLAGS, fakeSpeechSynthesis, installTinyVoice, speechBundle, TINY_VOICE } from './support/speech.mjs';

useApp({ setup: () => installTinyVoice(server.home), browserArgs: AUDIO_FLAGS });

let bundle;
before(async () => {
  bundle = await speechBundle();
});

test('three sentences play back to back, each placed its requested gap after the end of the last', { timeout: 120000 }, async () => {
  const page = await browser.newPage();
  try {
    await page.addInitScript(fakeSpeechSynthesis);
    await page.goto(server.url);
    // Evaluated through the debugging protocol: the page's own policy allows no inline script.
    await page.evaluate(bundle);
    const got = await page.evaluate(async (voice) => {
      const { ReadAloudEngine, SpeechPlayer, refreshSpeechStatus, updateUiSettings } = window.__speech;
      updateUiSettings({ audio: { backend: 'neural', neuralVoice: voice, neuralSid: 0, autoLang: false, quality: 2 } });
      await refreshSpeechStatus();
      // Where each source was started on the audio clock, and for how long it plays.
      const placed = [];
      const start = AudioBufferSourceNode.prototype.start;
      AudioBufferSourceNode.prototype.start = function (when, ...rest) {
        placed.push({ at: when, duration: this.buffer.duration });
        return start.call(this, when, ...rest);
      };
      const player = new SpeechPlayer();
      const gaps = [];
      const schedule = player.schedule.bind(player);
      player.schedule = (buffer, gap, onStart) => {
        gaps.push(gap);
        return schedule(buffer, gap, onStart);
      };
      const texts = ['the first one.', 'then a second.', 'the third ends it.'];
      let offset = 0;
      const sentences = texts.map((text) => {
        const s = { text, start: offset, end: offset + text.length, range: null };
        offset += text.length + 1;
        return s;
      });
      const shown = [];
      const provider = {
        begin: async () => sentences,
        advance: async () => null,
        show: (s) => shown.push(s.text),
        clear: () => {},
      };
      const engine = new ReadAloudEngine({ player });
      const seen = new Set();
      const done = new Promise((resolve) => {
        engine.subscribe(() => {
          const st = engine.state;
          seen.add(st.status);
          if (st.status === 'idle' && seen.has('playing')) resolve();
        });
      });
      engine.start(provider);
      await Promise.race([done, new Promise((r) => setTimeout(r, 60000))]);
      const state = engine.state;
      engine.destroy();
      return { placed, gaps, shown, error: state.error, backend: state.backend, status: state.status };
    }, TINY_VOICE);

    if (process.env.E2E_DEBUG) console.log(JSON.stringify(got));
    assert.equal(got.status, 'idle');
    assert.equal(got.error, null);
    assert.equal(got.backend, 'neural');
    assert.deepEqual(got.shown, ['the first one.', 'then a second.', 'the third ends it.']);
    assert.ok(got.placed.length >= 3, `${got.placed.length} pieces played`);
    assert.equal(got.placed.length, got.gaps.length);
    for (let i = 1; i < got.placed.length; i++) {
      const prev = got.placed[i - 1];
      assert.ok(got.placed[i].duration > 0.1, `piece ${i} is ${got.placed[i].duration} s long`);
      const expected = prev.at + prev.duration + got.gaps[i];
      assert.ok(Math.abs(got.placed[i].at - expected) < 1e-6, `piece ${i} starts at ${got.placed[i].at}, expected ${expected}`);
    }
    // Between sentences the engine asks for a pause; the player leaves exactly that.
    assert.ok(got.gaps.slice(1).some((g) => g > 0.1), `gaps ${got.gaps}`);
  } finally {
    await page.close();
  }
});
