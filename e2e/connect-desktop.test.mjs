// The real window under Xvfb: Ctrl+M turns the reading window into the small mini window that
// stays on top, with its own smallest size, and Ctrl+M again brings back the window's old size
// and place. The shell traces every call of the page into the log, which the test reads too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { callThroughBridge, driveDesktop, endProgram, haveCommands, launchDesktop, mainWindow, storeSettings } from './support/desktop.mjs';
import { epub } from './support/epub.mjs';

import { waitFor } from './support/wait.mjs';

const skip = !haveCommands('xvfb-run', 'xdotool', 'xwininfo', 'xprop', 'dbus-run-session')
  && 'xvfb-run, xdotool, xwininfo, xprop or dbus-run-session is not installed';
const slow = { timeout: 60000, every: 200 };
const soon = { timeout: 20000, every: 100 };

/** Starts the program on its own screen with `book` to open; answers what the test needs. */
async function startDesktop(home, book) {
  const { log, child, pid, xenv } = await launchDesktop(home, { book, screen: '1600x1000x24' });
  const x = (cmd, args) => spawnSync(cmd, args, { env: xenv, encoding: 'utf8' });
  const calls = () => [...readFileSync(log, 'utf8').matchAll(/ipc: (\S+)/g)].map((m) => m[1]);
  return {
    log,
    count: (name) => calls().filter((c) => c === name).length,
    window: () => mainWindow(xenv),
    prop: (id, name) => x('xprop', ['-id', id, name]).stdout,
    /** Presses keys with the pointer over the window, so that the keyboard reaches it. */
    press(w, keys) {
      x('xdotool', ['mousemove', String(w.x + Math.floor(w.width / 2)), String(w.y + Math.floor(w.height / 2))]);
      const r = x('xdotool', ['key', '--clearmodifiers', keys]);
      assert.equal(r.status, 0, r.stderr);
    },
    screenshot: (path) => x('import', ['-window', 'root', path]),
    stop: () => endProgram(pid, child),
  };
}

const BOOK = epub({
  title: 'Walden',
  chapters: [{
    title: 'Economy',
    body: '<h1>Economy</h1>' + Array.from({ length: 12 }, (_, i) =>
      `<p>When I wrote the following pages, or rather the bulk of them, I lived alone in the woods. This is sentence ${i + 1}.</p>`).join(''),
  }],
});

test('Ctrl+M turns the reading window into the mini window and back to its old size and place', { skip, timeout: 240000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'orvel-connect-desktop-'));
  try {
    const book = join(home, 'books', 'Walden.epub');
    mkdirSync(join(home, 'books'), { recursive: true });
    writeFileSync(book, BOOK);
    await storeSettings(home, { theme: 'light', locale: 'en', ui: { onboarded: true }, connect: { miniOpacity: 0.6 } });

    const d = await startDesktop(home, book);
    try {
      await waitFor(() => d.count('open_book') >= 1, 'the book to open', slow);
      const normal = await waitFor(() => d.window(), 'the window', slow);
      assert.deepEqual([normal.width, normal.height], [1280, 820]);
      // The reader has its keys once the book is shown, when its overlays ask for the highlights.
      await waitFor(() => d.count('annot_list_highlights') >= 1, 'the reader', slow);

      d.press(normal, 'ctrl+m');
      const mini = await waitFor(() => {
        const w = d.window();
        return w && w.width === 420 && w.height === 560 ? w : null;
      }, 'the mini window', soon);
      // The page asks for the size first; the smallest size, staying on top and the opacity are
      // calls of their own that may reach the window later.
      await waitFor(() => /minimum size: 300 by 360/.test(d.prop(mini.id, 'WM_NORMAL_HINTS')), 'the mini smallest size', soon);
      await waitFor(() => d.count('plugin:window|set_always_on_top') >= 1, 'the mini window put on top', soon);
      await waitFor(() => d.count('set_window_opacity') >= 1, 'the mini opacity', soon);
      if (process.env.E2E_SCREENSHOTS) d.screenshot(`${process.env.E2E_SCREENSHOTS}/connect-mini-desktop.png`);

      d.press(mini, 'ctrl+m');
      const back = await waitFor(() => {
        const w = d.window();
        return w && w.width === 1280 && w.height === 820 ? w : null;
      }, 'the normal window', soon);
      await waitFor(() => {
        const w = d.window();
        return w && w.x === normal.x && w.y === normal.y;
      }, 'the old place', soon);
      await waitFor(() => /minimum size: 900 by 600/.test(d.prop(back.id, 'WM_NORMAL_HINTS')), 'the normal smallest size', soon);
      assert.doesNotMatch(readFileSync(d.log, 'utf8'), /PANIC|\[mini\]/);
    } finally {
      await d.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

const CHAPTERS = epub({
  title: 'Harbour Log',
  chapters: Array.from({ length: 12 }, (_, i) => ({
    title: `Part ${i + 1}`,
    body: `<h1>Part ${i + 1}</h1>` + Array.from({ length: 30 }, (_, j) =>
      `<p>Part ${i + 1}, entry ${j + 1}: the harbour lights came on one by one while the ferry idled at the pier.</p>`).join(''),
  })),
});

/** Adds the EPUB `bytes` as `name` to the library of `home`, with `reader` settings, saved as read to `position`. */
async function addBookAt(home, name, bytes, reader, position) {
  const book = join(home, 'books', name);
  mkdirSync(join(home, 'books'), { recursive: true });
  writeFileSync(book, bytes);
  const [, [added]] = await callThroughBridge(home, [
    ['set_settings', { value: { theme: 'light', locale: 'en', ui: { onboarded: true }, reader } }],
    ['add_paths', { paths: [book] }],
  ]);
  await callThroughBridge(home, [['save_progress', { id: added.id, position, progress: 0.6 }]]);
  return { book, added };
}

test('the mini window and back keep the reading place at the start of a chapter', { skip, timeout: 240000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'orvel-connect-desktop-'));
  try {
    // The first page of the ninth chapter.
    const { book, added } = await addBookAt(home, 'Harbour Log.epub', CHAPTERS, { transition: 'none' }, 'c:8:0.00000');

    const d = await startDesktop(home, book);
    try {
      // The reader has its keys once the book is shown, when its overlays ask for the highlights.
      await waitFor(() => d.count('annot_list_highlights') >= 1, 'the reader', slow);
      const normal = await waitFor(() => d.window(), 'the window', slow);
      d.press(normal, 'ctrl+m');
      const mini = await waitFor(() => {
        const w = d.window();
        return w && w.width === 420 && w.height === 560 ? w : null;
      }, 'the mini window', soon);
      d.press(mini, 'ctrl+m');
      const back = await waitFor(() => {
        const w = d.window();
        return w && w.width === 1280 && w.height === 820 ? w : null;
      }, 'the normal window', soon);
      // One page on from the kept place is the chapter's second page; from the end of the
      // chapter before, it would be this chapter's first.
      const saves = d.count('save_progress');
      d.press(back, 'Next');
      await waitFor(() => d.count('save_progress') > saves, 'the turned page to be saved', soon);
    } finally {
      await d.stop();
    }
    const [shown] = await callThroughBridge(home, [['get_book', { id: added.id }]]);
    assert.match(shown.position, /^c:8:0\.\d{5}$/);
    assert.notEqual(shown.position, 'c:8:0.00000');
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

// Chapters of several pages, and two of one page each, as in a book with short interludes.
const NOVEL = epub({
  title: 'Harbour Nights',
  chapters: Array.from({ length: 12 }, (_, i) => ({
    title: `Part ${i + 1}`,
    body: `<h1>Part ${i + 1}</h1>` + Array.from({ length: i === 4 || i === 5 ? 3 : 60 }, (_, j) =>
      `<p>Part ${i + 1}, entry ${j + 1}: the harbour lights came on one by one while the ferry idled at the pier.</p>`).join(''),
  })),
});

const driven = skip || (!haveCommands('WebKitWebDriver') && 'WebKitWebDriver is not installed');

/**
 * Runs `steps` with NOVEL open in a driven window at `position`, laid out as `layout` says;
 * hands them what the reader shows, a wait for what it should show, and key presses.
 */
async function withNovel(layout, position, steps) {
  const home = mkdtempSync(join(tmpdir(), 'orvel-connect-desktop-'));
  try {
    const { book, added } = await addBookAt(home, 'Harbour Nights.epub', NOVEL, { layout }, position);

    const d = await driveDesktop(home, { screen: '1600x1000x24', args: [book] });
    const x = (...args) => spawnSync('xdotool', args, { env: d.xenv, encoding: 'utf8' });
    try {
      // The chapter shown is the open one when paged, and the one at the top (where the place is
      // read from) when scrolled; with it, where its start lies against the reading area's top.
      const shown = () => d.session.run(`
        const text = (s) => document.querySelector(s)?.textContent ?? '';
        const m = /(\\d+)\\D+(\\d+)/.exec(text('.ov-page-text'));
        const content = document.querySelector('.ov-text-content');
        const view = document.querySelector('.ov-text');
        if (!view) return null;
        const top = view.getBoundingClientRect().top;
        const at = [...document.querySelectorAll('.ov-chapter')].find((c) => c.getBoundingClientRect().bottom > top + 24);
        const book = await (await window.__ORVEL_DESKTOP__.invoke('get_book', { id: arguments[0] })).json();
        return {
          label: text('.ov-chapter-label'), page: m ? +m[1] : 0, pages: m ? +m[2] : 0, width: innerWidth,
          columns: content?.style.width ?? '', frame: document.querySelector('.ov-text-frame')?.style.width ?? '',
          chapter: at ? +at.dataset.ovChapter : -1, startAt: at ? Math.round(at.getBoundingClientRect().top - top) : null,
          above: document.querySelectorAll('.ov-chapter').length > 1 && at !== document.querySelector('.ov-chapter'),
          saved: book.position,
        };`, added.id);
      let last = null;
      const until = (what, want) => waitFor(async () => {
        last = await shown();
        return last && want(last) ? last : null;
      }, what, slow).catch((e) => assert.fail(`${e.message}; the reader shows ${JSON.stringify(last)}`));
      const press = (keys) => {
        const w = mainWindow(d.xenv);
        x('mousemove', String(w.x + Math.floor(w.width / 2)), String(w.y + Math.floor(w.height / 2)));
        const r = x('key', '--clearmodifiers', keys);
        assert.equal(r.status, 0, r.stderr);
      };
      await steps({ session: d.session, until, press });
      assert.doesNotMatch(readFileSync(d.log, 'utf8'), /PANIC|\[mini\]/);
    } finally {
      await d.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

/**
 * Ctrl+M twice: the chapter's start is shown once the text is laid out for the mini window, and
 * again once it is back at its normal width; then it is the place saved.
 */
async function miniAndBack({ until, press }, atStart, position) {
  const normal = await until('the normal window', (s) => s.width === 1280 && atStart(s));
  press('ctrl+m');
  await until('the mini window', (s) => s.width === 420 && s.frame !== normal.frame && atStart(s));
  press('ctrl+m');
  await until('the normal window again', (s) => s.width === 1280 && s.frame === normal.frame && atStart(s));
  await until(`${position} saved`, (s) => s.saved === position);
}

test('the mini window and back keep the first page of a chapter reached by a page turn or the contents', { skip: driven, timeout: 300000 }, async () => {
  // From the last page of the eighth chapter.
  await withNovel('paged', 'c:7:1.00000', async (r) => {
    const firstPageOf = (label) => (s) => s.label === label && s.page === 1;
    await r.until('the last page of Part 8', (s) => s.label === 'Part 8' && s.pages > 1 && s.page === s.pages);
    r.press('Right');
    await miniAndBack(r, firstPageOf('Part 9'), 'c:8:0.00000');

    // By the contents, to a chapter of one page.
    r.press('t');
    await r.session.waitFor(`
      const entry = [...document.querySelectorAll('.ov-panel button, .ov-panel a, .ov-panel li')].filter((e) => e.textContent.trim() === 'Part 6').pop();
      entry?.click();
      return !!entry;`, 'the contents entry', slow);
    await miniAndBack(r, firstPageOf('Part 6'), 'c:5:0.00000');
  });
});

test('scrolled, the mini window and back keep the start of a chapter with the chapter before above it', { skip: driven, timeout: 300000 }, async () => {
  await withNovel('scroll', 'c:8:0.00000', async (r) => {
    // The ninth chapter's start at the top of the reading area, and the eighth put in above it.
    const atStart = (s) => s.label === 'Part 9' && s.chapter === 8 && s.above && Math.abs(s.startAt) < 120;
    await miniAndBack(r, atStart, 'c:8:0.00000');
  });
});
