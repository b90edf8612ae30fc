// Draws the library cards' shadows once, as pictures: each theme's --shadow-m around a rounded
// box, cut in nine by the grid's border-image (library.css), so that no card's shadow is blurred
// again while the grid scrolls. The canvas blurs as CSS does (shadowBlur is a box-shadow's blur
// radius); the box itself is cleared, as a box-shadow is never drawn under its box.
// usage: node ui/src/library/shadows/make-shadows.mjs   (from the repository root, after e2e's npm ci)
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../../../../e2e/support/browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));
// The picture's geometry, which library.css's border-image repeats: the box starts OUTSET pixels
// in; the corners are SLICE pixels, far enough from the box's own corners that the edges between
// them are the same all along.
const SIZE = 160;
const OUTSET = 24;
const RADIUS = 6; // --radius-s
// Each theme's --shadow-m (theme.css): [y offset, blur, colour].
const THEMES = {
  light: [[4, 16, 'rgba(0, 0, 0, 0.08)'], [1, 3, 'rgba(0, 0, 0, 0.06)']],
  sepia: [[4, 16, 'rgba(91, 70, 36, 0.1)'], [1, 3, 'rgba(91, 70, 36, 0.07)']],
  dark: [[4, 16, 'rgba(0, 0, 0, 0.4)']],
  black: [[4, 16, 'rgba(0, 0, 0, 0.6)']],
};

const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  for (const [theme, shadows] of Object.entries(THEMES)) {
    const url = await page.evaluate(({ size, outset, radius, shadows }) => {
      const c = document.createElement('canvas');
      c.width = size;
      c.height = size;
      const g = c.getContext('2d');
      const box = (dx) => {
        g.beginPath();
        g.roundRect(outset + dx, outset, size - 2 * outset, size - 2 * outset, radius);
        g.fill();
      };
      // The box is drawn far off the canvas, its shadow thrown back onto it: only the shadow shows.
      for (const [y, blur, colour] of shadows) {
        g.shadowColor = colour;
        g.shadowBlur = blur;
        g.shadowOffsetX = 10000;
        g.shadowOffsetY = y;
        box(-10000);
      }
      g.shadowColor = 'transparent';
      g.globalCompositeOperation = 'destination-out';
      box(0);
      return c.toDataURL('image/png');
    }, { size: SIZE, outset: OUTSET, radius: RADIUS, shadows });
    writeFileSync(join(here, `${theme}.png`), Buffer.from(url.split(',')[1], 'base64'));
  }
} finally {
  await browser.close();
}
