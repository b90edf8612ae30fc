// The web area's commands: catalogue search, fetched texts and book downloads. Each function only
// names its command and its argument keys; the promise rejects with the back end's error text
// unchanged.
import { invoke } from '../api/bridge';

export const webApi = {
  gutendexSearch: (query: string, page: number, filter = '') => invoke('gutendex_search', { query, filter, page }),
  fetchText: (url: string) => invoke<string>('fetch_text', { url }),
  downloadBook: (url: string, fileName: string | null) => invoke<string>('download_book', { url, fileName }),
};
