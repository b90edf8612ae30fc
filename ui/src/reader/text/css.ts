// A book's own style sheets, filtered to what cannot restyle or cover the interface and confined
// to the reading area.
import type { UrlResolver } from '../paths';

export type StyleMode = 'reflow' | 'fixed' | null;

const ACTIVE = /expression\s*\(|javascript\s*:|vbscript\s*:|behavior\s*:|-moz-binding|@import/i;
const ABSOLUTE_SIZE = /^[+-]?(\d+\.?\d*|\.\d+)(px|pt|pc|cm|mm|in|q)$/i;
const VIEWPORT_UNITS = /\d(vw|vh)\b/i;
const SIZES = new Set(['width', 'height', 'min-width', 'max-width', 'min-height', 'max-height']);

const REFLOW_ALLOWED = new Set(
  ('text-align text-align-last text-indent text-transform text-decoration text-decoration-line ' +
    'text-decoration-style font-style font-weight font-variant font-variant-caps font-variant-east-asian ' +
    'font-feature-settings font-size letter-spacing word-spacing white-space vertical-align margin margin-top ' +
    'margin-bottom margin-left margin-right margin-block-start margin-block-end margin-inline-start ' +
    'margin-inline-end margin-block margin-inline padding padding-top padding-bottom padding-left padding-right ' +
    'padding-inline-start padding-inline-end border border-top border-bottom border-left border-right ' +
    'border-style border-width border-collapse border-spacing width max-width min-width height max-height ' +
    'min-height display float clear list-style list-style-type list-style-position table-layout caption-side ' +
    'page-break-before page-break-after page-break-inside break-before break-after break-inside ' +
    'text-combine-upright -webkit-text-combine text-orientation -webkit-text-orientation text-emphasis ' +
    '-webkit-text-emphasis text-emphasis-style -webkit-text-emphasis-style text-emphasis-position text-emphasis-color ruby-position ' +
    'hanging-punctuation line-break word-break overflow-wrap hyphens').split(' '),
);

// The properties EPUB 3 wrote with its own prefix, which browsers know by their standard names.
const EPUB_PREFIXED: Record<string, string> = {
  '-epub-text-emphasis': 'text-emphasis',
  '-epub-text-emphasis-style': 'text-emphasis-style',
  '-epub-text-emphasis-color': 'text-emphasis-color',
  '-epub-text-emphasis-position': 'text-emphasis-position',
  '-epub-text-combine': 'text-combine-upright',
  '-epub-text-combine-horizontal': 'text-combine-upright',
  '-epub-text-orientation': 'text-orientation',
  '-epub-writing-mode': 'writing-mode',
  '-epub-hyphens': 'hyphens',
  '-epub-line-break': 'line-break',
  '-epub-word-break': 'word-break',
};

/** Splits at a separator that stands outside quotes, parentheses and brackets. */
export function splitTopLevel(text: string, sep: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let quote = '';
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === '\\') i++;
      else if (c === quote) quote = '';
    } else if (c === '"' || c === "'") quote = c;
    else if (c === '(' || c === '[') depth++;
    else if ((c === ')' || c === ']') && depth > 0) depth--;
    else if (c === sep && depth === 0) {
      out.push(text.slice(start, i));
      start = i + 1;
    }
  }
  out.push(text.slice(start));
  return out;
}

const unquote = (s: string) => s.trim().replace(/^(['"])(.*)\1$/s, '$2');

/** Rewrites every url(...) through the resolver; null when any address is refused. */
function rewriteUrls(value: string, resolve: UrlResolver): string | null {
  let refused = false;
  const out = value.replace(/url\(\s*("[^"]*"|'[^']*'|[^)]*?)\s*\)/gi, (_m, raw: string) => {
    const next = resolve(unquote(raw));
    if (next === null) {
      refused = true;
      return '';
    }
    return `url("${next.replace(/["\\\n]/g, (c) => (c === '\n' ? '' : `\\${c}`))}")`;
  });
  return refused ? null : out;
}

/** One declaration through the filter: the kept "name: value", or null. */
export function filterDeclaration(
  name: string, value: string, mode: StyleMode, resolve: UrlResolver, fontFaces: Set<string> | null,
): string | null {
  const own = name.trim().toLowerCase();
  const prop = EPUB_PREFIXED[own] ?? own;
  let v = value.trim();
  if (!prop || !v || ACTIVE.test(v)) return null;
  // The old combine value "horizontal" is the standard "all".
  if (prop === 'text-combine-upright' && own.startsWith('-epub-') && /^horizontal\b/i.test(v)) v = 'all';
  v = v.replace(/!\s*important/gi, '').trim();
  const rewritten = rewriteUrls(v, resolve);
  if (rewritten === null) return null;
  v = rewritten;
  if (mode === 'fixed') {
    if (prop === 'behavior' || prop.startsWith('-moz-binding')) return null;
    if (prop === 'position' && /^(fixed|sticky)$/i.test(v)) v = 'absolute';
    return `${prop}: ${v}`;
  }
  if (prop === 'font-family') {
    const first = unquote(splitTopLevel(v, ',')[0] ?? '').toLowerCase();
    return fontFaces !== null && fontFaces.has(first) ? `${prop}: ${v}` : null;
  }
  if (prop === 'font') return null;
  if (prop === 'font-size' && ABSOLUTE_SIZE.test(v)) return null;
  if (SIZES.has(prop) && VIEWPORT_UNITS.test(v)) return null;
  return REFLOW_ALLOWED.has(prop) ? `${prop}: ${v}` : null;
}

function declarations(body: string): [string, string][] {
  const out: [string, string][] = [];
  for (const part of splitTopLevel(body, ';')) {
    const colon = part.indexOf(':');
    if (colon <= 0) continue;
    out.push([part.slice(0, colon), part.slice(colon + 1)]);
  }
  return out;
}

/** A style attribute through the filter: the kept declarations joined by "; " ("" for none). */
export function filterInlineStyle(style: string, mode: StyleMode, resolve: UrlResolver): string {
  const kept: string[] = [];
  for (const [n, v] of declarations(style)) {
    const d = filterDeclaration(n, v, mode, resolve, null);
    if (d !== null) kept.push(d);
  }
  return kept.join('; ');
}

interface Rule {
  prelude: string;
  body: string;
}

/** The top-level rules of a sheet (comments removed); statements ending in ";" are dropped. */
export function splitRules(css: string): Rule[] {
  const text = css.replace(/\/\*[\s\S]*?(\*\/|$)/g, '');
  const rules: Rule[] = [];
  let i = 0;
  let start = 0;
  let quote = '';
  while (i < text.length) {
    const c = text[i];
    if (quote) {
      if (c === '\\') i++;
      else if (c === quote) quote = '';
    } else if (c === '"' || c === "'") quote = c;
    else if (c === ';') start = i + 1;
    else if (c === '{') {
      const prelude = text.slice(start, i).trim();
      let depth = 1;
      let j = i + 1;
      let q = '';
      for (; j < text.length && depth > 0; j++) {
        const d = text[j];
        if (q) {
          if (d === '\\') j++;
          else if (d === q) q = '';
        } else if (d === '"' || d === "'") q = d;
        else if (d === '{') depth++;
        else if (d === '}') depth--;
      }
      rules.push({ prelude, body: text.slice(i + 1, depth === 0 ? j - 1 : j) });
      i = j;
      start = j;
      continue;
    } else if (c === '}') start = i + 1;
    i++;
  }
  return rules;
}

/** Class names of a selector renamed with "bk-", leaving attribute selectors alone. */
export function renameClasses(selector: string): string {
  let out = '';
  let depth = 0;
  let quote = '';
  for (let i = 0; i < selector.length; i++) {
    const c = selector[i];
    if (quote) {
      if (c === quote) quote = '';
    } else if (c === '"' || c === "'") quote = c;
    else if (c === '[') depth++;
    else if (c === ']' && depth > 0) depth--;
    else if (c === '.' && depth === 0 && /[-_a-zA-Z\u00a0-\uffff\\]/.test(selector[i + 1] ?? '')) {
      out += '.bk-';
      continue;
    }
    out += c;
  }
  return out;
}

const COMPOUND_TAIL = String.raw`(?:[.#:\[][^\s>+~]*)*`;
const LEADING_ROOT = new RegExp(String.raw`^(?::root|html)(?![-\w])${COMPOUND_TAIL}\s*(?:>\s*)?`, 'i');
const LEADING_BODY = new RegExp(String.raw`^body(?![-\w])${COMPOUND_TAIL}\s*(?:>\s*)?`, 'i');

function scopeSelector(selector: string, scope: string): string | null {
  let s = renameClasses(selector.trim());
  if (!s) return null;
  s = s.replace(LEADING_ROOT, '').replace(LEADING_BODY, '').trim();
  return s ? `${scope} ${s}` : scope;
}

function fontFace(body: string, resolve: UrlResolver, families: Set<string>): string | null {
  const kept: string[] = [];
  for (const [n, raw] of declarations(body)) {
    const name = n.trim().toLowerCase();
    const value = raw.trim();
    if (name === 'src') {
      const d = filterDeclaration(name, value, 'fixed', resolve, null);
      if (d === null) return null;
      kept.push(d);
    } else if (['font-family', 'font-weight', 'font-style', 'unicode-range', 'font-display'].includes(name)) {
      if (!value || ACTIVE.test(value)) continue;
      kept.push(`${name}: ${value}`);
      if (name === 'font-family') families.add(unquote(value).toLowerCase());
    }
  }
  return kept.some((d) => d.startsWith('src:')) ? `@font-face{${kept.join(';')}}` : null;
}

function scopeRules(rules: Rule[], scope: string, mode: StyleMode, resolve: UrlResolver, families: Set<string>, depth: number): string[] {
  const out: string[] = [];
  for (const r of rules) {
    const prelude = r.prelude;
    if (prelude.startsWith('@')) {
      const at = /^@([-\w]+)/.exec(prelude)?.[1]?.toLowerCase() ?? '';
      if (at === 'media' || at === 'supports') {
        if (depth >= 3) continue;
        if (at === 'media') {
          const cond = prelude.slice(6).toLowerCase();
          if (/\bprint\b/.test(cond) && !/\b(screen|all)\b/.test(cond)) continue;
        }
        const inner = scopeRules(splitRules(r.body), scope, mode, resolve, families, depth + 1);
        if (inner.length > 0) out.push(`${prelude}{${inner.join('\n')}}`);
      }
      continue;
    }
    const selectors = splitTopLevel(prelude, ',')
      .map((s) => scopeSelector(s, scope))
      .filter((s): s is string => s !== null);
    const decls = declarations(r.body)
      .map(([n, v]) => filterDeclaration(n, v, mode, resolve, families))
      .filter((d): d is string => d !== null);
    if (selectors.length > 0 && decls.length > 0) out.push(`${selectors.join(', ')}{${decls.join(';')}}`);
  }
  return out;
}

/** A book's style sheet confined to the scope selector, one rule a line. */
export function scopeStylesheet(css: string, scope: string, mode: StyleMode, resolve: UrlResolver): string {
  const rules = splitRules(css);
  const families = new Set<string>();
  // Font faces first, so that "font-family" anywhere in the sheet may name them.
  const faces: string[] = [];
  for (const r of rules) {
    if (/^@font-face\b/i.test(r.prelude)) {
      const f = fontFace(r.body, resolve, families);
      if (f) faces.push(f);
    }
  }
  const rest = rules.filter((r) => !/^@font-face\b/i.test(r.prelude));
  return [...faces, ...scopeRules(rest, scope, mode, resolve, families, 0)].join('\n');
}

/** The texts of a book's linked style sheets, fetched once per book and path. */
export class StyleSheetCache {
  private held = new Map<string, Promise<string>>();
  constructor(private limit = 200, private fetchText: (url: string) => Promise<string> = defaultFetch) {}

  get(bookId: string, path: string, url: string): Promise<string> {
    const key = `${bookId}\n${path}`;
    let p = this.held.get(key);
    if (!p) {
      p = this.fetchText(url).catch(() => '');
      this.held.set(key, p);
      while (this.held.size > this.limit) this.held.delete(this.held.keys().next().value as string);
    }
    return p;
  }

  get size() {
    return this.held.size;
  }
}

async function defaultFetch(url: string): Promise<string> {
  const res = await fetch(url);
  return res.ok ? res.text() : '';
}

export const sheetCache = new StyleSheetCache();
