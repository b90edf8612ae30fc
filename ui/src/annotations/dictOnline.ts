// What the lookup and translate popups do with a selection and with the answers: the word
// clean-up and test, the language guess by script, the reduction of the online dictionary's
// answer, the definition HTML whitelist, and the translation targets.
//
// Definition HTML comes from the network. It is parsed in a document of its own that has no
// browsing context (no script runs, nothing loads) and rebuilt from scratch, so only bare
// whitelisted elements and text ever reach the page.

export interface DictInfo {
  id: number;
  name: string;
  wordCount: number;
  enabled: boolean;
  createdAt: number;
}
export interface DictPart {
  kind: 'text' | 'html' | 'phonetic';
  body: string;
}
export interface DictEntry {
  dict: string;
  word: string;
  parts: DictPart[];
}
export interface TranslateResult {
  text: string;
  from: string;
  to: string;
}
export interface OnlineDefinition {
  html: string;
  examples: string[];
}
export interface OnlineDefinitionEntry {
  language: string;
  partOfSpeech: string;
  definitions: OnlineDefinition[];
}

export const TRANSLATE_TARGETS = [
  { code: 'ko', key: 'annotations.lang.ko' },
  { code: 'en', key: 'annotations.lang.en' },
  { code: 'ja', key: 'annotations.lang.ja' },
  { code: 'zh-CN', key: 'annotations.lang.zh' },
  { code: 'zh-TW', key: 'annotations.lang.zhTW' },
  { code: 'vi', key: 'annotations.lang.vi' },
  { code: 'es', key: 'annotations.lang.es' },
  { code: 'fr', key: 'annotations.lang.fr' },
  { code: 'de', key: 'annotations.lang.de' },
] as const;

export const DEFINITION_TAGS = new Set([
  'b', 'strong', 'i', 'em', 'u', 'br', 'sup', 'sub', 'small', 'span',
  'p', 'div', 'ul', 'ol', 'li', 'font', 'dl', 'dt', 'dd', 'blockquote',
]);

/** Where a word is opened in the browser: a web dictionary for Korean, Japanese and Chinese
 *  words, the wiki dictionary for the rest. */
export const WEB_DICTIONARY_BASES = {
  ko: 'https://ko.dict.naver.com',
  ja: 'https://ja.dict.naver.com',
  zh: 'https://zh.dict.naver.com',
  wiki: 'https://en.wiktionary.org',
};

const NAMED_LANGUAGES = new Set(['ko', 'en', 'ja', 'zh', 'es', 'fr', 'de', 'ru', 'vi']);

export function languageNameKey(code: string): string {
  const lower = code.toLowerCase();
  if (lower === 'zh-tw') return 'annotations.lang.zhTW';
  const base = lower.split('-')[0];
  return NAMED_LANGUAGES.has(base) ? `annotations.lang.${base}` : 'annotations.lang.other';
}

export function guessScriptLanguage(text: string): 'ko' | 'ja' | 'zh' | 'ru' | 'en' {
  if (/[\uAC00-\uD7A3\u3130-\u318F]/.test(text)) return 'ko';
  if (/[\u3040-\u30FF]/.test(text)) return 'ja';
  if (/[\u4E00-\u9FFF]/.test(text)) return 'zh';
  if (/[\u0400-\u04FF]/.test(text)) return 'ru';
  return 'en';
}

export function cleanLookupWord(text: string): string {
  return text.replace(/\s+/g, ' ').trim().replace(/^[^\p{L}\p{N}]+|[^\p{L}\p{N}]+$/gu, '');
}

export function isLookupWord(text: string): boolean {
  const cleaned = cleanLookupWord(text);
  return cleaned.length >= 1 && cleaned.length <= 40 && cleaned.split(' ').length <= 4;
}

export function languageRank(key: string, guess: string): 0 | 1 | 2 {
  if (key === guess || (guess === 'zh' && key.startsWith('zh'))) return 0;
  return key === 'en' ? 1 : 2;
}

// A detached document: parsing into it runs no script and fetches nothing.
function inertContainer(fragment: string): { doc: Document; div: HTMLDivElement } {
  const doc = new DOMParser().parseFromString('<!doctype html><html><body></body></html>', 'text/html');
  const div = doc.createElement('div');
  div.innerHTML = fragment;
  doc.body.appendChild(div);
  return { doc, div };
}

export function htmlToText(fragment: string): string {
  const { doc } = inertContainer(fragment);
  return (doc.body.textContent ?? '').replace(/\s+/g, ' ').trim();
}

export function sanitizeDefinitionHtml(fragment: string): string {
  const { doc, div } = inertContainer(fragment);
  const out = doc.createElement('div');
  const rebuild = (from: Node, into: Node) => {
    for (const node of Array.from(from.childNodes)) {
      if (node.nodeType === Node.TEXT_NODE) {
        into.appendChild(doc.createTextNode(node.nodeValue ?? ''));
      } else if (node.nodeType === Node.ELEMENT_NODE) {
        const name = (node as Element).localName.toLowerCase();
        if (name === 'script' || name === 'style') continue;
        if (DEFINITION_TAGS.has(name)) {
          const copy = doc.createElement(name === 'font' ? 'span' : name);
          rebuild(node, copy);
          into.appendChild(copy);
        } else {
          rebuild(node, into);
        }
      }
    }
  };
  rebuild(div, out);
  return out.innerHTML;
}

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const asArray = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const asText = (v: unknown): string => (typeof v === 'string' ? v : '');

function firstExample(def: Json): string[] {
  let list: string[] = [];
  if (Array.isArray(def.parsedExamples)) {
    list = def.parsedExamples.map((e) => (isObject(e) ? asText(e.example) : ''));
  } else if (Array.isArray(def.examples)) {
    list = def.examples.map(asText);
  }
  const first = list.filter((e) => e !== '')[0];
  return first === undefined ? [] : [htmlToText(first)];
}

export function parseOnlineDefinitions(body: string, word: string): OnlineDefinitionEntry[] {
  let data: unknown;
  try {
    data = JSON.parse(body);
  } catch {
    return [];
  }
  if (!isObject(data)) return [];
  const guess = guessScriptLanguage(word);
  // Array.prototype.sort is stable, so equal ranks keep the answer's order.
  const keys = Object.keys(data).sort((a, b) => languageRank(a, guess) - languageRank(b, guess)).slice(0, 2);
  const result: OnlineDefinitionEntry[] = [];
  for (const key of keys) {
    for (const entry of asArray(data[key]).slice(0, 3)) {
      if (!isObject(entry)) continue;
      const definitions = asArray(entry.definitions)
        .filter((d): d is Json => isObject(d) && typeof d.definition === 'string' && htmlToText(d.definition) !== '')
        .slice(0, 4)
        .map((d) => ({ html: sanitizeDefinitionHtml(d.definition as string), examples: firstExample(d) }));
      if (definitions.length === 0) continue;
      result.push({
        language: typeof entry.language === 'string' ? entry.language : key,
        partOfSpeech: asText(entry.partOfSpeech),
        definitions,
      });
    }
  }
  return result;
}

export function partsToText(parts: DictPart[]): string {
  return parts
    .map((p) => (p.kind === 'html' ? htmlToText(p.body) : p.body))
    .join(' ')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 400);
}

export function webDictionaryUrl(word: string): string {
  const encoded = encodeURIComponent(cleanLookupWord(word));
  const lang = guessScriptLanguage(word);
  if (lang === 'ko' || lang === 'ja' || lang === 'zh') return `${WEB_DICTIONARY_BASES[lang]}/#/search?query=${encoded}`;
  return `${WEB_DICTIONARY_BASES.wiki}/wiki/${encoded}`;
}
