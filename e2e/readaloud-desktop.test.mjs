// Read-aloud in the desktop window with the web view's own voices: the real WebKitGTK under
// Xvfb reads an English sentence and the bar moves to reading, or, when the web view has no
// voice, the bar says so with the failure of that cause (never the generic one).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { callThroughBridge, driveDesktop, haveCommands } from './support/desktop.mjs';
import { epub } from './support/epub.mjs';

const skip = !haveCommands('xvfb-run', 'WebKitWebDriver') && 'xvfb-run or WebKitWebDriver is not installed';

// The bar's failure texts that name a cause, in English.
const CAUSES = {
  'no-voices': 'No voices available',
  'no-lang-voice': 'No voice on this computer reads English. Download an offline English voice, or choose a cloud voice, in Settings › Voices.',
  'audio-device': 'Can’t play sound. Check your speakers or headphones and the sound output chosen in your system’s sound settings.',
  unsupported: 'Read aloud isn’t available on this PC.',
};

test('the desktop window reads aloud with its own voices, or names why it cannot', { skip, timeout: 240000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'orvel-readaloud-desktop-'));
  const folder = join(home, 'books');
  mkdirSync(folder, { recursive: true });
  const book = join(folder, 'harbour.epub');
  writeFileSync(book, epub({
    title: 'Harbour Voices',
    chapters: [{ title: 'Harbour', body: '<p>The ferry left the harbour late. Gulls slept on the pier.</p><p>Night came.</p>' }],
  }));
  const [, added] = await callThroughBridge(home, [
    // The web view's voices, and no offer of an offline one over the bar.
    ['set_settings', { value: { locale: 'en', ui: { onboarded: true }, audio: { backend: 'system', installHintDismissed: true }, reader: { transition: 'none' } } }],
    ['add_paths', { paths: [book] }],
  ]);
  const { session, log, stop } = await driveDesktop(home);
  try {
    await session.run(`location.hash = '#read/' + arguments[0];`, added[0].id);
    await session.waitFor(`return !!document.querySelector('.ov-text-content .ov-chapter')`, 'the book', { timeout: 60000, every: 200 });
    await session.waitFor(`return /\\d/.test(document.querySelector('.ov-page-text')?.textContent ?? '')`, 'the page', { timeout: 60000, every: 200 });
    // The reader's button opens the bar and starts reading at the page.
    await session.run(`document.querySelector('button[aria-label^="Read aloud"]').click();`);
    // Either the bar reads (its button turns to Pause and the sentence is marked), or it stops
    // with a failure: whichever the web view's voices lead to.
    const seen = await session.waitFor(`
      const bar = document.querySelector('.rab');
      const failure = bar?.querySelector('.rab-error, .rab-message')?.textContent ?? '';
      const reading = bar?.querySelector('.rab-play')?.getAttribute('aria-label') === 'Pause'
        && (CSS.highlights?.get('tts')?.size ?? 0) > 0;
      if (!failure && !reading) return null;
      return { failure, reading, voices: window.speechSynthesis ? speechSynthesis.getVoices().length : -1 };`,
    'the bar to read or to fail', { timeout: 60000, every: 100 });
    if (seen.reading) {
      assert.ok(seen.voices > 0, 'reading without a voice');
      // The first sentence is spoken to its end: the mark moves on to the next one.
      await session.waitFor(`return [...(CSS.highlights.get('tts') ?? [])].map(String).join(' ').includes('Gulls slept')`,
        'the second sentence', { timeout: 60000, every: 100 });
    } else if (seen.voices === -1) {
      assert.equal(seen.failure, CAUSES.unsupported);
    } else if (seen.voices === 0) {
      assert.equal(seen.failure, CAUSES['no-voices']);
    } else {
      assert.ok([CAUSES['no-lang-voice'], CAUSES['audio-device']].includes(seen.failure), seen.failure);
    }
    assert.doesNotMatch(readFileSync(log, 'utf8'), /PANIC/);
  } finally {
    await stop();
    rmSync(home, { recursive: true, force: true });
  }
});
