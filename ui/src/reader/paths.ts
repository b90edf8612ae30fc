// Paths inside a book and the content-scheme addresses of its resources.
import { contentUrl } from '../api/content';

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;

/** True when the address names a scheme ("http:", "data:", "javascript:"). */
export const hasScheme = (address: string) => SCHEME.test(address.trim());

function decodeLossy(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/**
 * A link's target inside the book: fragment and query dropped, percent-decoded, taken from the
 * book's root for a leading "/" and from the chapter's folder otherwise; "." and empty segments
 * are dropped and ".." removes the segment before it (never climbing above the root).
 */
export function resolvePath(chapterPath: string | null, link: string): string {
  let l = link;
  const hash = l.indexOf('#');
  if (hash >= 0) l = l.slice(0, hash);
  const query = l.indexOf('?');
  if (query >= 0) l = l.slice(0, query);
  l = decodeLossy(l);
  const base = l.startsWith('/') || !chapterPath ? [] : chapterPath.split('/').slice(0, -1);
  const out: string[] = [];
  for (const seg of [...base, ...l.split('/')]) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') out.pop();
    else out.push(seg);
  }
  return out.join('/');
}

/** The `res` address of a path inside a book; each segment is percent-encoded. */
export function resUrl(bookId: string, path: string): string {
  return contentUrl(`res/${bookId}/${path.split('/').map(encodeURIComponent).join('/')}`);
}

/** The fragment of a link ("" when it has none). */
export function fragmentOf(link: string): string {
  const hash = link.indexOf('#');
  return hash >= 0 ? link.slice(hash + 1) : '';
}

export type UrlResolver = (address: string) => string | null;

/**
 * The resolver of addresses in a style sheet or style attribute: no scheme becomes the `res`
 * address of the path resolved against the sheet; "data:" stays unless it carries HTML or SVG
 * (which could run or load further content); everything else is refused (null).
 */
export function styleUrlResolver(bookId: string, sheetPath: string | null): UrlResolver {
  return (address) => {
    const a = address.trim();
    if (a === '') return null;
    if (!hasScheme(a)) return sheetPath === null && !a.startsWith('/') ? null : resUrl(bookId, resolvePath(sheetPath, a));
    if (/^data:/i.test(a)) {
      const type = a.slice(5).trimStart().toLowerCase();
      return type.startsWith('text/html') || type.startsWith('image/svg') ? null : a;
    }
    return null;
  };
}
