// OPDS catalogue pages: fetched as text and read here, in the interface, into lists of books and
// sub-lists. Everything in a catalogue is outside input: links must resolve to http or https (or
// an inline image), and HTML summaries are read as text in an inert document.
import type { DiscoverBook, DiscoverFormat } from '../api';
import { urlExtension } from '../discover/files';
import { feedApi } from '../feedApi';
import { nextTask as pause } from '../../api/bridge';

export type OpdsFormat = DiscoverFormat;
/** One book of a catalogue page, in the form of the Discover screen's result rows. */
export type OpdsBook = DiscoverBook;

export interface OpdsNavigation {
  title: string;
  url: string;
  summary: string | null;
}

export interface OpdsPage {
  url: string;
  title: string;
  books: OpdsBook[];
  navigation: OpdsNavigation[];
  next: string | null;
  searchTemplate: string | null;
}

export type OpdsFailure = 'invalid-feed' | 'no-search';

export class OpdsError extends Error {
  constructor(readonly code: OpdsFailure) {
    super(code);
  }
}

const OPDS = 'http://opds-spec.org/';
const REL_ACQUISITION = `${OPDS}acquisition`;
const REL_BUY = `${REL_ACQUISITION}/buy`;
const REL_SUBSCRIBE = `${REL_ACQUISITION}/subscribe`;
const REL_IMAGE = `${OPDS}image`;
const REL_THUMBNAIL = `${REL_IMAGE}/thumbnail`;
const REL_OLD_COVER = `${OPDS}cover`;
const REL_OLD_THUMBNAIL = `${OPDS}thumbnail`;
const NAVIGATION_MARKERS = ['opds-spec.org/sort', 'opds-spec.org/featured', 'opds-spec.org/recommended'];

const isWeb = (u: URL) => u.protocol === 'http:' || u.protocol === 'https:';

/** An absolute http(s) address for a link, an inline image where allowed, or null. */
export function resolveLink(href: string | null | undefined, base: string, allowImageData = false): string | null {
  const text = (href ?? '').trim();
  if (text === '') return null;
  let resolved: URL;
  try {
    resolved = new URL(text, base);
  } catch {
    return null;
  }
  if (isWeb(resolved)) return resolved.href;
  if (allowImageData && resolved.protocol === 'data:' && /^data:image\//i.test(text)) return text;
  return null;
}

const LABEL_RULES: [string[], string][] = [
  [['epub'], 'EPUB'],
  [['pdf'], 'PDF'],
  [['cbz', 'comicbook+zip'], 'CBZ'],
  [['cbr', 'comicbook-rar', 'rar'], 'CBR'],
  [['mobipocket', 'x-mobi'], 'MOBI'],
  [['fb2'], 'FB2'],
  [['text/plain'], 'TXT'],
  [['zip'], 'ZIP'],
  [['html'], 'HTML'],
];

/** The short name of a download's format, from its media type and else its address. */
export function formatLabel(mediaType: string | null | undefined, address: string): string {
  const type = (mediaType ?? '').toLowerCase();
  for (const [parts, label] of LABEL_RULES) if (parts.some((p) => type.includes(p))) return label;
  const ext = urlExtension(address);
  if (ext) return ext.toUpperCase();
  const sub = type.slice(type.lastIndexOf('/') + 1).split(/[;+]/)[0].trim();
  return sub ? sub.toUpperCase() : 'FILE';
}

function children(parent: Element, name: string): Element[] {
  const out: Element[] = [];
  for (let c = parent.firstElementChild; c; c = c.nextElementSibling) if (c.localName === name) out.push(c);
  return out;
}

function firstChild(parent: Element, name: string): Element | null {
  for (let c = parent.firstElementChild; c; c = c.nextElementSibling) if (c.localName === name) return c;
  return null;
}

function textOf(el: Element | null): string | null {
  const text = el?.textContent?.trim() ?? '';
  return text === '' ? null : text;
}

let htmlParser: DOMParser | null = null;

/** Plain text of an HTML fragment; parsed into a detached document, so nothing in it runs or loads. */
function htmlToText(html: string): string | null {
  htmlParser ??= new DOMParser();
  const doc = htmlParser.parseFromString(html, 'text/html');
  const text = (doc.body?.textContent ?? '').replace(/\s+/g, ' ').trim();
  return text === '' ? null : text;
}

function summaryText(entry: Element): string | null {
  const raw = textOf(firstChild(entry, 'summary')) ?? textOf(firstChild(entry, 'content'));
  if (raw === null) return null;
  return raw.includes('<') || raw.includes('&') ? htmlToText(raw) : raw;
}

const PARAM = /\{([^{}]*)\}/g;

/** Resolves a template's address part while keeping its "{…}" parameters as they are written. */
function resolveTemplate(template: string, base: string): string | null {
  const params: string[] = [];
  const masked = template.replace(PARAM, (m) => `orvelparam${params.push(m) - 1}x`);
  let resolved: string;
  try {
    resolved = new URL(masked, base).href;
  } catch {
    return null;
  }
  return resolved.replace(/orvelparam(\d+)x/g, (_m, i: string) => params[Number(i)] ?? '');
}

function linkAttrs(link: Element) {
  return {
    rel: (link.getAttribute('rel') ?? '').trim(),
    type: (link.getAttribute('type') ?? '').trim(),
    href: link.getAttribute('href'),
  };
}

function readEntry(entry: Element, base: string): { book?: OpdsBook; navigation?: OpdsNavigation } {
  const title = textOf(firstChild(entry, 'title')) ?? '—';
  const id = textOf(firstChild(entry, 'id')) ?? title;
  const authors = children(entry, 'author')
    .map((a) => textOf(firstChild(a, 'name')))
    .filter((n): n is string => n !== null);
  const summary = summaryText(entry);
  const language = textOf(firstChild(entry, 'language'));

  // Covers and sub-list links are resolved only when they are used: most entries of a long
  // page are books, and each resolution is a URL parse.
  const formats: OpdsFormat[] = [];
  const covers: [string, boolean][] = [];
  const thumbnails: [string, boolean][] = [];
  const navigations: [string, boolean][] = [];
  for (const link of children(entry, 'link')) {
    const { rel, type, href } = linkAttrs(link);
    if (href === null || href.trim() === '') continue;
    const imageRel = rel.startsWith(REL_IMAGE) || rel.endsWith('/cover') || rel.endsWith('/thumbnail');
    if (rel.startsWith(REL_ACQUISITION)) {
      const address = resolveLink(href, base, imageRel);
      if (address === null || rel === REL_BUY || rel === REL_SUBSCRIBE) continue;
      if (!formats.some((f) => f.url === address)) formats.push({ label: formatLabel(type, address), url: address, mime: type });
    } else if (rel === REL_IMAGE || rel === REL_OLD_COVER) {
      covers.push([href, imageRel]);
    } else if (rel === REL_THUMBNAIL || rel === REL_OLD_THUMBNAIL) {
      thumbnails.push([href, imageRel]);
    } else if (
      type.includes('profile=opds-catalog') || type.includes('application/atom+xml') || rel === 'subsection' ||
      NAVIGATION_MARKERS.some((m) => rel.includes(m))
    ) {
      navigations.push([href, imageRel]);
    }
  }
  // The last cover that resolves wins, as a later link replaces an earlier one.
  const lastResolved = (list: [string, boolean][]) => {
    for (let i = list.length - 1; i >= 0; i--) {
      const address = resolveLink(list[i][0], base, list[i][1]);
      if (address !== null) return address;
    }
    return null;
  };
  if (formats.length > 0) {
    return {
      book: {
        id, title, author: authors.length > 0 ? authors.join(', ') : null,
        coverUrl: lastResolved(thumbnails) ?? lastResolved(covers),
        summary, language, formats, source: 'opds',
      },
    };
  }
  for (const [href, imageRel] of navigations) {
    const url = resolveLink(href, base, imageRel);
    if (url !== null) return { navigation: { title, url, summary } };
  }
  return {};
}

function parseFeedDocument(text: string): Element {
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  const root = doc.documentElement;
  if (!root || root.localName !== 'feed' || doc.getElementsByTagName('parsererror').length > 0) {
    throw new OpdsError('invalid-feed');
  }
  return root;
}

/** Entries read between two pauses when a page is read without holding up the interface. */
const ENTRIES_PER_SLICE = 400;

/**
 * Reads a parsed feed into a page. It pauses after each slice of entries, yielding the page read
 * so far, so that a caller that can wait lets the interface run (and show the start) meanwhile.
 */
function* readFeed(root: Element, address: string): Generator<OpdsPage, OpdsPage> {
  let next: string | null = null;
  let template: string | null = null;
  let description: string | null = null;
  for (const link of children(root, 'link')) {
    const { rel, type, href } = linkAttrs(link);
    if (rel === 'next') {
      const resolved = resolveLink(href, address);
      if (resolved !== null) next = resolved;
    } else if (rel === 'search') {
      const raw = (href ?? '').trim();
      if (raw.includes('{searchTerms}')) {
        template ??= raw.startsWith('http') ? raw : resolveTemplate(raw, address);
      } else if (type.toLowerCase().includes('opensearchdescription')) {
        description ??= resolveLink(raw, address);
      }
    }
  }
  const books: OpdsBook[] = [];
  const navigation: OpdsNavigation[] = [];
  const page = (): OpdsPage => ({
    url: address,
    title: textOf(firstChild(root, 'title')) ?? address,
    books: [...books],
    navigation: [...navigation],
    next,
    searchTemplate: template ?? (description !== null ? `opensearch:${description}` : null),
  });
  let read = 0;
  for (const entry of children(root, 'entry')) {
    const one = readEntry(entry, address);
    if (one.book) books.push(one.book);
    else if (one.navigation) navigation.push(one.navigation);
    if (++read % ENTRIES_PER_SLICE === 0) yield page();
  }
  return page();
}

/** Reads one catalogue page; throws OpdsError('invalid-feed') for anything but an Atom feed. */
export function parseOpdsFeed(text: string, address: string): OpdsPage {
  const reading = readFeed(parseFeedDocument(text), address);
  for (;;) {
    const step = reading.next();
    if (step.done) return step.value;
  }
}

/**
 * parseOpdsFeed, letting the interface run between slices of a long page; `onStart` receives the
 * page as read after the first slice, when there is more to come.
 */
export async function parseOpdsFeedInSlices(
  text: string,
  address: string,
  onStart?: (start: OpdsPage) => void,
): Promise<OpdsPage> {
  const root = parseFeedDocument(text);
  await pause();
  const reading = readFeed(root, address);
  for (let first = true; ; first = false) {
    const step = reading.next();
    if (step.done) return step.value;
    if (first) onStart?.(step.value);
    await pause();
  }
}

const FILLED: Record<string, string> = { startPage: '1', startIndex: '0', count: '50' };

/** The search address for some terms; an OpenSearch description is fetched for its template first. */
export async function expandSearchTemplate(
  template: string,
  terms: string,
  fetchText: (url: string) => Promise<string> = feedApi.fetchText,
): Promise<string> {
  let pattern = template;
  if (template.startsWith('opensearch:')) {
    const descriptionUrl = template.slice('opensearch:'.length);
    const doc = new DOMParser().parseFromString(await fetchText(descriptionUrl), 'application/xml');
    if (doc.getElementsByTagName('parsererror').length > 0) throw new OpdsError('no-search');
    const urls = [...doc.getElementsByTagNameNS('*', 'Url')];
    const chosen = urls.find((u) => (u.getAttribute('type') ?? '').includes('atom')) ?? urls[0];
    const raw = chosen?.getAttribute('template')?.trim();
    if (!raw) throw new OpdsError('no-search');
    pattern = resolveTemplate(raw, descriptionUrl) ?? raw;
  }
  return pattern.replace(PARAM, (whole, inner: string) => {
    const optional = inner.endsWith('?');
    const name = optional ? inner.slice(0, -1) : inner;
    if (name === 'searchTerms') return encodeURIComponent(terms);
    if (name in FILLED) return FILLED[name];
    return optional ? '' : whole;
  });
}

/** Fetches and reads one catalogue page; a long one shows its start through `onStart`. */
export async function loadOpdsPage(
  address: string,
  onStart?: (start: OpdsPage) => void,
  fetchText: (url: string) => Promise<string> = feedApi.fetchText,
): Promise<OpdsPage> {
  return parseOpdsFeedInSlices(await fetchText(address), address, onStart);
}
