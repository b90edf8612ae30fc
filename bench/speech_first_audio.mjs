// Read-aloud in headless Chromium against the real back end with the tiny test voice: time from
// the engine's start to the moment the first piece is heard (its source starts on the audio
// clock). "cold" is the first start after the page opens (the back end loads the voice);
// "warm" starts a sentence not heard before, after warmUp, the median of 7. One result per line.
// Run: node bench/speech_first_audio.mjs (the Release build, or ORVEL_READER_EXE)
import './support/release.mjs';
import { launchBrowser } from '../e2e/support/browser.mjs';
import { startServer } from '../e2e/support/server.mjs';
import { AUDIO_FLAGS, fakeSpeechSynthesis, installTinyVoice, speechBundle, TINY_VOICE } from '../e2e/support/speech.mjs';

const server = await startServer();
installTinyVoice(server.home);
const browser = await launchBrowser(AUDIO_FLAGS);
try {
  const page = await browser.newPage();
  await page.addInitScript(fakeSpeechSynthesis);
  await page.goto(server.url);
  await page.evaluate(await speechBundle());
  const times = await page.evaluate(async (voice) => {
    const { ReadAloudEngine, SpeechPlayer, refreshSpeechStatus, updateUiSettings } = window.__speech;
    updateUiSettings({ audio: { backend: 'neural', neuralVoice: voice, neuralSid: 0, autoLang: false } });
    await refreshSpeechStatus();
    const player = new SpeechPlayer();
    let heard = null;
    const schedule = player.schedule.bind(player);
    player.schedule = (buffer, gap, onStart) =>
      schedule(buffer, gap, () => {
        heard ??= performance.now();
        onStart?.();
      });
    const engine = new ReadAloudEngine({ player });
    const words = ['harbour', 'lights', 'ferry', 'captain', 'evening', 'river', 'market', 'window', 'garden'];
    const once = async (i) => {
      const text = `${words[i]} and ${words[(i + 3) % 9]} by the ${words[(i + 5) % 9]} at night, read aloud number ${i}.`;
      const sentence = { text, start: 0, end: text.length, range: null };
      heard = null;
      const t0 = performance.now();
      engine.start({ begin: async () => [sentence], advance: async () => null, show() {}, clear() {} });
      while (heard === null) await new Promise((r) => setTimeout(r, 2));
      const ms = heard - t0;
      engine.stop();
      return ms;
    };
    const cold = await once(0);
    await engine.warmUp();
    const warm = [];
    for (let i = 1; i <= 7; i++) warm.push(await once(i));
    warm.sort((a, b) => a - b);
    engine.destroy();
    return { cold, warm: warm[3] };
  }, TINY_VOICE);
  console.log(`speech_first_audio_cold_ms ${times.cold.toFixed(1)}`);
  console.log(`speech_first_audio_warm_ms ${times.warm.toFixed(1)}`);
} finally {
  await browser.close();
  await server.stop();
}
