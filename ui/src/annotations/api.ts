// The annotations' commands and the records they answer: highlights, their exports, the text
// clean-up switch, dictionaries, translation and the vocabulary. Each function only names its
// command and its argument keys; the promise rejects with the back end's error text unchanged.
import { invoke } from '../api/bridge';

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
  listHighlights: (bookId: string) => invoke<Highlight[]>('annot_list_highlights', { bookId }),
  allHighlights: (query: string) => invoke<BookHighlight[]>('annot_all_highlights', { query }),
  addHighlight: (input: Record<string, unknown>) =>
    invoke<Highlight>('annot_add_highlight', { input: { ...input, note: input.note === undefined ? '' : input.note } }),
  updateHighlight: (id: number, color: string, note: string) =>
    invoke<Highlight>('annot_update_highlight', { id, color, note }),
  deleteHighlight: (id: number) => invoke('annot_delete_highlight', { id }),
  saveText: (path: string, contents: string) => invoke<null>('annot_save_text', { path, contents }),
  saveBytes: (path: string, dataBase64: string) => invoke<null>('annot_save_bytes', { path, dataBase64 }),
  getTxtCleanup: (bookId: string) => invoke<boolean>('annot_get_txt_cleanup', { bookId }),
  setTxtCleanup: (bookId: string, enabled: boolean) => invoke<null>('annot_set_txt_cleanup', { bookId, enabled }),
  dictList: () => invoke('annot_dict_list', {}),
  dictImport: (ifoPath: string) => invoke('annot_dict_import', { ifoPath }),
  dictRemove: (id: number) => invoke('annot_dict_remove', { id }),
  dictSetEnabled: (id: number, enabled: boolean) => invoke('annot_dict_set_enabled', { id, enabled }),
  dictLookup: (word: string) => invoke('annot_dict_lookup', { word }),
  defineOnline: (word: string) => invoke('annot_define_online', { word }),
  translate: (text: string, to: string) => invoke('annot_translate', { text, to }),
  vocabList: () => invoke<VocabItem[]>('annot_vocab_list', {}),
  vocabAdd: (word: string, sentence: string, definition: string, bookId: string | null) =>
    invoke<number>('annot_vocab_add', { word, sentence, definition, bookId }),
  vocabReview: (id: number, grade: number) => invoke<null>('annot_vocab_review', { id, grade }),
  vocabDelete: (id: number) => invoke<null>('annot_vocab_delete', { id }),
  openUrl: (url: string) => invoke<null>('annot_open_url', { url }),
};
