import { describe, expect, it } from 'vitest';
import { filterInlineStyle, scopeStylesheet, StyleSheetCache } from './css';
import { resolvePath, resUrl, styleUrlResolver } from '../paths';
import { isPictureOnly, prepareChapter, wrapTateChuYoko } from './sanitize';
import { findInText, TextIndex } from './textindex';

const ID = '0123456789abcdef';
const CH = 'OEBPS/Text/ch1.xhtml';
const xhtml = (body: string, head = '') =>
  `<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops" xmlns:xlink="http://www.w3.org/1999/xlink"><head>${head}</head><body>${body}</body></html>`;

function render(body: string, base: string | null = CH, mode: 'reflow' | 'fixed' | null = null) {
  const div = document.createElement('div');
  const { fragment, head } = prepareChapter(base === null ? body : xhtml(body), base, ID, mode);
  div.appendChild(fragment);
  return { div, head };
}

/** Every attribute value and element name of the result, for the searches below. */
function everything(div: Element) {
  const parts: string[] = [];
  for (const el of div.querySelectorAll('*')) {
    parts.push(`<${el.localName}`);
    for (const a of el.attributes) parts.push(`${a.name}=${a.value}`);
  }
  return parts.join(' ');
}

describe('the sanitiser against hostile markup', () => {
  // Vectors as they appear in the wild; each is tried as XHTML (with a chapter path) and as
  // HTML (plain-text books and chapters that are not well-formed).
  const vectors: [string, string][] = [
    ['script element', '<p>a</p><script>alert(1)</script>'],
    ['script in SVG', '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>'],
    ['event attribute', '<p onclick="alert(1)" onmouseover="alert(2)">a</p>'],
    ['img onerror', '<img src="x.png" onerror="alert(1)"/>'],
    ['javascript link', '<a href="javascript:alert(1)">x</a>'],
    ['javascript link with noise', '<a href=" jav&#x09;ascript:alert(1)">x</a>'],
    ['upper-case vbscript', '<a href="VBScript:msgbox(1)">x</a>'],
    ['iframe', '<iframe src="https://evil.example/"></iframe>'],
    ['srcdoc iframe', '<iframe srcdoc="&lt;script&gt;alert(1)&lt;/script&gt;"></iframe>'],
    ['object and embed', '<object data="x.swf"></object><embed src="x.swf"/>'],
    ['form and inputs', '<form action="https://evil.example/"><input name="q"/><button formaction="javascript:alert(1)">b</button></form>'],
    ['meta refresh', '<meta http-equiv="refresh" content="0;url=javascript:alert(1)"/>'],
    ['base element', '<base href="https://evil.example/"/>'],
    ['svg animate', '<svg xmlns="http://www.w3.org/2000/svg"><a><animate attributeName="href" to="javascript:alert(1)"/><text>x</text></a></svg>'],
    ['svg set', '<svg xmlns="http://www.w3.org/2000/svg"><set attributeName="onmouseover" to="alert(1)"/></svg>'],
    ['svg foreignObject', '<svg xmlns="http://www.w3.org/2000/svg"><foreignObject><iframe src="https://evil.example/"></iframe></foreignObject></svg>'],
    ['svg xlink javascript', '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"><a xlink:href="javascript:alert(1)"><text>x</text></a></svg>'],
    ['mathml action', '<math xmlns="http://www.w3.org/1998/Math/MathML"><maction actiontype="statusline" xlink:href="javascript:alert(1)">x</maction></math>'],
    ['style with expression', '<p style="width: expression(alert(1))">a</p>'],
    ['template and noscript', '<template><img src="x" onerror="alert(1)"/></template><noscript><p>n</p></noscript>'],
    ['audio and video', '<audio src="a.mp3" autoplay="autoplay"></audio><video><source src="v.mp4"/></video>'],
    ['remote image', '<img src="https://tracker.example/pixel.gif"/>'],
  ];

  for (const [name, markup] of vectors) {
    for (const base of [CH, null]) {
      it(`${name} (${base ? 'XHTML' : 'HTML'})`, () => {
        const { div } = render(markup, base);
        const all = everything(div);
        expect(div.querySelector('script, iframe, object, embed, form, input, button, meta, base, template, noscript, audio, video, foreignObject')).toBeNull();
        expect(all).not.toMatch(/\son\w+=/i);
        expect(all).not.toMatch(/javascript:|vbscript:|expression\(/i);
        expect(all).not.toMatch(/evil\.example|tracker\.example/);
        expect(all).not.toMatch(/<(animate|set)\b/i);
      });
    }
  }
});

describe('pictures and links', () => {
  it('points book pictures at the content scheme and drops remote ones', () => {
    const { div } = render('<img src="../Images/a b.png"/><img src="https://x.example/p.png"/><img src="data:image/png;base64,AAAA"/>');
    const imgs = [...div.querySelectorAll('img')];
    expect(imgs[0].getAttribute('src')).toBe(resUrl(ID, 'OEBPS/Images/a b.png'));
    expect(imgs[0].getAttribute('src')).toContain('a%20b.png');
    expect(imgs[1].hasAttribute('src')).toBe(false);
    expect(imgs[2].getAttribute('src')).toBe('data:image/png;base64,AAAA');
    for (const img of imgs) {
      expect(img.getAttribute('loading')).toBe('eager');
      expect(img.getAttribute('decoding')).toBe('async');
    }
  });

  it('rewrites an SVG image reference into both attributes', () => {
    const { div } = render('<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 600 800"><image xlink:href="../Images/cover.jpg" width="600" height="800"/></svg>');
    const image = div.querySelector('image')!;
    const url = resUrl(ID, 'OEBPS/Images/cover.jpg');
    expect(image.getAttribute('href')).toBe(url);
    expect(image.getAttributeNS('http://www.w3.org/1999/xlink', 'href')).toBe(url);
    expect(image.getAttribute('width')).toBe('600');
  });

  it('turns links into markers the engine follows', () => {
    const { div } = render('<a href="../Text/ch2.xhtml#p5" target="_blank">next</a><a href="#p5">here</a><a href="https://example.org/x">web</a><a name="old">n</a>');
    const [a, b, c, d] = [...div.querySelectorAll('a')];
    expect(a.getAttribute('data-ov-href')).toBe('OEBPS/Text/ch2.xhtml#p5');
    expect(a.getAttribute('role')).toBe('link');
    expect(a.getAttribute('tabindex')).toBe('0');
    expect(a.hasAttribute('href') || a.hasAttribute('target')).toBe(false);
    expect(b.getAttribute('data-ov-href')).toBe(`${CH}#p5`);
    expect(c.getAttribute('data-ov-external')).toBe('https://example.org/x');
    expect(c.hasAttribute('href')).toBe(false);
    expect(d.id).toBe('old');
    expect(d.hasAttribute('name')).toBe(false);
  });

  it('leaves no book styling without book styles, and prefixes classes with them', () => {
    const markup = '<p class="note big" style="text-indent: 2em; color: red" align="center"><font color="red">x</font></p><td bgcolor="#f00" width="20">c</td>';
    const off = render(markup).div;
    expect(off.querySelector('[class], [style], [align], [color], [bgcolor], [width]')).toBeNull();
    const on = render(markup, CH, 'reflow').div.querySelector('p')!;
    expect(on.getAttribute('class')).toBe('bk-note bk-big');
    expect(on.getAttribute('style')).toBe('text-indent: 2em');
  });

  it('reads the head: sheets, inline styles, viewport and classes', () => {
    const doc = xhtml('<p>x</p>', '<link rel="stylesheet" href="../Styles/main.css"/><link rel="stylesheet" href="https://cdn.example/x.css"/><style>p{margin:0}</style><meta name="viewport" content="width=1200, height=1600"/>')
      .replace('<body>', '<body class="calibre" style="margin: 0">').replace('<html ', '<html class="root" ');
    const { head } = prepareChapter(doc, CH, ID, 'reflow');
    expect(head.stylesheets).toEqual(['OEBPS/Styles/main.css']);
    expect(head.inlineStyles).toEqual(['p{margin:0}']);
    expect(head.viewport).toEqual({ width: 1200, height: 1600 });
    expect(head.rootClass).toBe('root');
    expect(head.bodyClass).toBe('calibre');
  });

  it('falls back to HTML when the XHTML is not well-formed', () => {
    const { div } = render('<p>one<br><p>two &nbsp; three', CH);
    expect(div.textContent).toContain('two');
  });
});

describe('paths', () => {
  it.each([
    [CH, '../Text/ch2.xhtml#p5', 'OEBPS/Text/ch2.xhtml'],
    [CH, 'img.png?x=1', 'OEBPS/Text/img.png'],
    [CH, '/Images/a.png', 'Images/a.png'],
    [CH, './../../../../x.css', 'x.css'],
    [CH, 'a%20b.png', 'OEBPS/Text/a b.png'],
    [CH, 'bad%zz.png', 'OEBPS/Text/bad%zz.png'],
    [CH, 'sub//./deep/../f.css', 'OEBPS/Text/sub/f.css'],
    [null, 'x.png', 'x.png'],
  ])('from %s, %s is %s', (base, link, out) => {
    expect(resolvePath(base, link)).toBe(out);
  });

  it('resolves style addresses and refuses active ones', () => {
    const r = styleUrlResolver(ID, 'OEBPS/Styles/main.css');
    expect(r('../Fonts/f.woff2')).toBe(resUrl(ID, 'OEBPS/Fonts/f.woff2'));
    expect(r('data:font/woff2;base64,AA')).toBe('data:font/woff2;base64,AA');
    expect(r('data:image/svg+xml,<svg onload=alert(1)>')).toBeNull();
    expect(r('DATA:text/html,<script>')).toBeNull();
    expect(r('https://fonts.example/f.woff')).toBeNull();
    expect(r('javascript:alert(1)')).toBeNull();
  });
});

describe('book style sheets', () => {
  const scope = '.ov-text-content.ov-bookcss';
  const resolve = styleUrlResolver(ID, 'OEBPS/Styles/main.css');

  it('keeps only the declarations the reader allows', () => {
    expect(scopeStylesheet('p.note { color: red; font-size: 12px; margin-left: 2em }', scope, 'reflow', resolve))
      .toBe('.ov-text-content.ov-bookcss p.bk-note{margin-left: 2em}');
  });

  it('keeps a font the sheet declares, drops a system font, and rewrites font sources', () => {
    const css = `@font-face { font-family: "Book Serif"; src: url(../Fonts/serif.woff2) format("woff2"); }
      h1 { font-family: 'Book Serif', serif; text-align: center !important; }
      h2 { font-family: Arial; font-weight: bold }`;
    const out = scopeStylesheet(css, scope, 'reflow', resolve).split('\n');
    expect(out[0]).toBe(`@font-face{font-family: "Book Serif";src: url("${resUrl(ID, 'OEBPS/Fonts/serif.woff2')}") format("woff2")}`);
    expect(out[1]).toBe(`${scope} h1{font-family: 'Book Serif', serif;text-align: center}`);
    expect(out[2]).toBe(`${scope} h2{font-weight: bold}`);
  });

  it('drops a font face with a remote source, print-only media and other at-rules', () => {
    const css = `@import url(x.css); @font-face { font-family: R; src: url(https://x.example/r.woff) }
      @media print { p { margin: 0 } }
      @media screen and (max-width: 600px) { .a > p { text-indent: 1em } }
      @page { margin: 0 } @keyframes k { from { opacity: 0 } }`;
    expect(scopeStylesheet(css, scope, 'reflow', resolve))
      .toBe(`@media screen and (max-width: 600px){${scope} .bk-a > p{text-indent: 1em}}`);
  });

  it('scopes selectors: root and body lose their place, attribute selectors keep their dots', () => {
    const css = 'html > body > p, :root .x, body.calibre div, a[href$=".html"], * { text-indent: 0 }';
    expect(scopeStylesheet(css, scope, 'reflow', resolve))
      .toBe(`${scope} p, ${scope} .bk-x, ${scope} div, ${scope} a[href$=".html"], ${scope} *{text-indent: 0}`);
    expect(scopeStylesheet('body { margin: 1em }', scope, 'reflow', resolve)).toBe(`${scope}{margin: 1em}`);
  });

  it.each([
    ['behavior: url(x.htc)', ''],
    ['background: url(javascript:alert(1))', ''],
    ['width: 100vw; max-width: 80%', 'max-width: 80%'],
    ['position: fixed; top: 0', ''],
    ['font: 12px serif; font-size: 1.2em', 'font-size: 1.2em'],
    ['margin: 0; padding: 1em', 'margin: 0; padding: 1em'],
    ['-epub-text-emphasis-style: sesame; -epub-text-emphasis-color: #f00', 'text-emphasis-style: sesame; text-emphasis-color: #f00'],
    ['-epub-text-combine: horizontal', 'text-combine-upright: all'],
  ])('inline %s keeps "%s"', (style, kept) => {
    expect(filterInlineStyle(style, 'reflow', resolve)).toBe(kept);
  });

  it('keeps the page layout of fixed pages but never fixed positioning', () => {
    expect(filterInlineStyle('position: fixed; left: 10px; -moz-binding: url(x)', 'fixed', resolve)).toBe('position: absolute; left: 10px');
  });

  it('fetches a sheet once per book and path and holds at most the limit', async () => {
    let fetched = 0;
    const cache = new StyleSheetCache(2, async (url) => {
      fetched++;
      if (url.includes('bad')) throw new Error('404');
      return `/* ${url} */`;
    });
    expect(await cache.get(ID, 'a.css', 'u/a')).toBe('/* u/a */');
    await cache.get(ID, 'a.css', 'u/a');
    expect(fetched).toBe(1);
    expect(await cache.get(ID, 'bad.css', 'u/bad')).toBe('');
    await cache.get(ID, 'c.css', 'u/c');
    expect(cache.size).toBe(2);
    await cache.get(ID, 'a.css', 'u/a');
    expect(fetched).toBe(4);
  });
});

describe('the text index', () => {
  const el = document.createElement('div');
  el.innerHTML = '<p>Hello <b>big</b></p><p></p><ruby>漢<rt>かん</rt></ruby> world';
  const idx = new TextIndex(el);

  it('counts UTF-16 units of the node texts, ruby readings included', () => {
    expect(idx.text()).toBe('Hello big漢かん world');
    expect(idx.length).toBe(18);
    expect(idx.starts).toEqual([0, 6, 9, 10, 12]);
  });

  it('maps offsets to DOM points and back', () => {
    const p = idx.position(7)!;
    expect(p.node.data).toBe('big');
    expect(p.offset).toBe(1);
    expect(idx.offsetOf(p.node, p.offset)).toBe(7);
    expect(idx.position(999)!.offset).toBe(6);
    // A point between elements counts from the next text node.
    expect(idx.offsetOf(el, 1)).toBe(9);
    expect(idx.offsetOf(el.querySelector('ruby')!, 0)).toBe(9);
    expect(idx.range(6, 9)!.toString()).toBe('big');
  });

  it('finds the n-th match, the first when there are fewer, and across broken lines', () => {
    const text = 'The cat sat. THE CAT ran.\nthe\n cat slept.';
    expect(findInText(text, 'the cat', 1)).toEqual({ start: 13, end: 20 });
    expect(findInText(text, 'the cat', 9)).toEqual({ start: 0, end: 7 });
    expect(findInText(text, 'the cat', 2)).toEqual({ start: 0, end: 7 });
    expect(findInText('one\n two', 'one two', 0)).toEqual({ start: 0, end: 8 });
    expect(findInText(text, '', 0)).toBeNull();
    expect(findInText(text, 'dog', 0)).toBeNull();
    // A letter whose lower case is longer keeps the offsets of the text as it is.
    expect(findInText('İstanbul cat', 'cat', 0)).toEqual({ start: 9, end: 12 });
  });
});

describe('vertical writing and picture pages', () => {
  it('sets two digits upright, but not three, nor inside ruby readings or code', () => {
    const el = document.createElement('div');
    el.innerHTML = '<p>12月25日 2024年 !? <code>99</code><ruby>本<rt>12</rt></ruby></p>';
    wrapTateChuYoko(el);
    expect([...el.querySelectorAll('.ov-tcy')].map((s) => s.textContent)).toEqual(['12', '25', '!?']);
  });

  it('tells a picture page from a page of text', () => {
    const pic = document.createElement('div');
    pic.innerHTML = '<div><img src="a.png"/></div><p>Figure 1</p>';
    expect(isPictureOnly(pic)).toBe(true);
    const text = document.createElement('div');
    text.innerHTML = `<img src="a.png"/><p>${'words '.repeat(10)}</p>`;
    expect(isPictureOnly(text)).toBe(false);
    const three = document.createElement('div');
    three.innerHTML = '<img/><img/><img/>';
    expect(isPictureOnly(three)).toBe(false);
  });
});
