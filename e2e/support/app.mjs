// What every interface test file sets up: one server and one browser for the whole file,
// started before its first test and stopped after its last, the settings document, the page
// opened with the server's token, and books written into the home and catalogued.
//
// `server` and `browser` are live bindings: they hold the running pair once the file's `before`
// hook has run. node --test runs every test file in a process of its own, so they are the file's.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { callCommand, startServer } from './server.mjs';
import { launchBrowser } from './browser.mjs';

export let server;
export let browser;

/**
 * Registers the file's `before` and `after`: the server (started with `env` added to its
 * environment) and the browser (with `browserArgs` added to its flags), then `setup()` for the file's own books and settings.
 */
export function useApp({ env = {}, setup, browserArgs = [] } = {}) {
  before(async () => {
    server = await startServer(env);
    browser = await launchBrowser(browserArgs);
    if (setup) await setup();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });
}

/** Calls a command of the running server; rejects with its error text. */
export const command = (name, args = {}) => callCommand(server, name, args);

/**
 * Stores the whole settings document (the command replaces it): the light theme, English and
 * the onboarding done, with `more` added or put in their place.
 */
export const setSettings = (more = {}) =>
  command('set_settings', { value: { theme: 'light', locale: 'en', ui: { onboarded: true }, ...more } });

/** A new page of the browser (`options` as Playwright's newPage takes them) at the interface, `hash` added to its address. */
export async function openPage(options = { viewport: { width: 1280, height: 800 } }, hash = '') {
  const page = await browser.newPage(options);
  await page.goto(server.url + hash);
  return page;
}

/** Writes `files` ({relative path: bytes}) into the folder `name` of the server's home; answers the folder. */
export function writeBooks(name, files) {
  const folder = join(server.home, name);
  mkdirSync(folder, { recursive: true });
  for (const [path, bytes] of Object.entries(files)) {
    mkdirSync(dirname(join(folder, path)), { recursive: true });
    writeFileSync(join(folder, path), bytes);
  }
  return folder;
}

/**
 * Writes `files` into the folder `name` of the home and adds the folder to the library; checks
 * that `expect` books were added when it is given. Answers the folder.
 */
export async function addFolder(name, files, { expect } = {}) {
  const folder = writeBooks(name, files);
  const added = await command('add_folder', { path: folder });
  if (expect !== undefined) assert.equal(added.added, expect);
  return folder;
}

/** Writes `files` into the folder `name` of the home and adds exactly those files, in their order; answers the books added. */
export async function addPaths(name, files) {
  const folder = writeBooks(name, files);
  return command('add_paths', { paths: Object.keys(files).map((path) => join(folder, path)) });
}

/** The library's books, all of them by title unless `q` says otherwise. */
export const listBooks = (q = {}) => command('lib_list', { q: { query: '', filter: 'all', sort: 'title', ...q } });

/** Adds the EPUBs `files` ({name: bytes}) as `<name>.epub` in the folder `books`; answers {name: book id}. */
export async function addEpubs(files) {
  const added = await addPaths('books', Object.fromEntries(Object.entries(files).map(([name, bytes]) => [`${name}.epub`, bytes])));
  return Object.fromEntries(Object.keys(files).map((name, i) => [name, added[i].id]));
}
