// The library's commands, with the exchange ones its pages drive (backup, calibre, online
// metadata). Each function only names its command and its argument keys (plus the few arguments
// computed here); the promise rejects with the back end's error text unchanged. A type parameter
// names the answer's shape where the caller knows it.
import { invoke, invokeList } from '../api/bridge';
import { localDay, yearStartMs } from '../api/dates';
import { BookListBuilder, type BookList } from './bookList';

export const libraryApi = {
  listBooks: (query: string, filter: string, sort: string) => invoke('list_books', { query, filter, sort }),
  getBook: (id: string) => invoke('get_book', { id }),
  listFolders: () => invoke<string[]>('list_folders', {}),
  addFolder: <T = unknown>(path: string) => invoke<T>('add_folder', { path }),
  removeFolder: (path: string) => invoke('remove_folder', { path }),
  rescan: <T = unknown>() => invoke<T>('rescan', {}),
  addPaths: <T = unknown>(paths: string[]) => invoke<T>('add_paths', { paths }),
  nextInSeries: (id: string) => invoke('next_in_series', { id }),
  saveCover: (id: string, dataBase64: string) => invoke('save_cover', { id, dataBase64 }),
  setCustomCover: (id: string, path: string) => invoke('set_custom_cover', { id, path }),
  clearCustomCover: (id: string) => invoke('clear_custom_cover', { id }),
  list: <T = unknown>(q: Record<string, unknown>) => invoke<T>('lib_list', { q }),
  /**
   * lib_list as a compact list, with its first screen handed to `first` before the whole list is
   * in (the same books, the same objects); an answer that is not a list gives an empty one.
   */
  listInSlices(q: Record<string, unknown>, first?: (head: BookList) => void): Promise<BookList> {
    const books = new BookListBuilder();
    return invokeList<unknown, BookList>('lib_list', { q }, first && (() => first(books.snapshot())), books);
  },
  newArrivals: () => invoke('lib_new_arrivals', {}),
  folderTree: <T = unknown>() => invoke<T>('lib_folder_tree', {}),
  home: <T = unknown>(stalledBefore: number) => invoke<T>('lib_home', { stalledBefore }),
  series: <T = unknown>() => invoke<T>('lib_series', {}),
  randomPick: <T = unknown>(exclude: string[]) => invoke<T>('lib_random_pick', { exclude }),
  details: <T = unknown>(id: string) => invoke<T>('lib_book_details', { id }),
  collections: <T = unknown>() => invoke<T>('lib_collections', {}),
  createCollection: (name: string, smart: unknown, bookIds: string[] | null) =>
    invoke<number>('lib_collection_create', { name, smart, bookIds }),
  updateCollection: (id: number, patch: Record<string, unknown>) => invoke('lib_collection_update', { id, patch }),
  deleteCollection: (id: number) => invoke('lib_collection_delete', { id }),
  reorderCollections: (ids: number[]) => invoke('lib_collection_reorder', { ids }),
  addToCollection: (id: number, bookIds: string[]) => invoke<number>('lib_collection_add', { id, bookIds }),
  removeFromCollection: (id: number, bookIds: string[]) => invoke('lib_collection_remove', { id, bookIds }),
  allTags: <T = unknown>() => invoke<T>('lib_all_tags', {}),
  setTags: (bookIds: string[], add: string[], remove: string[]) => invoke('lib_set_tags', { bookIds, add, remove }),
  setRating: (bookIds: string[], rating: number) => invoke('lib_set_rating', { bookIds, rating }),
  setShelf: (bookIds: string[], shelf: string | null) => invoke('lib_set_shelf', { bookIds, shelf }),
  setFlagMany: (bookIds: string[], flag: 'favorite' | 'finished', value: boolean) =>
    invoke('lib_set_flag_many', { bookIds, flag, value }),
  resetProgress: (bookIds: string[]) => invoke('lib_reset_progress', { bookIds }),
  restoreProgress: (states: unknown) => invoke('lib_restore_progress', { states }),
  trash: (bookIds: string[]) => invoke('lib_trash', { bookIds }),
  restore: (bookIds: string[]) => invoke('lib_restore', { bookIds }),
  deleteForever: (bookIds: string[]) => invoke('lib_delete_forever', { bookIds }),
  emptyTrash: () => invoke('lib_empty_trash', {}),
  deleteFiles: (bookIds: string[]) => invoke('lib_delete_files', { bookIds }),
  logReading: (bookId: string, seconds: number, pages: number, progress: number) =>
    invoke('lib_log_reading', { bookId, seconds, pages, progress, day: localDay() }),
  stats: <T = unknown>(days = 30) => {
    const now = new Date();
    return invoke<T>('lib_stats', { today: localDay(now), days, yearStartMs: yearStartMs(now.getFullYear()) });
  },
  yearRecap: (year: number) =>
    invoke('lib_year_recap', { year, yearStartMs: yearStartMs(year), yearEndMs: yearStartMs(year + 1) }),
  savePng: (path: string, dataBase64: string) => invoke('lib_save_png', { path, dataBase64 }),
  findDuplicates: () => invoke('lib_find_duplicates', {}),
  renamePreview: (bookIds: string[], pattern: string) => invoke('lib_rename_preview', { bookIds, pattern }),
  renameApply: (items: unknown[]) => invoke('lib_rename_apply', { items }),
  renameUndo: () => invoke('lib_rename_undo', {}),
  renameCanUndo: () => invoke<boolean>('lib_rename_can_undo', {}),
  updateMeta: (id: string, patch: Record<string, unknown>) => invoke('lib_update_meta', { id, patch }),
  resetMeta: (id: string) => invoke('lib_reset_meta', { id }),
  olSearch: <T = unknown>(query: string) => invoke<T>('lib_ol_search', { query }),
  olApply: (id: string, pick: unknown) => invoke('lib_ol_apply', { id, pick }),
  calibreImport: <T = unknown>(path: string) => invoke<T>('lib_calibre_import', { path }),
  calibreLinked: () => invoke<string[]>('lib_calibre_linked', {}),
  calibreSync: <T = unknown>() => invoke<T>('lib_calibre_sync', {}),
  calibreUnlink: (path: string) => invoke('lib_calibre_unlink', { path }),
  backupExport: (path: string) => invoke('lib_backup_export', { path }),
  backupImport: (path: string) => invoke('lib_backup_import', { path }),
  secretStatus: <T = unknown>() => invoke<T>('lib_secret_status', {}),
  secretSetPassword: (current: string | null, next: string | null) =>
    invoke('lib_secret_set_password', { current, next }),
  secretUnlock: (password: string) => invoke('lib_secret_unlock', { password }),
  secretLock: () => invoke('lib_secret_lock', {}),
  helloStatus: () => invoke('lib_hello_status', {}),
  helloSetEnabled: (value: boolean) => invoke('lib_hello_set_enabled', { value }),
  helloUnlock: (message: string) => invoke('lib_hello_unlock', { message }),
  setSecret: (bookIds: string[], value: boolean) => invoke('lib_set_secret', { bookIds, value }),
  incognito: () => invoke<boolean>('lib_incognito_get', {}),
  setIncognito: (value: boolean) => invoke<boolean>('lib_incognito_set', { value }),
};
