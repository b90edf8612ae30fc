// The first book opened after the program starts, from its route's change ("#read/<id>") to the
// frame after its first page: a text book whose first chapter is 1 MB of XHTML, and a 200-page
// PDF, each the first book of a fresh start, in headless Chromium, in MiniBrowser and in the
// desktop window; then a later book in the same start, for comparison. The route changes `wait`
// ms after the library's first cards show (0: at once; by default 1500, a user finding the book).
// With each, where the time went: when the reader's screen was in place, when open_book and the
// chapter were asked for and answered (browsers only: the window's own scheme leaves no timing).
// One result per line.
// Run: node bench/reader_first_open.mjs [wait ms] [rounds] (the Release build, or ORVEL_READER_EXE)
import './support/release.mjs';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { epub } from '../e2e/support/epub.mjs';
import { launchBrowser } from '../e2e/support/browser.mjs';
import { makePdf } from '../e2e/support/pdfgen.mjs';
import { callCommand, startServer } from '../e2e/support/server.mjs';
import { desktopWindow, endServerKeepingHome, miniBrowser, stopServer, webkitMissing } from './support/webkit.mjs';

const wait = Number(process.argv[2] ?? 1500);
const rounds = Number(process.argv[3] ?? 1);

const sentence = 'The harbour lights came on one by one while the ferry idled at the pier, and the captain read aloud. ';
let body = '<h1>Chapter One</h1>';
for (let i = 0, seed = 7; body.length < 1024 * 1024; i++) {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  body += `<p id="p${i}">${sentence.repeat(1 + (seed >> 16) % 7)}<em>${i}</em></p>\n`;
}
const lines = (n) => [`Page ${n}`, ...Array.from({ length: 30 }, (_, i) => `Line ${i + 1}: the harbour lights came on one by one.`)];
const pdf = makePdf({ pages: Array.from({ length: 200 }, (_, i) => ({ lines: lines(i + 1) })) });

const viewport = { width: 1280, height: 800 };
const KINDS = ['text', 'pdf'];

let server = await startServer();
const dir = join(server.home, 'books');
mkdirSync(dir, { recursive: true });
const files = {
  text: [join(dir, 'a.epub'), join(dir, 'b.epub')],
  pdf: [join(dir, 'a.pdf'), join(dir, 'b.pdf')],
};
for (const f of files.text) writeFileSync(f, epub({ title: f, chapters: [{ title: 'Chapter One', body }, { title: 'Two', body: '<p>end</p>' }] }));
for (const f of files.pdf) writeFileSync(f, pdf);
const added = await callCommand(server, 'add_paths', { paths: [...files.text, ...files.pdf] });
const ids = { text: [added[0].id, added[1].id], pdf: [added[2].id, added[3].id] };
await callCommand(server, 'set_settings', { value: { locale: 'en', ui: { onboarded: true }, reader: { transition: 'none' }, pdf: { layout: 'scroll', fit: 'width' } } });
const fromStart = async () => {
  for (const id of [...ids.text, ...ids.pdf]) {
    await callCommand(server, 'save_progress', { id, position: ids.pdf.includes(id) ? 'p:0:0.0000' : 'c:0:0.00000', progress: 0 });
  }
};

const results = new Map();
const note = (name, v) => {
  if (!results.has(name)) results.set(name, []);
  results.get(name).push(v);
  console.log(`# ${name} ${typeof v === 'number' ? v.toFixed(1) : v}`);
};

/** Opens the first and then a later book of `kind` in `run(fn, ...args)`, a page function runner. */
async function openBoth(prefix, kind, run, leave) {
  note(`${prefix}${kind}_preloaded`, await run(settleLibrary, wait));
  const first = await run(openTimed, ids[kind][0], kind);
  note(`${prefix}${kind}_first_book_after_route_ms`, first.sinceRoute);
  note(`${prefix}${kind}_first_book_split`, first.split);
  await leave();
  await run(settleLibrary, wait);
  const later = await run(openTimed, ids[kind][1], kind);
  note(`${prefix}${kind}_later_book_after_route_ms`, later.sinceRoute);
}

const browser = await launchBrowser();
try {
  for (let r = 0; r < rounds; r++) {
    for (const kind of KINDS) {
      const context = await browser.newContext({ viewport });
      const page = await context.newPage();
      await page.goto(server.url);
      await openBoth('chromium_', kind, (fn, ...a) => page.evaluate(`(${fn})(...${JSON.stringify(a)})`), async () => {
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => !document.querySelector('.ov-root') && !!document.querySelector('.sidebar .nav-item'));
      });
      await context.close();
    }
  }
  if (webkitMissing()) console.log(`# WebKitGTK not measured: ${webkitMissing()}`);
  else {
    const inSession = (session) => (fn, ...a) => session.run(`return (${fn})(...arguments);`, ...a);
    const leave = (session) => async () => {
      await session.run("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', bubbles: true }));");
      await session.waitFor("return !document.querySelector('.ov-root') && !!document.querySelector('.sidebar .nav-item');", 'the library', { timeout: 60000, every: 100 });
    };
    for (let r = 0; r < rounds; r++) {
      for (const kind of KINDS) {
        await fromStart();
        const mini = await miniBrowser(viewport);
        try {
          await mini.session.goTo(server.url);
          await openBoth('webkit_', kind, inSession(mini.session), leave(mini.session));
        } finally {
          await mini.close();
        }
      }
    }
    await fromStart();
    await endServerKeepingHome(server);
    server.ended = true;
    for (let r = 0; r < rounds; r++) {
      for (const kind of KINDS) {
        const win = await desktopWindow(server.home, viewport);
        try {
          await openBoth('desktop_', kind, inSession(win.session), leave(win.session));
        } finally {
          await win.close();
        }
      }
    }
  }
} finally {
  await browser.close();
  await stopServer(server);
}
for (const [name, v] of results) {
  if (typeof v[0] !== 'number') continue;
  const s = [...v].sort((a, b) => a - b);
  console.log(`${name} ${s[s.length >> 1].toFixed(1)}${v.length > 1 ? ` (${v.map((x) => x.toFixed(0)).join(' ')})` : ''}`);
}

/** In the page: waits for the library's first cards, then `ms` more (resolves at once for 0). */
async function settleLibrary(ms) {
  const t0 = performance.now();
  while (!document.querySelector('.sidebar .nav-item') || !document.querySelector('.hero-card:not(.placeholder), .lib-card-title')) {
    if (performance.now() - t0 > 120000) throw new Error('no library');
    await new Promise((r) => setTimeout(r, 50));
  }
  const cards = performance.now();
  await new Promise((r) => setTimeout(r, ms));
  // When the reader's code was in, ahead of the first book, from the library's first cards.
  const at = (name) => performance.getEntriesByName(name)[0]?.startTime;
  return ['ov-reader:loaded', 'ov-reader:pdfjs'].map((n) => `${n.slice(10)}=${at(n) === undefined ? 'no' : (at(n) - cards).toFixed(0)}`).join(' ') + ` cards=${cards.toFixed(0)}`;
}

/**
 * In the page: opens book `id` by its route; answers the ms from the route's change to the frame
 * after its first page (text: the page count shows; pdf: the first canvas), and the split: when
 * the reader's screen was in place, and the script chunks, open_book and the chapter by their
 * resource timings where there are any.
 */
function openTimed(id, kind) {
  performance.clearResourceTimings();
  performance.setResourceTimingBufferSize(10000);
  return new Promise((resolve) => {
    const t0 = performance.now();
    let screen = -1;
    const done = () => kind === 'pdf'
      ? !!document.querySelector('.ov-pdf-page canvas')
      : /\d/.test(document.querySelector('.ov-page-text')?.textContent ?? '');
    const obs = new MutationObserver(() => {
      if (screen < 0 && document.querySelector('.ov-stage')) screen = performance.now() - t0;
      if (!done()) return;
      obs.disconnect();
      requestAnimationFrame(() => {
        const painted = performance.now();
        const rel = (x) => (x - t0).toFixed(0);
        const parts = [`screen=${screen.toFixed(0)}`];
        let scripts = 0;
        let lastScript = 0;
        for (const e of performance.getEntriesByType('resource')) {
          if (/\.m?js(\?|$)/.test(e.name)) {
            scripts++;
            lastScript = Math.max(lastScript, e.responseEnd);
          } else if (/ipc\/(open_book|get_chapter)|\/orvel\/file\//.test(e.name)) {
            const n = /open_book|get_chapter|file/.exec(e.name)[0];
            if (!parts.some((p) => p.startsWith(n))) parts.push(`${n}=${rel(e.startTime)}..${rel(e.responseEnd)}`);
          }
        }
        if (scripts) parts.push(`scripts=${scripts}@${rel(lastScript)}`);
        resolve({ sinceRoute: painted - t0, split: parts.join(' ') });
      });
    });
    obs.observe(document, { subtree: true, childList: true, characterData: true });
    location.hash = `#read/${id}`;
  });
}
