// The real window under Xvfb: the interface loads from the orvel scheme and calls a command; in
// portable mode the web view's profile lands in OrvelData beside the executable, not in the home;
// answers of every length reach the page as the data they are.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { desktopEnv, driveDesktop, haveCommands, callThroughBridge, startXvfb, stopGroup } from './support/desktop.mjs';
import { exe, logPath } from './support/server.mjs';
import { waitFor } from './support/wait.mjs';

const skip = !haveCommands('xvfb-run') && 'xvfb-run is not installed';

function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? e.path, e.name));
}

/**
 * Runs `program` in a window under Xvfb with `home` as its home until `ready(logText)` holds or a
 * minute has passed; answers the log's text. The program is stopped before this returns.
 */
async function runWindow(program, home, log, ready) {
  const child = startXvfb('1280x900x24', ['dbus-run-session', '--', program], desktopEnv(home));
  try {
    let text = '';
    // Past the minute the log is answered as it is, for the test to say what is missing.
    await waitFor(() => {
      text = existsSync(log) ? readFileSync(log, 'utf8') : '';
      return ready(text);
    }, 'the window', { timeout: 60000, every: 250 }).catch(() => {});
    return text;
  } finally {
    await stopGroup(child, 500);
  }
}

test('the desktop window loads the interface', { skip, timeout: 90000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'orvel-desktop-'));
  try {
    const log = logPath(home);
    const text = await runWindow(exe, home, log, (t) => t.includes('ipc: get_settings'));
    assert.match(text, /Orvel Reader 1\.3\.6 starting \(linux x86_64\)/);
    assert.match(text, /ipc: get_settings/);
    assert.doesNotMatch(text, /PANIC/);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('portable mode keeps the web view profile in OrvelData', { skip, timeout: 90000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'orvel-portable-'));
  const home = join(root, 'home');
  const drive = join(root, 'drive');
  spawnSync('mkdir', ['-p', home, drive]);
  const portableExe = join(drive, 'orvel-reader');
  try {
    linkSync(exe, portableExe);
  } catch {
    copyFileSync(exe, portableExe);
  }
  spawnSync('chmod', ['+x', portableExe]);
  writeFileSync(join(drive, 'portable'), '');
  const data = join(drive, 'OrvelData');
  try {
    const text = await runWindow(portableExe, home, join(data, 'logs/orvel.log'),
      (t) => t.includes('ipc: get_settings') && filesUnder(join(data, 'webview')).length > 0);
    assert.match(text, /ipc: get_settings/);
    assert.doesNotMatch(text, /PANIC/);
    assert.ok(filesUnder(join(data, 'webview')).length > 0, 'the web view wrote nothing into OrvelData/webview');
    // WebKit's per-user folders (named after the program) stay empty.
    for (const d of [join(home, '.local/share/orvel-reader'), join(home, '.cache/orvel-reader')])
      assert.deepEqual(filesUnder(d), [], `${d} holds web view files`);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

const skipDriver = !haveCommands('xvfb-run', 'WebKitWebDriver', 'dbus-run-session') && 'xvfb-run, dbus-run-session or WebKitWebDriver is not installed';

test('answers reach the window whole, long or short, in any script, and failures as errors', { skip: skipDriver, timeout: 300000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'orvel-desktop-answers-'));
  // Enough books for a list answer of megabytes; titles in Korean, with quotes, a backslash and
  // a character outside the BMP, as an answer read in pieces cuts them anywhere.
  const count = 6000;
  const titleOf = (i) => `책 ${i} “따옴표” \\ 𝄞 끝`;
  const folder = join(home, 'Books');
  mkdirSync(folder, { recursive: true });
  for (let i = 0; i < count; i++) writeFileSync(join(folder, `${titleOf(i)}.txt`), `${titleOf(i)}\n\n본문.\n`);
  await callThroughBridge(home, [['set_settings', { value: { locale: 'en', ui: { onboarded: true } } }], ['add_folder', { path: folder }]]);
  const { session, log, stop } = await driveDesktop(home);
  try {
    // The bridge itself: what each answer's Response reads.
    const got = await session.run(`
      const read = async (name, args) => {
        const r = await window.__ORVEL_DESKTOP__.invoke(name, args);
        return { status: r.status, type: r.headers.get('Content-Type'), text: await r.text() };
      };
      const list = await read('lib_list', { q: {} });
      const books = JSON.parse(list.text);
      const one = await read('get_book', { id: books[0].id });
      return {
        list: { status: list.status, size: list.text.length, titles: books.map((b) => b.title) },
        one: { status: one.status, title: JSON.parse(one.text).title },
        missing: await read('get_book', { id: 'no-such-book' }),
        unknown: await read('no_such_command', {}),
      };`);
    assert.equal(got.list.status, 200);
    assert.ok(got.list.size > 1 << 20, `the list answer is ${got.list.size} characters, not the long answer wanted`);
    assert.deepEqual(new Set(got.list.titles), new Set(Array.from({ length: count }, (_, i) => titleOf(i))));
    assert.equal(got.one.status, 200);
    assert.match(got.one.title, /^책 \d+ “따옴표” \\ 𝄞 끝$/);
    for (const failed of [got.missing, got.unknown]) {
      assert.equal(failed.status, 400);
      assert.equal(typeof JSON.parse(failed.text).error, 'string');
    }
    assert.equal(JSON.parse(got.unknown.text).error, 'Command no_such_command not found');

    // The interface reads the same answers: the library shows the whole list, titles intact.
    await session.run(`[...document.querySelectorAll('.sidebar .nav-item')].find((b) => b.textContent.trim() === 'Library').click();`);
    const shown = await session.waitFor(`
      const n = document.querySelector('.lib-count');
      const cards = [...document.querySelectorAll('.lib-window [data-library-item]')];
      return n && cards.length ? { count: n.textContent, card: cards[0].textContent } : null;`, 'the whole library', { timeout: 120000, every: 250 });
    assert.match(shown.count, /^6,?000 books$/);
    assert.match(shown.card, /책 \d+ “따옴표” \\ 𝄞 끝/);
    assert.doesNotMatch(readFileSync(log, 'utf8'), /PANIC|refused a bridge message/);
  } finally {
    await stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test('a book file reaches the window in byte ranges of the asked length, whole when asked whole', { skip: skipDriver, timeout: 180000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'orvel-desktop-ranges-'));
  const folder = join(home, 'Books');
  mkdirSync(folder, { recursive: true });
  const file = join(folder, 'Ranges.txt');
  // Every line names its own offset, so a part read from the wrong place or too far shows.
  let text = 'Ranges\n\n';
  for (let i = 0; text.length < 300000; i++) text += `line ${String(i).padStart(6, '0')} at ${String(text.length).padStart(7, '0')}\n`;
  writeFileSync(file, text);
  const [[book]] = await callThroughBridge(home, [['add_paths', { paths: [file] }], ['set_settings', { value: { locale: 'en', ui: { onboarded: true } } }]]);
  const { session, log, stop } = await driveDesktop(home);
  try {
    const cases = [[0, 99], [1000, 1999], [150000, 262143], [text.length - 50, text.length - 1]];
    const got = await session.run(`
      const url = 'orvel://localhost/orvel/file/' + arguments[0];
      const parts = [];
      for (const [from, to] of arguments[1]) {
        const r = await fetch(url, { headers: { Range: 'bytes=' + from + '-' + to } });
        parts.push({ status: r.status, range: r.headers.get('Content-Range'), text: await r.text() });
      }
      const whole = await fetch(url);
      return { parts, whole: { status: whole.status, text: await whole.text() } };`, book.id, cases);
    cases.forEach(([from, to], i) => {
      assert.equal(got.parts[i].status, 206);
      assert.equal(got.parts[i].range, `bytes ${from}-${to}/${text.length}`);
      assert.equal(got.parts[i].text, text.slice(from, to + 1), `bytes ${from}-${to}`);
    });
    assert.equal(got.whole.status, 200);
    assert.equal(got.whole.text, text);
    assert.doesNotMatch(readFileSync(log, 'utf8'), /PANIC/);
  } finally {
    await stop();
    rmSync(home, { recursive: true, force: true });
  }
});
