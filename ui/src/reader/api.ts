// The reader's commands: opening a book, its chapters and in-book search, bookmarks and the
// reading state. Each function only names its command and its argument keys; the promise rejects
// with the back end's error text unchanged.
import { invoke } from '../api/bridge';

export const readerApi = {
  openBook: (id: string) => invoke('open_book', { id }),
  getChapter: (id: string, index: number) => invoke('get_chapter', { id, index }),
  searchBook: (id: string, query: string) => invoke('search_book', { id, query }),
  saveProgress: (id: string, position: string, progress: number) => invoke('save_progress', { id, position, progress }),
  setFinished: (id: string, value: boolean) => invoke('set_finished', { id, value }),
  setFavorite: (id: string, value: boolean) => invoke('set_favorite', { id, value }),
  removeBook: (id: string) => invoke('remove_book', { id }),
  listBookmarks: (bookId: string) => invoke('list_bookmarks', { bookId }),
  addBookmark: (bookId: string, position: string, label: string) => invoke('add_bookmark', { bookId, position, label }),
  deleteBookmark: (id: number) => invoke('delete_bookmark', { id }),
};
