// One wrapper object per area. Each function only names its command and its argument keys (plus
// the few arguments computed here); the promise rejects with the back end's error text unchanged.
import { invoke } from './bridge';
import { localDay, yearStartMs } from './dates';

type Json = unknown;
const call = <T = Json>(name: string, args: Record<string, unknown> = {}) => invoke<T>(name, args);

export const coreApi = {
  listBooks: (query: string, filter: string, sort: string) => call('list_books', { query, filter, sort }),
  getBook: (id: string) => call('get_book', { id }),
  listFolders: () => call<string[]>('list_folders'),
  addFolder: (path: string) => call('add_folder', { path }),
  removeFolder: (path: string) => call('remove_folder', { path }),
  rescan: () => call('rescan'),
  addPaths: (paths: string[]) => call('add_paths', { paths }),
  removeBook: (id: string) => call('remove_book', { id }),
  setFavorite: (id: string, value: boolean) => call('set_favorite', { id, value }),
  setFinished: (id: string, value: boolean) => call('set_finished', { id, value }),
  nextInSeries: (id: string) => call('next_in_series', { id }),
  saveCover: (id: string, dataBase64: string) => call('save_cover', { id, dataBase64 }),
  setCustomCover: (id: string, path: string) => call('set_custom_cover', { id, path }),
  clearCustomCover: (id: string) => call('clear_custom_cover', { id }),
  openBook: (id: string) => call('open_book', { id }),
  getChapter: (id: string, index: number) => call('get_chapter', { id, index }),
  searchBook: (id: string, query: string) => call('search_book', { id, query }),
  saveProgress: (id: string, position: string, progress: number) => call('save_progress', { id, position, progress }),
  listBookmarks: (bookId: string) => call('list_bookmarks', { bookId }),
  addBookmark: (bookId: string, position: string, label: string) => call('add_bookmark', { bookId, position, label }),
  deleteBookmark: (id: number) => call('delete_bookmark', { id }),
  getSettings: () => call<Record<string, unknown> | null>('get_settings'),
  setSettings: (value: unknown) => call('set_settings', { value }),
  gutendexSearch: (query: string, page: number, filter = '') => call('gutendex_search', { query, filter, page }),
  wikisourceSearch: (query: string, page: number, filter = '') => call('wikisource_search', { query, filter, page }),
  fetchText: (url: string) => call<string>('fetch_text', { url }),
  downloadBook: (url: string, fileName: string | null) => call<string>('download_book', { url, fileName }),
  defaultDownloadDir: () => call<string>('default_download_dir'),
  takeLaunchFiles: () => call<string[]>('take_launch_files'),
};

export const libraryApi = {
  list: (q: Record<string, unknown>) => call('lib_list', { q }),
  newArrivals: () => call('lib_new_arrivals'),
  folderTree: () => call('lib_folder_tree'),
  home: (stalledBefore: number) => call('lib_home', { stalledBefore }),
  series: () => call('lib_series'),
  randomPick: (exclude: string[]) => call('lib_random_pick', { exclude }),
  details: (id: string) => call('lib_book_details', { id }),
  collections: () => call('lib_collections'),
  createCollection: (name: string, smart: unknown, bookIds: string[] | null) =>
    call('lib_collection_create', { name, smart, bookIds }),
  updateCollection: (id: number, patch: Record<string, unknown>) => call('lib_collection_update', { id, patch }),
  deleteCollection: (id: number) => call('lib_collection_delete', { id }),
  reorderCollections: (ids: number[]) => call('lib_collection_reorder', { ids }),
  addToCollection: (id: number, bookIds: string[]) => call('lib_collection_add', { id, bookIds }),
  removeFromCollection: (id: number, bookIds: string[]) => call('lib_collection_remove', { id, bookIds }),
  allTags: () => call('lib_all_tags'),
  setTags: (bookIds: string[], add: string[], remove: string[]) => call('lib_set_tags', { bookIds, add, remove }),
  setRating: (bookIds: string[], rating: number) => call('lib_set_rating', { bookIds, rating }),
  setShelf: (bookIds: string[], shelf: string | null) => call('lib_set_shelf', { bookIds, shelf }),
  setFlagMany: (bookIds: string[], flag: 'favorite' | 'finished', value: boolean) =>
    call('lib_set_flag_many', { bookIds, flag, value }),
  resetProgress: (bookIds: string[]) => call('lib_reset_progress', { bookIds }),
  restoreProgress: (states: unknown[]) => call('lib_restore_progress', { states }),
  trash: (bookIds: string[]) => call('lib_trash', { bookIds }),
  restore: (bookIds: string[]) => call('lib_restore', { bookIds }),
  deleteForever: (bookIds: string[]) => call('lib_delete_forever', { bookIds }),
  emptyTrash: () => call('lib_empty_trash'),
  deleteFiles: (bookIds: string[]) => call('lib_delete_files', { bookIds }),
  logReading: (bookId: string, seconds: number, pages: number, progress: number) =>
    call('lib_log_reading', { bookId, seconds, pages, progress, day: localDay() }),
  stats: (days = 30) => {
    const now = new Date();
    return call('lib_stats', { today: localDay(now), days, yearStartMs: yearStartMs(now.getFullYear()) });
  },
  yearRecap: (year: number) =>
    call('lib_year_recap', { year, yearStartMs: yearStartMs(year), yearEndMs: yearStartMs(year + 1) }),
  findDuplicates: () => call('lib_find_duplicates'),
  renamePreview: (bookIds: string[], pattern: string) => call('lib_rename_preview', { bookIds, pattern }),
  renameApply: (items: unknown[]) => call('lib_rename_apply', { items }),
  renameUndo: () => call('lib_rename_undo'),
  renameCanUndo: () => call<boolean>('lib_rename_can_undo'),
  updateMeta: (id: string, patch: Record<string, unknown>) => call('lib_update_meta', { id, patch }),
  resetMeta: (id: string) => call('lib_reset_meta', { id }),
  olSearch: (query: string) => call('lib_ol_search', { query }),
  olApply: (id: string, pick: unknown) => call('lib_ol_apply', { id, pick }),
  calibreImport: (path: string) => call('lib_calibre_import', { path }),
  calibreLinked: () => call<string[]>('lib_calibre_linked'),
  calibreSync: () => call('lib_calibre_sync'),
  calibreUnlink: (path: string) => call('lib_calibre_unlink', { path }),
  backupExport: (path: string) => call('lib_backup_export', { path }),
  backupImport: (path: string) => call('lib_backup_import', { path }),
  secretStatus: () => call('lib_secret_status'),
  secretSetPassword: (current: string | null, next: string | null) =>
    call('lib_secret_set_password', { current, next }),
  secretUnlock: (password: string) => call('lib_secret_unlock', { password }),
  secretLock: () => call('lib_secret_lock'),
  helloStatus: () => call('lib_hello_status'),
  helloSetEnabled: (value: boolean) => call('lib_hello_set_enabled', { value }),
  helloUnlock: (message: string) => call('lib_hello_unlock', { message }),
  setSecret: (bookIds: string[], value: boolean) => call('lib_set_secret', { bookIds, value }),
  incognito: () => call<boolean>('lib_incognito_get'),
  setIncognito: (value: boolean) => call<boolean>('lib_incognito_set', { value }),
};

export const audioApi = {
  status: () => call('audio_status'),
  install: (id: string) => call('audio_install_voice', { id }),
  cancelInstall: (id: string) => call('audio_cancel_install', { id }),
  deleteVoice: (id: string) => call('audio_delete_voice', { id }),
  synthesize: (voice: string, text: string, sid: number, speed: number, lang: string | null = null,
    steps: number | null = null) => call<ArrayBuffer>('audio_synthesize', { voice, text, sid, speed, lang, steps }),
  unload: () => call('audio_unload'),
  exportBook: (req: Record<string, unknown>) => call<string>('audio_export', { req }),
  cancelExport: (jobId: string) => call('audio_cancel_export', { jobId }),
  setPlaying: (playing: boolean, background: boolean, title: string) =>
    call('audio_set_playing', { playing, background, title }),
  prepare: (texts: string[], opts: Record<string, unknown>) => call('audio_prepare', { texts, opts }),
  cloudProviders: () => call('audio_cloud_providers'),
  cloudStatus: () => call('audio_cloud_status'),
  cloudSetKey: (provider: string, key: string | null) => call<boolean>('audio_cloud_set_key', { provider, key }),
  cloudVoices: (provider: string, region: string | null = null) => call('audio_cloud_voices', { provider, region }),
  cloudSynthesize: (req: Record<string, unknown>) => call<ArrayBuffer>('audio_cloud_synthesize', { req }),
  cloudCacheInfo: () => call('audio_cloud_cache_info'),
  cloudCacheClear: () => call('audio_cloud_cache_clear'),
  translate: (text: string, to: string) => call('annot_translate', { text, to }),
};

export const comicApi = {
  analyze: (id: string, page: number) => call('comic_analyze', { id, page }),
  savePage: (id: string, page: number, path: string) => call('comic_save_page', { id, page, path }),
  copyPage: (id: string, page: number) => call('comic_copy_page', { id, page }),
  setCover: (id: string, page: number) => call('comic_set_cover', { id, page }),
  convert: (id: string, mode: string) => call<string>('comic_convert', { id, mode }),
  cancel: (jobId: string) => call('comic_convert_cancel', { jobId }),
  replaceOriginal: (bookId: string, newPath: string) => call('comic_replace_original', { bookId, newPath }),
  keepBoth: (newPath: string) => call('comic_keep_both', { newPath }),
};

export const connectApi = {
  remoteStart: () => call('remote_start'),
  remoteStop: () => call('remote_stop'),
  remoteInfo: () => call('remote_info'),
  remoteUpdateState: (state: Record<string, unknown>) => call('remote_update_state', { state }),
  syncNow: (folder: string) => call('sync_now', { folder }),
  syncDevice: () => call<[string, string]>('sync_device'),
  setWindowOpacity: (opacity: number) => call('set_window_opacity', { opacity }),
};

export const webApi = {
  feedFetch: (url: string) => call('feed_fetch', { url }),
  feedCheck: (urls: string[]) => call('feed_check', { urls }),
  feedForget: (url: string) => call('feed_forget', { url }),
  webPreview: (url: string) => call('web_preview', { url }),
  webSave: (url: string, series: string | null) => call('web_save', { url, series }),
};

/** The highlight colours, in the order every picker and filter lists them. */
export const HIGHLIGHT_COLORS = ['yellow', 'green', 'blue', 'pink', 'purple'] as const;
export type HighlightColor = (typeof HIGHLIGHT_COLORS)[number];

/** One stored highlight; offsets count UTF-16 units of the chapter's (or page's) plain text. */
export interface Highlight {
  id: number;
  bookId: string;
  kind: string;
  chapter: number;
  start: number;
  end: number;
  text: string;
  color: HighlightColor;
  note: string;
  createdAt: number;
  updatedAt: number;
}

/** A highlight of the library-wide list, with its book's title, author and kind. */
export interface BookHighlight extends Highlight {
  bookTitle: string;
  bookAuthor: string | null;
  bookKind: string;
}

/** A saved word with its review schedule. */
export interface VocabItem {
  id: number;
  word: string;
  sentence: string;
  definition: string;
  bookId: string | null;
  bookTitle: string | null;
  createdAt: number;
  dueAt: number;
  intervalDays: number;
  ease: number;
  reps: number;
}

export const annotationsApi = {
  listHighlights: (bookId: string) => call<Highlight[]>('annot_list_highlights', { bookId }),
  allHighlights: (query: string) => call<BookHighlight[]>('annot_all_highlights', { query }),
  addHighlight: (input: Record<string, unknown>) =>
    call<Highlight>('annot_add_highlight', { input: { ...input, note: input.note === undefined ? '' : input.note } }),
  updateHighlight: (id: number, color: string, note: string) =>
    call<Highlight>('annot_update_highlight', { id, color, note }),
  deleteHighlight: (id: number) => call('annot_delete_highlight', { id }),
  saveText: (path: string, contents: string) => call<null>('annot_save_text', { path, contents }),
  saveBytes: (path: string, dataBase64: string) => call<null>('annot_save_bytes', { path, dataBase64 }),
  getTxtCleanup: (bookId: string) => call<boolean>('annot_get_txt_cleanup', { bookId }),
  setTxtCleanup: (bookId: string, enabled: boolean) => call<null>('annot_set_txt_cleanup', { bookId, enabled }),
  dictList: () => call('annot_dict_list'),
  dictImport: (ifoPath: string) => call('annot_dict_import', { ifoPath }),
  dictRemove: (id: number) => call('annot_dict_remove', { id }),
  dictSetEnabled: (id: number, enabled: boolean) => call('annot_dict_set_enabled', { id, enabled }),
  dictLookup: (word: string) => call('annot_dict_lookup', { word }),
  defineOnline: (word: string) => call('annot_define_online', { word }),
  translate: (text: string, to: string) => call('annot_translate', { text, to }),
  vocabList: () => call<VocabItem[]>('annot_vocab_list'),
  vocabAdd: (word: string, sentence: string, definition: string, bookId: string | null) =>
    call<number>('annot_vocab_add', { word, sentence, definition, bookId }),
  vocabReview: (id: number, grade: number) => call<null>('annot_vocab_review', { id, grade }),
  vocabDelete: (id: number) => call<null>('annot_vocab_delete', { id }),
  openUrl: (url: string) => call<null>('annot_open_url', { url }),
};

export interface ProviderSelection {
  id: string;
  model?: string;
  baseUrl?: string;
}
const orNull = (v: string | null | undefined) => (v ? v : null);

export const aiApi = {
  status: (provider: string) => call('ai_status', { provider }),
  setKey: (key: string | null, provider: string) => call('ai_set_key', { key, provider }),
  testKey: (provider: string, baseUrl?: string | null) => call('ai_test_key', { provider, baseUrl: orNull(baseUrl) }),
  providers: () => call('ai_providers'),
  translateLines: (lines: string[], to: string, config: ProviderSelection) =>
    call('ai_translate_lines', {
      lines, to, provider: config.id, model: orNull(config.model), baseUrl: orNull(config.baseUrl),
    }),
  listModels: (provider: string, baseUrl?: string | null) => call('ai_list_models', { provider, baseUrl: orNull(baseUrl) }),
  probeLocal: () => call('ai_probe_local'),
  modelCaps: (provider: string, model: string, baseUrl?: string | null) =>
    call('ai_model_caps', { provider, model, baseUrl: orNull(baseUrl) }),
  run: (req: Record<string, unknown>) => call<string>('ai_run', { req }),
  cancel: (id: string) => call('ai_cancel', { id }),
  cachedBubbles: (bookId: string, pageIndex: number) => call('ai_cached_bubbles', { bookId, pageIndex }),
  clearCache: (bookId: string | null) => call('ai_clear_cache', { bookId }),
};

// Direct calls outside the wrapper objects.
export const diagnostics = () => call<Record<string, unknown>>('diagnostics', { lines: 200 });
export const openLogFolder = () => call('open_log_folder');
export const setAppLocale = (locale: string) => call('set_app_locale', { locale });
