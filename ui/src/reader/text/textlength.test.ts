import { describe, expect, it } from 'vitest';
import { buildChapter, countTextLength, type ChapterAnswer } from './chapters';
import { COUNTED } from './sanitize';

const CH = 'OEBPS/Text/ch1.xhtml';
const SVG = 'xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"';
const xhtml = (body: string, head = '<title>Chapter</title>') =>
  `<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE html>\n<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops" xml:lang="en">\n<head>${head}</head>\n<body class="calibre">\n${body}\n</body>\n</html>\n`;

/** The text length of the chapter as the reader builds it. */
const built = (answer: ChapterAnswer, vertical = false) =>
  buildChapter(answer, 0, { bookId: 'b', bookCss: true, vertical, onPicture: () => {} }).idx.length;

// Chapters shaped like those of real books; each is read as XHTML (with a path) and as HTML.
const chapters: [string, string][] = [
  ['plain paragraphs and entities', '<h1 id="c1">Chapter 1</h1>\n  <p class="first">It was &#8220;late&#8221; &amp; cold &#169; &#x4E00;.</p>\n  <p>Second   paragraph,\n   broken lines.</p>'],
  ['scripts, styles, noscript and template', '<p>a</p><script type="text/javascript">var x = "1";</script><style>p { color: red }</style><noscript><p>no script here</p></noscript><template><p>held back</p></template><p>b</p>'],
  ['comments and processing instructions', '<p>before<!-- a comment --> after</p><?page 12?><p>and more</p><!-- trailing -->'],
  ['svg with text, title, foreignObject, use, style and script', `<div class="fig"><svg ${SVG} viewBox="0 0 100 100"><title>A map</title><desc>of the bay</desc><style>text{fill:red}</style><defs><symbol id="s"><rect width="5" height="5"/></symbol></defs><use xlink:href="#s"/><g><text x="1" y="2">Harbour <tspan>north</tspan></text></g><foreignObject width="10" height="10"><p>inside</p></foreignObject><script>alert(1)</script><image xlink:href="../Images/map.png" width="10" height="10"/></svg></div><p>caption</p>`],
  ['pre and code keep their white space', '<pre>  line one\n    line two\n\n  line three</pre><p>Use <code>a &amp;&amp; b</code> here.</p>'],
  ['ruby with every part', '<p><ruby>漢<rp>(</rp><rt>かん</rt><rp>)</rp></ruby><ruby><rb>東</rb><rb>京</rb><rtc><rt>とう</rt><rt>きょう</rt></rtc></ruby>です。</p>'],
  ['digits and marks set upright in vertical writing', '<p>平成12年の3月、100人が来た!?　本当に?!</p><p>2020年と12</p>'],
  ['tables, lists, pictures and breaks', '<table><thead><tr><th>Name</th></tr></thead><tbody><tr><td>One</td></tr></tbody><tfoot><tr><td>sum</td></tr></tfoot></table><ul><li>a</li><li>b<ol><li>c</li></ol></li></ul><p>line<br/>next<wbr/>word</p><hr/><figure><img src="../Images/a.jpg" alt="a picture"/><figcaption>Fig. 1</figcaption></figure><dl><dt>term</dt><dd>meaning</dd></dl>'],
  ['notes, links and attributes the sanitiser strips', '<p>See<a epub:type="noteref" href="#n1" id="r1">1</a> and <a href="javascript:alert(1)" onclick="x()">this</a> and <a name="body">that</a>.</p><aside epub:type="footnote" id="n1"><p>The note.</p></aside><p onmouseover="x()" style="color:red" xml:lang="fr">Bonjour</p>'],
  ['active content with fallback text', '<p>x</p><iframe src="a.html">frame text</iframe><object data="a.swf">object text</object><embed src="a"/><form><input value="v"/><button>press</button><select><option>o</option></select><textarea>typed</textarea></form><audio src="a.mp3">no audio</audio><video src="a.mp4">no video</video><p>y</p>'],
  ['surrogate pairs and CJK', '<p>😀 emoji 👩‍👩‍👧 and 𠮷野家, 한국어 문장.</p>'],
  ['white space between blocks and text right in the body', '\n\n  text in the body\n  <div>\n    <div>\n      <p>deep</p>\n    </div>\n  </div>\n  \n'],
  ['sections, headings and inline elements', '<section epub:type="chapter"><header><h2>Title</h2></header><p><em>e</em><strong>s</strong><i>i</i><b>b</b><small>sm</small><sup>1</sup><sub>2</sub><span>sp</span><q>q</q><abbr>abbr</abbr><cite>c</cite><mark>m</mark><del>d</del><ins>n</ins><s>s</s><u>u</u><kbd>k</kbd><samp>s</samp><var>v</var><bdo dir="rtl">r</bdo><time>t</time><big>B</big><font>f</font><center>ce</center></p><blockquote><p>quoted</p></blockquote><footer>end</footer></section>'],
];

describe('the text length of a chapter told from its markup', () => {
  const shapes: [string, (body: string) => ChapterAnswer][] = [
    ['XHTML', (body) => ({ html: xhtml(body, '<title>T</title><link rel="stylesheet" href="s.css"/><style>p{}</style><meta name="viewport" content="width=600, height=800"/><base href="http://evil.example/"/>'), base: CH })],
    ['HTML', (body) => ({ html: `<!DOCTYPE html><html><head><title>T</title></head><body>${body}</body></html>`, base: null })],
    // Not well-formed (an entity XML does not know, an unclosed paragraph): read as HTML.
    ['XHTML that falls back to HTML', (body) => ({ html: xhtml(`<p>caf&eacute;&nbsp;au lait<p>open ${body}`), base: CH })],
  ];
  for (const [shape, answer] of shapes) {
    it.each(chapters)(`equals the whole build's: %s (${shape})`, (_name, body) => {
      const a = answer(body);
      const counted = countTextLength(a);
      expect(counted).not.toBeNull();
      expect(counted).toBe(built(a));
      expect(counted).toBe(built(a, true));
    });
  }

  it('equals the whole build\'s for every element it counts through', () => {
    const tags = (set: Set<string>) => [...set].filter((t) => t !== 'svg');
    const html = tags(COUNTED.html).map((t) => `<${t}>${t} text</${t}>`).join('');
    const voids = [...COUNTED.void].map((t) => `<${t}/>`).join('');
    const svg = tags(COUNTED.svg).map((t) => `<${t}>${t} </${t}>`).join('');
    const a = { html: xhtml(`<div>${html}${voids}<svg ${SVG}>${svg}<svg>inner</svg></svg></div>`), base: CH };
    // Each element is kept with its text by the sanitiser (the body's two line breaks and the
    // end marker are three more).
    const text = tags(COUNTED.html).map((t) => `${t} text`).join('') + tags(COUNTED.svg).map((t) => `${t} `).join('') + 'inner';
    expect(built(a)).toBe(text.length + 3);
    expect(countTextLength(a)).toBe(built(a));
  });

  it.each([
    ['a CDATA section', '<p><![CDATA[raw text]]> and more</p>'],
    ['MathML', '<p>x <math xmlns="http://www.w3.org/1998/Math/MathML"><mi>x</mi><mo>=</mo><mn>2</mn></math></p>'],
    ['text that reads as markup', '<p>if a &lt;b then</p>'],
    ['an element of another vocabulary', '<epub:switch id="s"><epub:case required-namespace="x"><p>case</p></epub:case><epub:default><p>default</p></epub:default></epub:switch>'],
    ['a custom element', '<my-note>note</my-note>'],
    ['a customised built-in element', '<p is="my-p">text</p>'],
    ['a title in the body', '<title>Title</title><p>x</p>'],
    ['an SVG element outside any svg', '<p>a<svg:text xmlns:svg="http://www.w3.org/2000/svg">b</svg:text></p>'],
    ['a void element with content', '<p>a<br>b</br></p>'],
    ['MathML inside svg', `<svg ${SVG}><math xmlns="http://www.w3.org/1998/Math/MathML"><mi>x</mi></math></svg>`],
  ])('gives up where it cannot follow the sanitiser: %s', (_name, body) => {
    expect(countTextLength({ html: xhtml(body), base: CH })).toBeNull();
  });
});
