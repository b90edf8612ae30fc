// How a book looks in the readers: the text reader's typography and mode classes on the reading
// area, and a book's own style sheets and inline styles, scoped to the content, each taken once.
import { resUrl, styleUrlResolver } from '../paths';
import { FONT_CHOICES, type ReaderSettings } from '../settings';
import { scopeStylesheet, sheetCache, type StyleMode } from './css';
import type { ChapterHead } from './sanitize';

export interface TypographyView {
  uiScale: number;
  paged: boolean;
  vertical: boolean;
  bookCss: boolean;
  language: string;
}

/** The Noto CJK region of a Japanese or Chinese language tag, else null. */
function cjkRegion(language: string): string | null {
  const tag = language.toLowerCase();
  if (/^ja\b/.test(tag)) return 'JP';
  if (!/^zh\b/.test(tag)) return null;
  if (/-(hk|mo)\b/.test(tag)) return 'HK';
  return /-(hant|tw)\b/.test(tag) ? 'TC' : 'SC';
}

/**
 * The font of a book's text. Japanese and Chinese take the CJK fonts of their region first: the
 * Korean and Latin fonts of the choices carry kana and punctuation drawn for Korean, horizontal
 * only. A font the reader named stays first, the CJK font following it.
 */
export function textFontFamily(family: string, language: string): string {
  const region = cjkRegion(language);
  if (!region) return family;
  const serif = /(^|,)\s*serif\s*$/i.test(family);
  const cjk = `'Noto ${serif ? 'Serif' : 'Sans'} CJK ${region}'`;
  if (FONT_CHOICES.some((c) => c.family === family)) return `${cjk}, ${family}`;
  const generic = /,\s*(serif|sans-serif)\s*$/i.exec(family);
  return generic ? `${family.slice(0, generic.index)}, ${cjk}${generic[0]}` : `${family}, ${cjk}`;
}

export function applyTypography(viewport: HTMLElement, content: HTMLElement, s: ReaderSettings, view: TypographyView) {
  viewport.style.setProperty('--ov-font', textFontFamily(s.fontFamily, view.language));
  viewport.style.setProperty('--ov-size', `${s.fontSize / view.uiScale}px`);
  viewport.style.setProperty('--ov-lh', String(s.lineHeight));
  viewport.style.setProperty('--ov-para', `${s.paragraphSpacing}em`);
  viewport.style.setProperty('--ov-align', s.align);
  viewport.classList.toggle('is-paged', view.paged);
  viewport.classList.toggle('is-scroll', !view.paged);
  viewport.classList.toggle('is-vertical', view.vertical);
  viewport.classList.toggle('no-ruby', !s.showRuby);
  content.classList.toggle('ov-bookcss', view.bookCss);
  content.lang = view.language;
}

export interface StyleScope {
  mode: StyleMode;
  /** The chapter's path, against which inline styles resolve their addresses. */
  base: string | null;
  /** What tells this chapter's inline styles from other chapters'. */
  inlineKey: string | number;
  scope: string;
  inlineScope: string;
}

/**
 * Scopes the chapter's style sheets and inline styles not taken yet (marked in `taken`) and hands
 * them to `put`; without a sheet to fetch, at once, so that the first layout has them.
 */
export async function takeStyles(bookId: string, head: ChapterHead, taken: Set<string>, o: StyleScope, put: (parts: string[]) => void) {
  const parts: string[] = [];
  for (const path of head.stylesheets) {
    const key = `sheet:${path}`;
    if (taken.has(key)) continue;
    taken.add(key);
    const css = await sheetCache.get(bookId, path, resUrl(bookId, path));
    parts.push(scopeStylesheet(css, o.scope, o.mode, styleUrlResolver(bookId, path)));
  }
  head.inlineStyles.forEach((css, i) => {
    const key = `inline:${o.inlineKey}:${i}`;
    if (taken.has(key)) return;
    taken.add(key);
    parts.push(scopeStylesheet(css, o.inlineScope, o.mode, styleUrlResolver(bookId, o.base)));
  });
  put(parts);
}

const REFLOW_SCOPE = '.ov-text-content.ov-bookcss';

/** The book's own styles in the text reader, in one style element of the book's. */
export class BookStyles {
  private taken = new Set<string>();

  /** `added` runs after styles went in, so that the pages are laid out again. */
  constructor(private bookId: string, private added: () => void) {}

  /** Adds the chapter's styles not in yet, if `wanted` still says so once they are fetched. */
  add(head: ChapterHead, base: string | null, chapter: number, wanted: () => boolean) {
    const scope = { mode: 'reflow' as const, base, inlineKey: base ?? chapter, scope: REFLOW_SCOPE, inlineScope: REFLOW_SCOPE };
    void takeStyles(this.bookId, head, this.taken, scope, (parts) => {
      if (!wanted() || parts.length === 0) return;
      this.element().textContent += `${parts.join('\n')}\n`;
      this.added();
    });
  }

  remove() {
    document.head.querySelector(`style[data-orvel-book-css="${this.bookId}"]`)?.remove();
    this.taken.clear();
  }

  private element(): HTMLStyleElement {
    let el = document.head.querySelector<HTMLStyleElement>(`style[data-orvel-book-css="${this.bookId}"]`);
    if (!el) {
      el = document.createElement('style');
      el.dataset.orvelBookCss = this.bookId;
      document.head.appendChild(el);
    }
    return el;
  }
}
