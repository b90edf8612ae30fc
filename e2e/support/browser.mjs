// Debian's Chromium, driven by Playwright, as the browser the interface is tested in.
import { chromium } from 'playwright-core';

/** Debian's Chromium, headless; `extraArgs` are added to its flags. */
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}

/** Saves a screenshot when E2E_SCREENSHOTS names a folder. */
export async function screenshot(page, name) {
  if (process.env.E2E_SCREENSHOTS) await page.screenshot({ path: `${process.env.E2E_SCREENSHOTS}/${name}.png` });
}

/** Has every later document of `page` note when its first PDF page canvas went in, as `window.__firstCanvasAt`. */
export function noteFirstPdfCanvas(page) {
  return page.addInitScript(() => {
    const obs = new MutationObserver(() => {
      if (!document.querySelector('.ov-pdf-page canvas')) return;
      obs.disconnect();
      window.__firstCanvasAt = performance.now();
    });
    obs.observe(document, { subtree: true, childList: true });
  });
}
