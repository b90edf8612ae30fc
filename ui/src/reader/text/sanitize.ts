// Chapter markup made safe for the reader's own page: active content removed, pictures and fonts
// pointed at the content scheme, links turned into markers the engine follows.
import DOMPurify from 'dompurify';
import { filterInlineStyle, type StyleMode } from './css';
import { fragmentOf, hasScheme, resolvePath, resUrl, styleUrlResolver } from '../paths';
import { timed } from './timing';

const REMOVED = new Set(
  ('script iframe object embed form link style meta base noscript input button textarea select audio video ' +
    'frame frameset applet area portal template animate set animatemotion animatetransform discard').split(' '),
);
const SVG_NS = 'http://www.w3.org/2000/svg';
const XLINK_NS = 'http://www.w3.org/1999/xlink';
const ACTIVE_URL = /^(javascript|vbscript):/i;
// Control characters and spaces that browsers skip when reading a scheme.
const URL_NOISE = /[\u0000-\u0020\u007f-\u009f\s]+/g;

export interface ChapterHead {
  stylesheets: string[];
  inlineStyles: string[];
  viewport: { width: number; height: number } | null;
  rootClass: string;
  bodyClass: string;
  bodyStyle: string;
}

export interface PreparedChapter {
  fragment: DocumentFragment;
  head: ChapterHead;
}

// A parsed document takes the page's content policy, which refuses another base address; the
// element is dropped in any case, so it goes before parsing.
const BASE_TAG = /<base\b[^>]*>/gi;

function parse(markup: string, base: string | null): Document {
  const html = markup.replace(BASE_TAG, '');
  const parser = new DOMParser();
  if (base !== null) {
    try {
      const doc = parser.parseFromString(html, 'application/xhtml+xml');
      if (doc.getElementsByTagName('parsererror').length === 0 && doc.documentElement) return doc;
    } catch {
      /* not well-formed: read as HTML below */
    }
  }
  return parser.parseFromString(html, 'text/html');
}

const lname = (el: Element) => el.localName.toLowerCase();
const isSvg = (el: Element) => el.namespaceURI === SVG_NS;
export const prefixClasses = (cls: string) =>
  cls.split(/\s+/).filter(Boolean).map((c) => `bk-${c}`).join(' ');

function num(v: string | null | undefined): number {
  const n = parseFloat(v ?? '');
  return Number.isFinite(n) ? n : 0;
}

function readHead(doc: Document, body: Element, base: string | null): ChapterHead {
  const all = [...doc.querySelectorAll('link, style, meta')];
  const stylesheets: string[] = [];
  const inlineStyles: string[] = [];
  let viewport: ChapterHead['viewport'] = null;
  for (const el of all) {
    const n = lname(el);
    if (n === 'link' && base !== null) {
      const rel = (el.getAttribute('rel') ?? '').toLowerCase();
      const href = el.getAttribute('href') ?? '';
      if (rel.includes('stylesheet') && href && !hasScheme(href)) stylesheets.push(resolvePath(base, href));
    } else if (n === 'style' && !isSvg(el)) {
      inlineStyles.push(el.textContent ?? '');
    } else if (n === 'meta' && (el.getAttribute('name') ?? '').toLowerCase() === 'viewport' && viewport === null) {
      const c = el.getAttribute('content') ?? '';
      const w = /width\s*=\s*([\d.]+)/i.exec(c);
      const h = /height\s*=\s*([\d.]+)/i.exec(c);
      if (w && h && num(w[1]) > 0 && num(h[1]) > 0) viewport = { width: num(w[1]), height: num(h[1]) };
    }
  }
  if (viewport === null) {
    const svg = [...body.children].flatMap((c) => [c, ...c.children]).find((c) => lname(c) === 'svg');
    const vb = svg?.getAttribute('viewBox')?.trim().split(/[\s,]+/).map(Number);
    if (vb && vb.length === 4 && vb[2] > 0 && vb[3] > 0) viewport = { width: vb[2], height: vb[3] };
  }
  return {
    stylesheets,
    inlineStyles,
    viewport,
    rootClass: doc.documentElement?.getAttribute('class') ?? '',
    bodyClass: body.getAttribute('class') ?? '',
    bodyStyle: body.getAttribute('style') ?? '',
  };
}


function cleanAttributes(el: Element, mode: StyleMode, bookId: string, base: string | null) {
  const svg = isSvg(el);
  for (const attr of [...el.attributes]) {
    const name = attr.name.toLowerCase();
    const local = attr.localName.toLowerCase();
    const value = attr.value;
    let drop = false;
    if (local.startsWith('on')) drop = true;
    else if (ACTIVE_URL.test(value.replace(URL_NOISE, ''))) drop = true;
    else if (name === 'class') {
      if (mode === null) drop = true;
      else {
        const cls = prefixClasses(value);
        if (cls) el.setAttribute('class', cls);
        else drop = true;
      }
    } else if (name === 'style') {
      if (mode === null) drop = true;
      else {
        const kept = filterInlineStyle(value, mode, styleUrlResolver(bookId, base));
        if (kept) el.setAttribute('style', kept);
        else drop = true;
      }
    } else if ((name === 'width' || name === 'height') && !svg) drop = mode !== 'fixed';
    else if (['align', 'bgcolor', 'color', 'srcset', 'background'].includes(name)) drop = true;
    else if (name === 'name') {
      if (lname(el) === 'a' && !el.hasAttribute('id') && value) el.setAttribute('id', value);
      drop = true;
    }
    if (drop) el.removeAttributeNode(attr);
  }
}

/** A picture's address: the `res` address of a path inside the book, a data address, or nothing. */
function pictureSource(src: string, bookId: string, base: string | null): string | null {
  const s = src.trim();
  if (!s) return null;
  if (hasScheme(s)) return /^data:/i.test(s) ? s : null;
  return base === null ? null : resUrl(bookId, resolvePath(base, s));
}

function fixPicture(el: Element, bookId: string, base: string | null) {
  const n = lname(el);
  if (n === 'img' && !isSvg(el)) {
    const src = pictureSource(el.getAttribute('src') ?? '', bookId, base);
    if (src === null) el.removeAttribute('src');
    else el.setAttribute('src', src);
    el.setAttribute('loading', 'eager');
    el.setAttribute('decoding', 'async');
  } else if (n === 'image' && isSvg(el)) {
    const raw = el.getAttributeNS(XLINK_NS, 'href') ?? el.getAttribute('xlink:href') ?? el.getAttribute('href') ?? '';
    const src = pictureSource(raw, bookId, base);
    el.removeAttribute('href');
    el.removeAttributeNS(XLINK_NS, 'href');
    el.removeAttribute('xlink:href');
    if (src !== null) {
      el.setAttribute('href', src);
      el.setAttributeNS(XLINK_NS, 'xlink:href', src);
    }
  }
}

function fixLink(el: Element, base: string | null) {
  const href = el.getAttributeNS(XLINK_NS, 'href') ?? el.getAttribute('xlink:href') ?? el.getAttribute('href');
  el.removeAttribute('href');
  el.removeAttributeNS(XLINK_NS, 'href');
  el.removeAttribute('xlink:href');
  el.removeAttribute('target');
  if (href === null) return;
  const h = href.trim();
  if (hasScheme(h)) {
    el.setAttribute('data-ov-external', h);
    return;
  }
  const path = base === null ? '' : h.startsWith('#') ? base : resolvePath(base, h);
  el.setAttribute('data-ov-href', `${path}#${fragmentOf(h)}`);
  el.setAttribute('role', 'link');
  el.setAttribute('tabindex', '0');
}

// Removed elements go with everything inside them.
const FORBIDDEN = [...REMOVED, 'foreignobject', 'foreignObject', 'use'];

const PURIFY_CONFIG = {
  RETURN_DOM_FRAGMENT: true,
  FORBID_TAGS: FORBIDDEN,
  ADD_FORBID_CONTENTS: FORBIDDEN,
  ADD_TAGS: ['rb', 'rtc'],
  ADD_ATTR: ['epub:type', 'xml:lang'],
  ALLOW_UNKNOWN_PROTOCOLS: false,
} as const;

/**
 * Chapter markup as nodes of the reader's document: parsed (XHTML when the chapter has a path,
 * HTML when that fails or it has none), cleaned by DOMPurify and the reader's own rules.
 */
export function prepareChapter(
  html: string, base: string | null, bookId: string, mode: StyleMode, target: Document = document,
): PreparedChapter {
  return prepareParsed(timed('parse', () => parse(html, base)), base, bookId, mode, target);
}

/**
 * A window of chapter markup (cutToWindow) as prepareChapter prepares it whole: only the window's
 * blocks are sanitized. Null where it cannot be cut exactly.
 */
export function prepareWindow(
  html: string, base: string | null, bookId: string, mode: StyleMode, w: ChapterWindow, target: Document = document,
): PreparedChapter | null {
  const doc = timed('parse', () => parse(html, base));
  const body = doc.getElementsByTagName('body')[0];
  if (!body || body.namespaceURI !== HTML_NS) return null;
  // The head is read before the cut, which takes the body's own style elements out.
  const head = readHead(doc, body, base);
  const cut = timed('cut', () => cutToWindow(body, w));
  if (cut === null) return null;
  const prepared = prepareParsed(doc, base, bookId, mode, target, head);
  return timed('restore', () => restoreCut(prepared.fragment, cut, w.offset, mode, target)) ? prepared : null;
}

function prepareParsed(doc: Document, base: string | null, bookId: string, mode: StyleMode, target: Document, known?: ChapterHead): PreparedChapter {
  const body = doc.getElementsByTagName('body')[0] ?? doc.documentElement;
  const head = known ?? readHead(doc, body, base);
  // DOMPurify works on a holder element, so the body's own attributes stay out of the result.
  const holder = doc.createElementNS(body.namespaceURI ?? 'http://www.w3.org/1999/xhtml', 'div');
  while (body.firstChild) holder.appendChild(body.firstChild);
  const purified = timed('purify', () => DOMPurify.sanitize(holder, PURIFY_CONFIG as never) as unknown as DocumentFragment);
  const root = purified.firstElementChild ?? purified;
  const out = target.createDocumentFragment();
  timed('clean', () => {
    for (const el of [...(root as ParentNode).querySelectorAll('*')]) {
      if (REMOVED.has(lname(el))) {
        el.remove();
        continue;
      }
      cleanAttributes(el, mode, bookId, base);
      fixPicture(el, bookId, base);
      if (lname(el) === 'a') fixLink(el, base);
    }
    for (const child of [...root.childNodes]) out.appendChild(target.adoptNode(child));
  });
  return { fragment: out, head };
}

const HTML_NS = 'http://www.w3.org/1999/xhtml';
// Elements DOMPurify keeps with their content under the reader's settings (a test holds the lists
// to the library), and the void ones among them; any other element makes the count give up.
const KEPT_HTML = new Set(
  ('a abbr acronym address article aside b bdi bdo big blockquote caption center cite code data dd del details dfn div dl dt ' +
    'em figcaption figure font footer h1 h2 h3 h4 h5 h6 header hgroup i ins kbd li main mark nav nobr ol p picture pre q ' +
    'rb rp rt rtc ruby s samp section small span strike strong sub summary sup table tbody td tfoot th thead time tr tt u ul var').split(' '),
);
const KEPT_VOID = new Set(['br', 'col', 'hr', 'img', 'source', 'wbr']);
const KEPT_SVG = new Set(
  ('svg a circle clippath defs desc ellipse g image line lineargradient marker mask metadata path pattern polygon polyline ' +
    'radialgradient rect stop switch symbol text textpath title tspan view').split(' '),
);
const DROPPED = new Set(FORBIDDEN.map((t) => t.toLowerCase()));
export const COUNTED = { html: KEPT_HTML, void: KEPT_VOID, svg: KEPT_SVG };

/**
 * The length of the text prepareChapter's fragment holds (UTF-16 units of its text nodes), read
 * from the parsed markup alone, without sanitizing it; null where that cannot be told exactly
 * (markup the sanitizer would take apart in ways this does not follow).
 */
export function sanitizedTextLength(html: string, base: string | null): number | null {
  return timed('count', () => {
    const doc = parse(html, base);
    const body = doc.getElementsByTagName('body')[0] ?? doc.documentElement;
    return body && body.namespaceURI === HTML_NS ? walkKept(body, true) : null;
  });
}

/**
 * Where the walk over the kept text is: the text node reached, the kept text before it, and its
 * elements below the body with the kept text before each one's start.
 */
export interface KeptPoint {
  text: Text;
  before: number;
  chain: readonly Element[];
  entries: readonly number[];
}

/**
 * Walks the text under `parent` (an element kept whole, in the HTML namespace when `htmlParent`)
 * as the sanitizer keeps it, in document order; `visit`, told of each text node, may end the walk
 * by answering true. Answers the kept text walked over, or null where the sanitizer would take
 * the markup apart in ways this does not follow.
 */
function walkKept(parent: Element, htmlParent: boolean, visit?: (at: KeptPoint) => boolean): number | null {
  let sum = 0;
  // Children to visit, with whether their parent is an HTML element (else an SVG one).
  const stack: [Node | null, boolean][] = [[parent.firstChild, htmlParent]];
  const chain: Element[] = [];
  const entries: number[] = [];
  while (stack.length > 0) {
    const top = stack[stack.length - 1];
    const node = top[0];
    if (node === null) {
      stack.pop();
      chain.pop();
      entries.pop();
      continue;
    }
    top[0] = node.nextSibling;
    const inHtml = top[1];
    const type = node.nodeType;
    if (type === 3) {
      const data = (node as Text).data;
      // Text that reads as markup makes the sanitizer drop its element.
      if (data.includes('<')) return null;
      if (visit?.({ text: node as Text, before: sum, chain, entries })) return sum;
      sum += data.length;
      continue;
    }
    // Comments and processing instructions are dropped; CDATA sections are left to the sanitiser.
    if (type !== 1) {
      if (type === 4) return null;
      continue;
    }
    const el = node as Element;
    const tag = el.nodeName.toLowerCase();
    if (DROPPED.has(tag)) continue;
    if (el.hasAttribute('is')) return null;
    if (el.namespaceURI === HTML_NS && inHtml) {
      if (KEPT_VOID.has(tag)) {
        if (el.firstChild) return null;
        continue;
      }
      if (!KEPT_HTML.has(tag)) return null;
      stack.push([el.firstChild, true]);
    } else if (el.namespaceURI === SVG_NS && (inHtml ? tag === 'svg' : KEPT_SVG.has(tag))) {
      stack.push([el.firstChild, false]);
    } else return null;
    chain.push(el);
    entries.push(sum);
  }
  return sum;
}

/** A part of a long chapter to build on its own: from a block on to a little past a place. */
export interface ChapterWindow {
  /** Text offset of the block's first character in the whole chapter. */
  offset: number;
  /** Elements between the block and the chapter's body. */
  depth: number;
  /** Text offset in the whole chapter past which the part may end. */
  end: number;
}

/** The elements beside a window's blocks, left out of the sanitizing and put back empty after it. */
interface WindowCut {
  /** At each level from the body down to the window's block: the block's ancestor and the elements before it. */
  before: { tag: string; ns: string | null; kept: Element[] }[];
}

/**
 * Cuts a parsed chapter down to a window of it, in place: everything before the window's block
 * and after the block that holds its end goes; what went before is told level by level, so that
 * its elements go back in (empty) once the window is sanitized. Null (the document untouched)
 * where the block cannot be found exactly.
 */
function cutToWindow(body: Element, w: ChapterWindow): WindowCut | null {
  let start: Element[] | null = null;
  let end: Element[] | null = null;
  const walked = walkKept(body, true, (p) => {
    if (start === null) {
      if (p.text.data.length === 0 || p.before < w.offset) return false;
      // The block begins right where the text before it ends.
      if (p.before !== w.offset || p.chain.length <= w.depth || p.entries[w.depth] !== w.offset) return true;
      start = p.chain.slice(0, w.depth + 1);
      return false;
    }
    if (p.before < w.end) return false;
    end = p.chain.slice(0, Math.min(w.depth, p.chain.length - 1) + 1);
    return true;
  });
  const from = start as Element[] | null;
  const to = end as Element[] | null;
  if (walked === null || from === null) return null;
  const before = from.map((node) => {
    const kept: Element[] = [];
    for (let s = node.previousSibling; s;) {
      const n = s;
      s = s.previousSibling;
      // What the sanitizer drops stays out.
      if (n.nodeType === 1 && !DROPPED.has(n.nodeName.toLowerCase())) kept.push(n as Element);
      n.parentNode!.removeChild(n);
    }
    return { tag: node.localName, ns: node.namespaceURI, kept: kept.reverse() };
  });
  // Past the end nothing is shown before the whole chapter takes the window's place.
  for (const node of to ?? []) while (node.nextSibling) node.parentNode!.removeChild(node.nextSibling);
  return { before };
}

/**
 * Puts back, empty and bearing only their class and id, the elements before a window, so
 * that its blocks meet the book's selectors as in the whole chapter (without the book's styles,
 * one element in their place); the text before the window is one run of spaces in the first of
 * them that holds text. False where the sanitized window's
 * levels are not those it was cut at, or no element before it can hold the text.
 */
function restoreCut(out: DocumentFragment, cut: WindowCut, offset: number, mode: StyleMode, target: Document): boolean {
  const copy = (el: Element) => {
    const c = target.createElementNS(el.namespaceURI, el.localName);
    const cls = el.getAttribute('class');
    if (cls && mode !== null && prefixClasses(cls)) c.setAttribute('class', prefixClasses(cls));
    if (el.id) c.id = el.id;
    return c;
  };
  // The window's block and its ancestors are the first child at each level.
  const starts: Element[] = [];
  let parent: ParentNode = out;
  for (const level of cut.before) {
    const n = parent.firstChild;
    if (!(n instanceof Element) || n.localName !== level.tag || n.namespaceURI !== level.ns) return false;
    starts.push(n);
    parent = n;
  }
  let room: Element | null = null;
  // Without the book's styles no selector of the reader's own looks at siblings.
  if (mode === null) room = starts[0].parentNode!.insertBefore(target.createElementNS(HTML_NS, 'div'), starts[0]);
  else cut.before.forEach((level, i) => {
    for (const el of level.kept) {
      const c = starts[i].parentNode!.insertBefore(copy(el), starts[i]);
      if (room === null && el.namespaceURI === HTML_NS && KEPT_HTML.has(el.localName.toLowerCase())) room = c;
    }
  });
  if (room === null) return false;
  (room as Element).appendChild(target.createTextNode(' '.repeat(offset)));
  return true;
}

const TCY = /(?<![0-9!?])([0-9]{2}|[!?]{2})(?![0-9!?])/g;
const TCY_ONE = new RegExp(TCY.source);
const TCY_SKIP = new Set(['rt', 'rp', 'svg', 'code', 'pre', 'kbd', 'samp', 'script', 'style']);

/** Vertical writing: two digits or two "!"/"?" set upright within the line ("ov-tcy"). */
export function wrapTateChuYoko(root: Element) {
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode(node) {
      for (let p = node.parentElement; p && p !== root; p = p.parentElement) {
        if (TCY_SKIP.has(lname(p)) || p.classList.contains('ov-tcy')) return NodeFilter.FILTER_REJECT;
        if (getComputedStyleSafe(p) === 'pre') return NodeFilter.FILTER_REJECT;
      }
      return NodeFilter.FILTER_ACCEPT;
    },
  });
  const nodes: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (TCY_ONE.test(n.nodeValue ?? '')) nodes.push(n as Text);
  for (const node of nodes) {
    const text = node.nodeValue ?? '';
    const frag = doc.createDocumentFragment();
    let last = 0;
    TCY.lastIndex = 0;
    for (let m = TCY.exec(text); m; m = TCY.exec(text)) {
      if (m.index > last) frag.appendChild(doc.createTextNode(text.slice(last, m.index)));
      const span = doc.createElement('span');
      span.className = 'ov-tcy';
      span.textContent = m[0];
      frag.appendChild(span);
      last = m.index + m[0].length;
    }
    if (last < text.length) frag.appendChild(doc.createTextNode(text.slice(last)));
    node.replaceWith(frag);
  }
  TCY.lastIndex = 0;
}

function getComputedStyleSafe(el: Element): string {
  // Only pre-formatted blocks named by the book's own style attribute; layout is not forced here.
  const ws = (el as HTMLElement).style?.whiteSpace ?? '';
  return ws.startsWith('pre') ? 'pre' : '';
}

/** One picture or two with (almost) no text: shown fitted to one page. */
export function isPictureOnly(root: Element): boolean {
  const pictures = root.querySelectorAll('img, svg').length;
  if (pictures === 0 || pictures > 2) return false;
  return (root.textContent ?? '').replace(/\s+/g, '').length < 40;
}
