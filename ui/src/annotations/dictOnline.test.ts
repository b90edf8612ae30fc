import { describe, expect, it, vi } from 'vitest';
import {
  cleanLookupWord, guessScriptLanguage, htmlToText, isLookupWord, languageNameKey, parseOnlineDefinitions,
  partsToText, sanitizeDefinitionHtml, TRANSLATE_TARGETS, webDictionaryUrl,
} from './dictOnline';

describe('definition HTML', () => {
  // Each vector must come out without any attribute, script, style, frame, link or handler.
  const vectors: [string, string][] = [
    ['<script>alert(1)</script>ok', 'ok'],
    ['<img src=x onerror=alert(1)>text', 'text'],
    ['<a href="javascript:alert(1)">link</a>', 'link'],
    ['<b onclick="alert(1)" style="color:red" class="c">bold</b>', '<b>bold</b>'],
    ['<font color="red" face="x">red</font>', '<span>red</span>'],
    ['<svg><script>alert(1)</script><circle onload=alert(1)/></svg>after', 'after'],
    ['<svg><style>*{}</style><text>t</text></svg>', 't'],
    ['<math><mi xlink:href="javascript:alert(1)">m</mi></math>', 'm'],
    ['<iframe src="https://evil.example"></iframe>x', 'x'],
    ['<object data="x"><embed src="y"></object>z', 'z'],
    ['<style>@import "x"</style><p>para</p>', '<p>para</p>'],
    ['<form action="x"><input value="v"><button>b</button></form>', 'b'],
    ['<div><p id="p" title="t">deep <i>ital</i></p></div>', '<div><p>deep <i>ital</i></p></div>'],
    ['<!-- <script>x</script> -->plain', 'plain'],
    ['<template><script>alert(1)</script></template>tpl', 'tpl'],
    ['<noscript><img src=x onerror=alert(1)></noscript>ns', 'ns'],
    ['&lt;script&gt;alert(1)&lt;/script&gt;', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['<xmp><script>x</script></xmp>', '&lt;script&gt;x&lt;/script&gt;'],
    ['<p>a<br onmouseover=x>b</p>', '<p>a<br>b</p>'],
    ['<ul><li><a href="//x">one</a></li></ul>', '<ul><li>one</li></ul>'],
    ['<table><tr><td>cell</td></tr></table>', 'cell'],
    ['<base href="https://evil.example/"><meta http-equiv="refresh" content="0">m', 'm'],
    ['<SCRIPT>x</SCRIPT><BLOCKQUOTE CITE="x">q</BLOCKQUOTE>', '<blockquote>q</blockquote>'],
  ];
  it.each(vectors)('%s', (input, want) => {
    const out = sanitizeDefinitionHtml(input);
    expect(out).toBe(want);
    expect(out).not.toMatch(/\s[a-z-]+=|<(script|style|iframe|img|a|svg|math|object|embed|form|base|meta|template)\b/i);
  });

  it('parses without running scripts or loading anything', () => {
    const spy = vi.fn();
    (globalThis as { __dictProbe?: () => void }).__dictProbe = spy;
    sanitizeDefinitionHtml('<img src="x" onerror="__dictProbe()"><script>__dictProbe()</script>');
    htmlToText('<img src="x" onerror="__dictProbe()"><script>__dictProbe()</script>');
    expect(spy).not.toHaveBeenCalled();
    expect(document.querySelectorAll('img').length).toBe(0);
  });

  it('turns fragments into plain text', () => {
    expect(htmlToText('<p>one\n  <b>two</b></p>  three ')).toBe('one two three');
    expect(htmlToText('')).toBe('');
  });
});

describe('selection words', () => {
  it.each([
    ['안녕', 'ko'], ['ㄱ', 'ko'], ['カタカナ', 'ja'], ['漢字', 'zh'], ['日本語のテキスト', 'ja'], ['слово', 'ru'],
    ['word', 'en'], ['123', 'en'], ['a 한', 'ko'],
  ])('guesses %s as %s', (text, lang) => expect(guessScriptLanguage(text)).toBe(lang));

  it.each([
    ['  “well-known,”  ', 'well-known'],
    ["'tis", 'tis'],
    ['a\n\tb', 'a b'],
    ['...', ''],
    ['(42)', '42'],
  ])('cleans %j to %j', (text, want) => expect(cleanLookupWord(text)).toBe(want));

  it.each([
    ['a'.repeat(40), true], ['a'.repeat(41), false], ['one two three four', true], ['one two three four five', false],
    ['?!…', false], ['  word  ', true],
  ])('%j is a lookup word: %s', (text, want) => expect(isLookupWord(text)).toBe(want));
});

describe('online definitions', () => {
  const def = (text: string, extra: Record<string, unknown> = {}) => ({ definition: text, ...extra });
  const body = (o: unknown) => JSON.stringify(o);

  it('orders languages by the word, keeps at most 2 × 3 × 4 and one example', () => {
    const many = Array.from({ length: 5 }, (_, i) => def(`<b>d${i}</b>`, { examples: ['', `<i>ex${i}</i>`, 'x'] }));
    const answer = {
      fr: [{ partOfSpeech: 'Nom', definitions: [def('fr')] }],
      en: [{ language: 'English', partOfSpeech: 'Noun', definitions: many }, {}, { definitions: [def('e3')] }, { definitions: [def('e4')] }],
      ko: [{ definitions: [def('<i> </i>'), { examples: ['no definition'] }, def('뜻', { parsedExamples: [{}, { example: '예문' }] })] }],
    };
    const out = parseOnlineDefinitions(body(answer), '사과');
    expect(out.map((e) => e.language)).toEqual(['ko', 'English', 'en']);
    expect(out[0].definitions).toEqual([{ html: '뜻', examples: ['예문'] }]);
    expect(out[1].partOfSpeech).toBe('Noun');
    expect(out[1].definitions.map((d) => d.html)).toEqual(['<b>d0</b>', '<b>d1</b>', '<b>d2</b>', '<b>d3</b>']);
    expect(out[1].definitions[0].examples).toEqual(['ex0']);
    expect(out[2]).toEqual({ language: 'en', partOfSpeech: '', definitions: [{ html: 'e3', examples: [] }] });
  });

  it('ranks any zh key first for a Chinese word and keeps the answer order otherwise', () => {
    const answer = { de: [{ definitions: [def('de')] }], 'zh-Hant': [{ definitions: [def('zh')] }], en: [{ definitions: [def('en')] }] };
    expect(parseOnlineDefinitions(body(answer), '中文').map((e) => e.language)).toEqual(['zh-Hant', 'en']);
    expect(parseOnlineDefinitions(body({ de: [{ definitions: [def('a')] }], fr: [{ definitions: [def('b')] }] }), 'x')
      .map((e) => e.language)).toEqual(['de', 'fr']);
  });

  it('answers nothing for an answer that is not JSON', () => {
    expect(parseOnlineDefinitions('<html>', 'x')).toEqual([]);
    expect(parseOnlineDefinitions('null', 'x')).toEqual([]);
  });
});

describe('texts and addresses', () => {
  it('cuts a dictionary entry to 400 characters of plain text', () => {
    const parts = [{ kind: 'phonetic' as const, body: '/ˈæp.əl/' }, { kind: 'html' as const, body: `<b>fruit</b>  ${'x'.repeat(500)}` }];
    const text = partsToText(parts);
    expect(text.startsWith('/ˈæp.əl/ fruit x')).toBe(true);
    expect(text.length).toBe(400);
  });

  it('opens Korean, Japanese and Chinese words in their web dictionaries and others in the wiki', () => {
    expect(webDictionaryUrl(' 사과 ')).toBe('https://ko.dict.naver.com/#/search?query=%EC%82%AC%EA%B3%BC');
    expect(webDictionaryUrl('ねこ')).toMatch(/^https:\/\/ja\.dict\.naver\.com\/#\/search\?query=/);
    expect(webDictionaryUrl('“apple pie”')).toBe('https://en.wiktionary.org/wiki/apple%20pie');
  });

  it('names languages and offers the nine targets in order', () => {
    expect(languageNameKey('zh-TW')).toBe('annotations.lang.zhTW');
    expect(languageNameKey('ZH-tw')).toBe('annotations.lang.zhTW');
    expect(languageNameKey('zh-CN')).toBe('annotations.lang.zh');
    expect(languageNameKey('ru')).toBe('annotations.lang.ru');
    expect(languageNameKey('pt')).toBe('annotations.lang.other');
    expect(TRANSLATE_TARGETS.map((t) => t.code)).toEqual(['ko', 'en', 'ja', 'zh-CN', 'zh-TW', 'vi', 'es', 'fr', 'de']);
  });
});
