// Links in a book that lead out of it: web and mail addresses open in the system's programs,
// anything else (scripts, files, custom schemes) is not followed.
import { annotationsApi } from '../annotations/api';
import { openUrl } from '../api/shell';

/** The address to hand to the system, its scheme in lower case as the shell's opener expects; null for any other link. */
export function externalAddress(href: string): string | null {
  const url = href.trim();
  const m = /^(https?|mailto):/i.exec(url);
  if (!m) return null;
  const scheme = m[1].toLowerCase();
  const rest = url.slice(m[0].length);
  if (scheme !== 'mailto' && !rest.startsWith('//')) return null;
  return `${scheme}:${rest}`;
}

/**
 * Opens an external link: https through the back end's checked opener, http and mail addresses
 * through the shell's opener, whose scope admits exactly those. The page's own window.open is the
 * last resort, for the browser bridge, where the shell has no opener.
 */
export function openExternal(href: string) {
  const url = externalAddress(href);
  if (!url) return;
  const fallback = () => void window.open(url, '_blank', 'noopener,noreferrer');
  const opened = url.startsWith('https:') ? annotationsApi.openUrl(url) : openUrl(url);
  opened.catch(fallback);
}
