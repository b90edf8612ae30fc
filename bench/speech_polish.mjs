// Polishing one synthesised piece before playback (silence trim, loudness, fades): 10 s of
// speech-like mono audio at 48 kHz, the median of 40 runs after a warm-up. One result line.
// Run: node bench/speech_polish.mjs (the interface's packages must be installed)
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const ui = fileURLToPath(new URL('../ui/', import.meta.url));
const { build } = await import(pathToFileURL(createRequire(join(ui, 'package.json')).resolve('rolldown')).href);

// The player is TypeScript: bundle it into a temporary module and load that.
const dir = mkdtempSync(join(tmpdir(), 'orvel-bench-polish-'));
let polishChannels;
try {
  const out = await build({
    input: join(ui, 'src/speech/player.ts'),
    write: false,
    logLevel: 'silent',
    output: { format: 'esm' },
  });
  const file = join(dir, 'player.mjs');
  writeFileSync(file, out.output[0].code);
  ({ polishChannels } = await import(pathToFileURL(file).href));
} finally {
  rmSync(dir, { recursive: true, force: true });
}

const RATE = 48000;
const SECONDS = 10;

// Syllable-like bursts of a few harmonics under a noisy envelope, with pauses between words and
// 300 ms of near silence at both ends, quieter than the loudness target so the gain works.
function speechLike() {
  const samples = new Float32Array(RATE * SECONDS);
  let seed = 12345;
  const random = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);
  const edge = 0.3 * RATE;
  let i = edge;
  while (i < samples.length - edge) {
    const syllable = Math.floor((0.12 + random() * 0.2) * RATE);
    const pitch = 110 + random() * 120;
    for (let k = 0; k < syllable && i < samples.length - edge; k++, i++) {
      const env = Math.sin((Math.PI * k) / syllable);
      const t = i / RATE;
      const voiced = Math.sin(2 * Math.PI * pitch * t) + 0.5 * Math.sin(4 * Math.PI * pitch * t) + 0.25 * Math.sin(6 * Math.PI * pitch * t);
      samples[i] = 0.05 * env * (voiced + 0.2 * (random() - 0.5));
    }
    if (random() < 0.3) i += Math.floor((0.1 + random() * 0.25) * RATE);
  }
  for (let j = 0; j < samples.length; j++) samples[j] += 1e-4 * (random() - 0.5);
  return samples;
}

const input = speechLike();
for (let w = 0; w < 5; w++) polishChannels([input], RATE);
const times = [];
for (let r = 0; r < 40; r++) {
  const t0 = performance.now();
  const out = polishChannels([input], RATE);
  times.push(performance.now() - t0);
  if (out[0].length === 0) throw new Error('the bench signal was taken for silence');
}
times.sort((a, b) => a - b);
console.log(`speech_polish_10s_48khz_ms ${times[times.length >> 1].toFixed(2)}`);
