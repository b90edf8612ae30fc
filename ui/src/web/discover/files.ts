// File names, main formats and cover addresses of found books.
import { contentUrl } from '../../api/bridge';
import type { DiscoverFormat } from '../api';

const FORMAT_EXTENSIONS: Record<string, string> = {
  EPUB: 'epub', PDF: 'pdf', CBZ: 'cbz', CBR: 'cbr', TXT: 'txt', ZIP: 'zip', MOBI: 'mobi', FB2: 'fb2',
};
const PREFERRED = ['EPUB', 'CBZ', 'PDF', 'CBR', 'TXT', 'ZIP'];
const MAX_NAME_UNITS = 120;

/** The lower-case extension of the address's last path segment (1 to 5 letters or digits), or ''. */
export function urlExtension(address: string): string {
  let path: string;
  try {
    path = new URL(address).pathname;
  } catch {
    path = address.split(/[?#]/)[0];
  }
  const segment = path.slice(path.lastIndexOf('/') + 1);
  const dot = segment.lastIndexOf('.');
  if (dot <= 0) return '';
  const ext = segment.slice(dot + 1).toLowerCase();
  return /^[a-z0-9]{1,5}$/.test(ext) ? ext : '';
}

/** The format offered as the main download: the first of the preferred labels, else the first. */
export function primaryFormat(formats: readonly DiscoverFormat[]): DiscoverFormat | undefined {
  for (const label of PREFERRED) {
    const hit = formats.find((f) => f.label === label);
    if (hit) return hit;
  }
  return formats[0];
}

function formatExtension(format: DiscoverFormat): string {
  return FORMAT_EXTENSIONS[format.label] ?? (urlExtension(format.url) || 'bin');
}

/** "Title - Author.ext", without the characters file systems refuse, at most 120 units before the extension. */
export function downloadFileName(title: string, author: string | null | undefined, format: DiscoverFormat): string {
  let base = title;
  if (author) base += ` - ${author.split(',')[0]}`;
  base = base.replace(/[\\/:*?"<>|\u0000-\u001f]/g, ' ').replace(/\s+/g, ' ').trim();
  if (base.length > MAX_NAME_UNITS) {
    let cut = MAX_NAME_UNITS;
    // Half of a surrogate pair is no character: the back end refuses such a name.
    const last = base.charCodeAt(cut - 1);
    if (last >= 0xd800 && last <= 0xdbff) cut--;
    base = base.slice(0, cut);
  }
  return `${base || 'book'}.${formatExtension(format)}`;
}

/**
 * Where a found book's cover is loaded from: an https picture as it is; a plain-http one (a
 * catalogue served at home) through the back end, which fetches it only from a saved catalogue's
 * server, since the page itself loads no http pictures.
 */
export function coverSource(url: string): string {
  if (!/^http:/i.test(url)) return url;
  const hex = [...new TextEncoder().encode(url)].map((b) => b.toString(16).padStart(2, '0')).join('');
  return contentUrl(`catalogue-cover/${hex}`);
}
