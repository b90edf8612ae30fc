// Finding the known characters' names in the rendered text. Names come from a model, so they are
// matched as literal text: every pattern character is escaped.
import { loadLocal, saveLocal } from '../../reader/settings';
import { createStore } from '../../stores/store';
import type { Character } from './state';

export const SHOW_NAMES_KEY = 'ai.showNames';
export const HIGHLIGHT_NAME = 'ai-names';
export const MAX_RANGES = 4000;

export const showNamesStore = createStore<boolean>(loadLocal<unknown>(SHOW_NAMES_KEY, false) === true);
export function setShowNames(on: boolean) {
  saveLocal(SHOW_NAMES_KEY, on);
  showNamesStore.set(on);
}

export interface NameMatcher {
  pattern: RegExp;
  /** The character of each matched string. */
  owner: Map<string, number>;
}

// Only the pattern syntax characters: in Unicode mode any other escape is an error.
const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
// Latin names stop at word edges; names in scripts written without spaces match inside words.
const LATIN = /^[\p{Script=Latin}\p{Nd}\s.'-]+$/u;
const EDGE_BEFORE = '(?<![\\p{L}\\p{N}])';
const EDGE_AFTER = '(?![\\p{L}\\p{N}])';

/** One pattern for every name and alias of at least two characters, longest first; null when none. */
export function nameMatcher(characters: readonly Character[]): NameMatcher | null {
  const owner = new Map<string, number>();
  characters.forEach((c, i) => {
    for (const raw of [c.name, ...c.aliases]) {
      const s = raw.trim();
      if ([...s].length >= 2 && !owner.has(s)) owner.set(s, i);
    }
  });
  if (owner.size === 0) return null;
  const strings = [...owner.keys()].sort((a, b) => b.length - a.length);
  const latin = strings.filter((s) => LATIN.test(s)).map(escape);
  const other = strings.filter((s) => !LATIN.test(s)).map(escape);
  // The edges stand once around all Latin names: a Unicode class compiled per name makes the
  // first marking of a long chapter slow. Other names go first: none of them can be the start of
  // a Latin name, so the longest string at a place still wins.
  const parts: string[] = [];
  if (other.length) parts.push(`(?:${other.join('|')})`);
  if (latin.length) parts.push(`${EDGE_BEFORE}(?:${latin.join('|')})${EDGE_AFTER}`);
  return { pattern: new RegExp(parts.join('|'), 'gu'), owner };
}

export interface NameMatch {
  start: number;
  end: number;
  character: number;
}

export function findNames(text: string, m: NameMatcher, limit = Infinity): NameMatch[] {
  const out: NameMatch[] = [];
  if (limit <= 0) return out;
  const re = m.pattern;
  re.lastIndex = 0;
  for (let hit = re.exec(text); hit; hit = re.exec(text)) {
    out.push({ start: hit.index, end: hit.index + hit[0].length, character: m.owner.get(hit[0]) ?? 0 });
    if (out.length >= limit) break;
  }
  return out;
}

export interface MarkedName {
  node: Text;
  start: number;
  end: number;
  character: number;
  range: AbstractRange;
}

// Static ranges cost the document nothing when its text changes; the marks are made again then.
const staticRanges = typeof StaticRange === 'function';

/** Ranges of the names in the container's text nodes, in document order, at most `MAX_RANGES`. */
export function markNames(container: Element, m: NameMatcher, max = MAX_RANGES): MarkedName[] {
  const out: MarkedName[] = [];
  const doc = container.ownerDocument;
  const walker = doc.createTreeWalker(container, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n && out.length < max; n = walker.nextNode()) {
    const node = n as Text;
    for (const hit of findNames(node.data, m, max - out.length)) {
      let range: AbstractRange;
      if (staticRanges) range = new StaticRange({ startContainer: node, startOffset: hit.start, endContainer: node, endOffset: hit.end });
      else {
        const live = doc.createRange();
        live.setStart(node, hit.start);
        live.setEnd(node, hit.end);
        range = live;
      }
      out.push({ node, ...hit, range });
    }
  }
  return out;
}

export const CARD_WIDTH = 280;

/** Where the card goes for a pointer at (x, y): right of and below it, above it near the bottom. */
export function cardPosition(x: number, y: number, width: number, height: number): { left: number; top: number } {
  const left = Math.min(x + 14, width - (CARD_WIDTH + 12));
  const top = y + 172 > height ? Math.max(12, y - 150) : y + 22;
  return { left, top };
}

/** Whether (x, y) lies within one of the boxes, give or take a pixel. */
export function withinBoxes(x: number, y: number, boxes: Iterable<{ left: number; top: number; right: number; bottom: number }>): boolean {
  for (const b of boxes) {
    if (x >= b.left - 1 && x <= b.right + 1 && y >= b.top - 1 && y <= b.bottom + 1) return true;
  }
  return false;
}

/** The fetch ratio of a text position: the middle of its tenth of the chapter; null for other positions. */
export function namesQuery(position: string | null | undefined): { chapter: number; tenth: number; ratio: number } | null {
  const m = /^c:(\d+):([^:]*)$/.exec(position ?? '');
  if (!m) return null;
  const r = Number(m[2]);
  const ratio = Number.isFinite(r) ? Math.min(1, Math.max(0, r)) : 0;
  const tenth = Math.floor(ratio * 10);
  return { chapter: Number(m[1]), tenth, ratio: tenth / 10 + 0.05 };
}
