// The reading screens as the tests use them: opening a text book, the page indicator and the
// auto-hidden bars.
import { server } from './app.mjs';

/** Opens the book `id` in the text reader and waits for its first chapter and page indicator. */
export async function openTextReader(p, id) {
  await p.goto(`${server.url}#read/${id}`);
  await p.locator('.ov-text-content .ov-chapter').first().waitFor();
  await p.waitForFunction(() => /\d/.test(document.querySelector('.ov-page-text')?.textContent ?? ''));
}

/** The page indicator's text. */
export const pageText = (p) => p.locator('.ov-page-text').textContent();

/** Waits until the page indicator reads exactly `want`. */
export const waitPageText = (p, want) =>
  p.waitForFunction((w) => document.querySelector('.ov-page-text')?.textContent === w, want);

/**
 * Moves the pointer so that the auto-hidden bars show, and waits until the screen is no longer
 * idle; `settle` ms more let the bars finish sliding in before something on them is clicked.
 */
export async function showBars(p, { settle = 0 } = {}) {
  await p.mouse.move(300, 300);
  await p.mouse.move(340, 330);
  await p.locator('.ov-root:not(.is-idle)').waitFor();
  if (settle) await p.waitForTimeout(settle);
}
