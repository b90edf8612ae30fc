// What can be done to books from the library views: the routines, the book menu, the
// selection menu and the undo snackbar.
import type { MouseEvent as ReactMouseEvent } from 'react';
import { readerApi } from '../reader/api';
import { libraryApi } from './api';
import { openDialog as openNativeDialog, revealItemInDir } from '../api/shell';
import { openContextMenu, type MenuEntry } from '../controls/contextMenu';
import { confirmDialog } from '../controls/dialogs';
import { showToast } from '../controls/toasts';
import { allBookActions, type BookLike } from '../frame/features';
import { t } from '../i18n';
import { nav } from '../stores/appState';
import { createStore } from '../stores/store';
import { errorText } from './flows';
import { bumpCover, clearSelection, patchBooks } from './store';
import type { BookListItem } from './types';

const ellipsis = (key: string) => `${t(key)}…`;

// Undo snackbar: one at a time, gone after 6 s unless told otherwise.
export interface Snack {
  id: number;
  message: string;
  action?: { label: string; run: () => void };
}
const snackStore = createStore<Snack | null>(null);
export const useSnack = () => snackStore.use();
let snackId = 0;
export function showSnack(message: string, action?: Snack['action'], ms = 6000) {
  const id = ++snackId;
  snackStore.set({ id, message, action });
  setTimeout(() => {
    if (snackStore.get()?.id === id) snackStore.set(null);
  }, ms);
}
export const closeSnack = () => snackStore.set(null);

/** Dialogs other areas provide (collections, tags, shelves, renaming, metadata search, password). */
export interface BookDialogs {
  findOnline?: (id: string, title: string, author: string) => void;
  addToCollection?: (ids: string[]) => void;
  editTags?: (books: BookListItem[]) => void;
  changeShelf?: (books: BookListItem[]) => void;
  rename?: (ids: string[]) => void;
  password?: () => void;
}
let dialogs: BookDialogs = {};
export function setBookDialogs(next: BookDialogs) {
  dialogs = { ...dialogs, ...next };
}
export const bookDialogs = (): Readonly<BookDialogs> => dialogs;

let openDetails: (id: string) => void = () => {};
export function setDetailsOpener(fn: (id: string) => void) {
  openDetails = fn;
}

async function run(step: () => Promise<unknown>, raw = false) {
  try {
    await step();
    return true;
  } catch (e) {
    showToast(raw ? String(e) : errorText(e), 'error');
    return false;
  }
}

const isBook = (b: BookListItem) => b.finished || b.progress > 0 || !!b.position;

export const actions = {
  open: (id: string) => nav.openBook(id),
  async favorite(book: BookListItem) {
    const favorite = !book.favorite;
    if ((await run(() => readerApi.setFavorite(book.id, favorite), true)) && !patchBooks([book.id], { favorite })) nav.refresh();
  },
  async finish(book: BookListItem) {
    if (await run(() => readerApi.setFinished(book.id, true), true)) nav.refresh();
  },
  async flagMany(ids: string[], flag: 'favorite' | 'finished', value: boolean) {
    if (await run(() => libraryApi.setFlagMany(ids, flag, value))) nav.refresh();
  },
  async markUnread(ids: string[]) {
    let states: unknown = null;
    if (!(await run(async () => (states = await libraryApi.resetProgress(ids))))) return;
    nav.refresh();
    showSnack(t('lib.markedUnread', { count: ids.length }), {
      label: t('lib.undo'),
      // A failed restore is not reported: the books simply stay unread.
      run: () => void libraryApi.restoreProgress(states).then(() => nav.refresh(), () => {}),
    });
  },
  async trash(ids: string[], title?: string) {
    if (!(await run(() => libraryApi.trash(ids)))) return;
    clearSelection();
    nav.refresh();
    const message = ids.length === 1 && title ? t('lib.trashedOne', { title }) : t('lib.trashedN', { count: ids.length });
    showSnack(message, {
      label: t('lib.undo'),
      run: () => void libraryApi.restore(ids).catch(() => {}).finally(() => nav.refresh()),
    });
  },
  async restore(ids: string[]) {
    if (!(await run(() => libraryApi.restore(ids)))) return;
    clearSelection();
    nav.refresh();
    showToast(t('lib.restoredN', { count: ids.length }), 'success');
  },
  async deleteForever(ids: string[]) {
    const ok = await confirmDialog({
      title: t('lib.deleteForeverTitle', { count: ids.length }), body: t('lib.deleteForeverBody'),
      confirm: t('lib.deleteForever'), danger: true,
    });
    if (!ok || !(await run(() => libraryApi.deleteForever(ids)))) return;
    clearSelection();
    nav.refresh();
  },
  async deleteFiles(ids: string[], title?: string) {
    const ok = await confirmDialog({
      title: ids.length === 1 && title ? t('lib.deleteFileTitleOne', { title }) : t('lib.deleteFileTitle', { count: ids.length }),
      body: t('lib.deleteFileBody'), confirm: t('lib.deleteFileConfirm'), danger: true,
    });
    if (!ok) return;
    let r: { deleted?: unknown[] | number; failed?: unknown[] | number } = {};
    if (!(await run(async () => (r = (await libraryApi.deleteFiles(ids)) ?? {})))) return;
    clearSelection();
    nav.refresh();
    const n = (v: unknown) => (Array.isArray(v) ? v.length : Number(v ?? 0));
    if (n(r.failed) > 0) showToast(t('lib.deleteFileFailed', { count: n(r.failed) }), 'error');
    else showToast(t('lib.deleteFileDone', { count: n(r.deleted) }), 'success');
  },
  async setSecret(ids: string[], value: boolean) {
    if (value) {
      let has = false;
      try {
        has = !!(await libraryApi.secretStatus<{ hasPassword?: boolean }>())?.hasPassword;
      } catch {
        has = false;
      }
      if (!has) {
        showToast(t('lib.needPassword'), 'info');
        dialogs.password?.();
        return;
      }
    }
    if (!(await run(() => libraryApi.setSecret(ids, value)))) return;
    clearSelection();
    nav.refresh();
    showToast(t(value ? 'lib.madeSecret' : 'lib.madePublic', { count: ids.length }), 'success');
  },
  /** Answers true when the cover was changed. */
  async changeCover(id: string): Promise<boolean> {
    let picked: string | string[] | null = null;
    try {
      picked = await openNativeDialog({
        title: t('lib.changeCover'),
        filters: [{ name: t('lib.coverImages'), extensions: ['jpg', 'jpeg', 'png', 'webp', 'gif', 'bmp', 'avif'] }],
      });
    } catch {
      return false;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return false;
    if (!(await run(() => libraryApi.setCustomCover(id, path)))) return false;
    bumpCover(id);
    nav.refresh();
    showToast(t('lib.coverChanged'), 'success');
    return true;
  },
  async resetCover(id: string): Promise<boolean> {
    if (!(await run(() => libraryApi.clearCustomCover(id)))) return false;
    bumpCover(id);
    nav.refresh();
    return true;
  },
  async removeFromCollection(collectionId: number, ids: string[]) {
    if (!(await run(() => libraryApi.removeFromCollection(collectionId, ids)))) return;
    clearSelection();
    nav.refresh();
    showSnack(t('lib.removedFromCollection', { count: ids.length }), {
      label: t('lib.undo'),
      run: () => void libraryApi.addToCollection(collectionId, ids).catch(() => {}).finally(() => nav.refresh()),
    });
  },
  async setRating(ids: string[], rating: number) {
    if (await run(() => libraryApi.setRating(ids, rating))) nav.refresh();
  },
  reveal: (path: string) => void run(() => revealItemInDir(path)),
};

export interface MenuContext {
  /** The manual collection the view shows. */
  collectionId?: number | null;
}

/** Collection, tag and shelf entries, the same for one book and for a selection. */
function organiseEntries(books: BookListItem[], ctx: MenuContext): MenuEntry[] {
  const ids = books.map((b) => b.id);
  const items: MenuEntry[] = [];
  if (dialogs.addToCollection) {
    const add = dialogs.addToCollection;
    items.push({ label: ellipsis('lib.addToCollection'), icon: 'plus', onSelect: () => add(ids) });
  }
  if (ctx.collectionId != null) {
    const cid = ctx.collectionId;
    items.push({ label: t('lib.removeFromCollection'), icon: 'x', onSelect: () => void actions.removeFromCollection(cid, ids) });
  }
  if (dialogs.editTags) {
    const edit = dialogs.editTags;
    items.push({ label: ellipsis('lib.editTags'), icon: 'tag', onSelect: () => edit(books) });
  }
  if (dialogs.changeShelf) {
    const shelf = dialogs.changeShelf;
    items.push({ label: ellipsis('lib.shelf.change'), icon: 'library', onSelect: () => shelf(books) });
  }
  return items;
}

/** The entries of one book's menu. */
export function bookMenuItems(book: BookListItem, ctx: MenuContext = {}): MenuEntry[] {
  const ids = [book.id];
  if (book.deletedAt) {
    return [
      { label: t('lib.restore'), icon: 'refresh', onSelect: () => void actions.restore(ids) },
      'separator',
      { label: t('lib.deleteForever'), icon: 'trash', danger: true, onSelect: () => void actions.deleteForever(ids) },
      { label: ellipsis('lib.deleteFileToo'), icon: 'trash', danger: true, onSelect: () => void actions.deleteFiles(ids, book.title) },
    ];
  }
  const items: MenuEntry[] = [
    { label: t('book.open'), icon: 'book', onSelect: () => actions.open(book.id) },
    { label: t(book.favorite ? 'book.unfavorite' : 'book.favorite'), icon: book.favorite ? 'star-filled' : 'star',
      onSelect: () => void actions.favorite(book) },
  ];
  if (!book.finished) items.push({ label: t('book.markFinished'), icon: 'check', onSelect: () => void actions.finish(book) });
  if (isBook(book)) items.push({ label: t('book.markUnread'), icon: 'refresh', onSelect: () => void actions.markUnread(ids) });
  items.push('separator');
  items.push({ label: ellipsis('lib.editInfo'), icon: 'info', onSelect: () => openDetails(book.id) });
  items.push({ label: ellipsis('lib.changeCover'), icon: 'image', onSelect: () => void actions.changeCover(book.id) });
  if (dialogs.findOnline) {
    const find = dialogs.findOnline;
    items.push({ label: ellipsis('lib.findOnline'), icon: 'globe', onSelect: () => find(book.id, book.title, book.author ?? '') });
  }
  items.push(...organiseEntries([book], ctx));
  if (dialogs.rename) {
    const rename = dialogs.rename;
    items.push({ label: ellipsis('lib.renameFile'), icon: 'text', onSelect: () => rename(ids) });
  }
  if (book.path) items.push({ label: t('lib.showInFolder'), icon: 'folder', onSelect: () => actions.reveal(book.path) });
  items.push({ label: t(book.secret ? 'lib.makePublic' : 'lib.makeSecret'), icon: book.secret ? 'eye-off' : 'lock',
    onSelect: () => void actions.setSecret(ids, !book.secret) });
  const contributed = allBookActions().filter((a) => !a.when || a.when(book as unknown as BookLike));
  if (contributed.length > 0) {
    items.push('separator');
    for (const a of contributed) {
      items.push({ label: typeof a.label === 'function' ? a.label(book as unknown as BookLike) : t(a.label), icon: a.icon,
        onSelect: () => a.run(book as unknown as BookLike) });
    }
  }
  items.push('separator');
  items.push({ label: t('lib.moveToTrash'), icon: 'trash', danger: true, onSelect: () => void actions.trash(ids, book.title) });
  items.push({ label: ellipsis('lib.deleteFileToo'), icon: 'trash', danger: true, onSelect: () => void actions.deleteFiles(ids, book.title) });
  return items;
}

export function openBookMenu(e: MouseEvent | ReactMouseEvent, book: BookListItem, ctx: MenuContext = {}) {
  openContextMenu(e, bookMenuItems(book, ctx));
}

/** The entries of the menu of several selected books. */
export function selectionMenuItems(books: BookListItem[], trashMode: boolean, ctx: MenuContext = {}): MenuEntry[] {
  const ids = books.map((b) => b.id);
  if (trashMode) {
    return [
      { label: t('lib.restore'), icon: 'refresh', onSelect: () => void actions.restore(ids) },
      { label: t('lib.deleteForever'), icon: 'trash', danger: true, onSelect: () => void actions.deleteForever(ids) },
    ];
  }
  const items: MenuEntry[] = [];
  items.push(...organiseEntries(books, ctx));
  items.push({ label: t('book.favorite'), icon: 'star', onSelect: () => void actions.flagMany(ids, 'favorite', true) });
  items.push({ label: t('book.markFinished'), icon: 'check', onSelect: () => void actions.flagMany(ids, 'finished', true) });
  if (books.some(isBook)) items.push({ label: t('book.markUnread'), icon: 'refresh', onSelect: () => void actions.markUnread(ids) });
  if (dialogs.rename) {
    const rename = dialogs.rename;
    items.push({ label: ellipsis('lib.renameFiles'), icon: 'text', onSelect: () => rename(ids) });
  }
  const allSecret = books.every((b) => b.secret);
  items.push({ label: t(allSecret ? 'lib.makePublic' : 'lib.makeSecret'), icon: allSecret ? 'eye-off' : 'lock',
    onSelect: () => void actions.setSecret(ids, !allSecret) });
  items.push('separator');
  items.push({ label: t('lib.moveToTrash'), icon: 'trash', danger: true, onSelect: () => void actions.trash(ids) });
  return items;
}

export const canMarkUnread = isBook;
