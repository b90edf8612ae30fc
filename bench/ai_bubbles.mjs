// The comic bubble overlay in headless Chromium against the real back end: a page with 40
// translated bubbles (from an Ollama server faked on loopback), boxed over the artwork. The work
// of each animation frame while the page stands still (the boxes are measured, nothing moves) and
// while it scrolls (every box moves every frame), the latter also with the overlay off, which is
// what the rest of the viewer spends. One result per line.
// Run: node bench/ai_bubbles.mjs (the Release build, or ORVEL_READER_EXE)
import './support/release.mjs';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { drawPage, makeZip } from '../e2e/support/comicgen.mjs';
import { launchBrowser } from '../e2e/support/browser.mjs';
import { startOllamaFake, VISION_MODEL } from '../e2e/support/ollama.mjs';
import { callCommand, startServer } from '../e2e/support/server.mjs';

const BOXES = 40;
const bubbles = Array.from({ length: BOXES }, (_, i) => {
  const c = i % 5;
  const r = Math.floor(i / 5);
  return { x: 0.02 + c * 0.195, y: 0.02 + r * 0.12, w: 0.16, h: 0.09, text: `原文 ${i + 1}`, translation: `Translated line ${i + 1}` };
});
const fake = await startOllamaFake(() => JSON.stringify({ language: 'ja', bubbles }));
const pages = Array.from({ length: 3 }, (_, i) => ({
  name: `${i + 1}.png`,
  data: drawPage(1200, 1800, {
    paper: [240 - i * 20, 235, 225],
    rects: bubbles.map((b) => ({ x: Math.round(b.x * 1200), y: Math.round(b.y * 1800), w: Math.round(b.w * 1200), h: Math.round(b.h * 1800), rgb: [255, 255, 255] })),
  }),
}));

const server = await startServer({ no_proxy: '*', NO_PROXY: '*' });
const browser = await launchBrowser();
const settings = (comic = {}) => callCommand(server, 'set_settings', {
  value: {
    locale: 'en', ui: { onboarded: true }, comic: { spread: 'single', ...comic },
    ai: { provider: 'ollama', providers: [{ id: 'ollama', model: '', visionModel: VISION_MODEL, baseUrl: fake.url }] },
  },
});

// The time spent in animation-frame callbacks, summed per frame; the scrolling driver's own
// frames (through the untouched function) are not counted.
function timeFrames() {
  const raw = window.requestAnimationFrame.bind(window);
  window.__rawFrame = raw;
  window.__frames = null;
  window.requestAnimationFrame = (cb) => raw((t) => {
    const start = performance.now();
    try {
      cb(t);
    } finally {
      const frames = window.__frames;
      if (frames) frames.set(t, (frames.get(t) ?? 0) + performance.now() - start);
    }
  });
}

const mean = (v) => v.reduce((s, x) => s + x, 0) / v.length;

function report(label, times) {
  times.sort((a, b) => a - b);
  console.log(`ai_bubbles_${label}_frames ${times.length}`);
  console.log(`ai_bubbles_${label}_frame_mean_ms ${mean(times).toFixed(3)}`);
  console.log(`ai_bubbles_${label}_frame_p95_ms ${times[Math.floor(times.length * 0.95)].toFixed(3)}`);
  console.log(`ai_bubbles_${label}_frame_max_ms ${times.at(-1).toFixed(3)}`);
}

try {
  const dir = join(server.home, 'books');
  mkdirSync(dir, { recursive: true });
  const file = join(dir, 'bubbles.cbz');
  writeFileSync(file, makeZip(pages));
  const [book] = await callCommand(server, 'add_paths', { paths: [file] });
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.addInitScript(timeFrames);

  async function boxed(comic) {
    await settings(comic);
    await page.goto('about:blank');
    await page.goto(`${server.url}#read/${book.id}`);
    await page.locator('[data-page="0"] img, img[data-page="0"]').first().waitFor();
    await page.getByRole('button', { name: 'AI Bubble Translation' }).click();
    await page.locator('.aib-go').click();
    await page.waitForFunction((n) => document.querySelectorAll('.aib-layer .aib-box').length === n, BOXES, { timeout: 60000 });
    await page.locator('.ov-panel').getByRole('button', { name: 'Close' }).click();
    await page.waitForTimeout(800);
  }

  await boxed({});
  const still = await page.evaluate(() => new Promise((resolve) => {
    window.__frames = new Map();
    setTimeout(() => {
      const times = [...window.__frames.values()];
      window.__frames = null;
      resolve(times);
    }, 3000);
  }));
  report('still', still);

  // Scrolls the column 2 px a frame for three seconds; answers the frames' times and whether the
  // boxes were all there at the end.
  const scroll = () => page.evaluate((n) => new Promise((resolve) => {
    const column = document.querySelector('.cx-vertical');
    column.scrollTop = 0;
    let left = 180;
    window.__frames = new Map();
    const step = () => {
      column.scrollTop += 2;
      if (--left > 0) window.__rawFrame(step);
      else {
        // The last frames' callbacks run after this one.
        window.__rawFrame(() => window.__rawFrame(() => {
          const times = [...window.__frames.values()];
          window.__frames = null;
          resolve({ times, boxes: document.querySelectorAll('.aib-layer .aib-box').length === n });
        }));
      }
    };
    window.__rawFrame(step);
  }), BOXES);

  await boxed({ direction: 'vertical' });
  const moving = await scroll();
  if (!moving.boxes) throw new Error('the boxes left the page while scrolling');
  report('scrolling', moving.times);
  await page.getByRole('button', { name: 'AI Bubble Translation' }).click();
  await page.getByRole('switch', { name: 'Show translation overlay' }).click();
  await page.locator('.ov-panel').getByRole('button', { name: 'Close' }).click();
  await page.waitForTimeout(800);
  const bare = await scroll();
  report('scrolling_overlay_off', bare.times);
  console.log(`ai_bubbles_scrolling_overlay_share_mean_ms ${(mean(moving.times) - mean(bare.times)).toFixed(3)}`);
} finally {
  await browser.close();
  await server.stop();
  await fake.stop();
}
