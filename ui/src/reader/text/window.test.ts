import { describe, expect, it } from 'vitest';
import { buildChapter, buildWindow, type ChapterAnswer } from './chapters';

const SVG = 'xmlns="http://www.w3.org/2000/svg"';
const xhtml = (body: string) =>
  `<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title>` +
  `<style>p + p { text-indent: 1em }</style></head><body class="calibre">${body}</body></html>`;
const paragraphs = (n: number, from = 0) =>
  Array.from({ length: n }, (_, i) => `<p id="p${from + i}" class="t">Paragraph ${from + i}, the tide <em>came in</em> &amp; the lamps <a href="#p1">were lit</a>.</p>\n`).join('');

// Chapters shaped like real books' around the block a window starts at.
const chapters: [string, string][] = [
  ['paragraphs in one division', `<div class="chapter"><h1>Ten</h1>${paragraphs(400)}</div>`],
  ['paragraphs right in the body', `<h1>Ten</h1>\n${paragraphs(400)}`],
  ['sections, with dropped and pictured content before', `<section id="s1"><h2>One</h2><script>var x = "skipped";</script><style>p{}</style>` +
    `<svg ${SVG} viewBox="0 0 10 10"><text>map</text></svg><!-- note -->${paragraphs(200)}</section>\n<section id="s2"><h2>Two</h2>` +
    `<table><tr><td>cell text</td></tr></table>${paragraphs(200, 200)}</section>`],
];

const opts = (bookCss: boolean, vertical: boolean) => ({ bookId: '0123456789abcdef', bookCss, vertical, onPicture: () => {} });

/** The block of the whole build whose text starts at the n-th paragraph, its offset, depth and sample. */
function breakAt(html: string, id: string, bookCss: boolean, vertical = false) {
  const whole = buildChapter({ html, base: 'OEBPS/ch.xhtml' }, 0, opts(bookCss, vertical));
  const root = bookCss ? whole.el.firstElementChild! : whole.el;
  const block = whole.el.querySelector(`#${id}`)!;
  const first = document.createTreeWalker(block, NodeFilter.SHOW_TEXT).nextNode() as Text;
  const offset = whole.idx.starts[whole.idx.nodes.indexOf(first)];
  let depth = 0;
  for (let p = block.parentNode; p !== root; p = p!.parentNode) depth++;
  return { whole, block, offset, depth, sample: whole.idx.text().slice(offset, offset + 32) };
}

/** An element's place up to the chapter holder: its tag and id, and with `index` its index among its parent's children. */
const path = (el: Element, holder: Element, index: boolean) => {
  const out: string[] = [];
  for (let e: Element | null = el; e && e !== holder; e = e.parentElement) out.push(`${e.localName}#${e.id}${index ? `@${[...e.parentElement!.children].indexOf(e)}` : ''}`);
  return out;
};

describe('a window of a long chapter built on its own', () => {
  for (const [shape, body] of chapters) {
    it.each([
      ['book styles, horizontal', true, false, 'p150'],
      ['book styles, vertical', true, true, 'p150'],
      ['own styles', false, false, 'p150'],
      ['the block just after the first one', true, false, 'p1'],
    ])(`matches the whole build from its block on: ${shape}, %s`, (_name, bookCss, vertical, id) => {
      const html = xhtml(body);
      const at = breakAt(html, id, bookCss, vertical);
      const end = at.offset + 3000;
      const part = buildWindow({ html, base: 'OEBPS/ch.xhtml' }, 0, opts(bookCss, vertical), { offset: at.offset, depth: at.depth, end }, at.sample)!;
      expect(part).not.toBeNull();
      const text = at.whole.idx.text();
      // The whole chapter's text offsets; what stands before the block is one hidden run.
      expect(part.idx.text().slice(at.offset, end)).toBe(text.slice(at.offset, end));
      expect(part.idx.nodes[0].data).toBe(' '.repeat(at.offset));
      expect(part.idx.length).toBeLessThan(text.length);
      // The block and those after it up to the end, as the whole build has them, in the same places.
      const mine = part.el.querySelector(`#${id}`)!;
      expect(mine.parentElement).toBe(part.blocks);
      expect(path(mine, part.el, bookCss)).toEqual(path(at.block, at.whole.el, bookCss));
      for (let a: Element | null = mine, b: Element | null = at.block; a && part.idx.offsetOf(a, 0) < end; a = a.nextElementSibling, b = b!.nextElementSibling) {
        expect(a.outerHTML).toBe(b!.outerHTML);
      }
      // With the book's styles every element before it is there, empty, with its class and id;
      // without them one stands in their place.
      const before = [...part.blocks!.children].slice(0, [...part.blocks!.children].indexOf(mine));
      const named = (e: Element) => `${e.localName}#${e.id}.${e.getAttribute('class') ?? ''}`;
      if (bookCss) expect(before.map(named)).toEqual([...at.block.parentElement!.children].slice(0, before.length).map(named));
      else expect(before.map(named)).toEqual(at.depth === 0 ? ['div#.'] : []);
      expect(before.filter((e) => e.children.length > 0)).toEqual([]);
    });
  }

  it.each([
    ['the sample is not the block\'s text', (a: ReturnType<typeof breakAt>) => ({ ...a, sample: 'Paragraph 999' })],
    ['the offset is inside a block', (a: ReturnType<typeof breakAt>) => ({ ...a, offset: a.offset + 3, sample: a.sample.slice(3) })],
    ['the depth is not the block\'s', (a: ReturnType<typeof breakAt>) => ({ ...a, depth: a.depth + 2 })],
  ])('is not built where %s', (_name, change) => {
    const html = xhtml(chapters[0][1]);
    const at = change(breakAt(html, 'p150', true));
    expect(buildWindow({ html, base: 'OEBPS/ch.xhtml' }, 0, opts(true, false), { offset: at.offset, depth: at.depth, end: at.offset + 3000 }, at.sample)).toBeNull();
  });

  it.each([
    ['a custom element', '<my-note>note</my-note>'],
    ['text that reads as markup', '<p>if a &lt;b then</p>'],
    ['MathML', '<p><math xmlns="http://www.w3.org/1998/Math/MathML"><mi>x</mi></math></p>'],
  ])('is not built where the markup before the block has %s', (_name, odd) => {
    const html = xhtml(`<div class="chapter">${odd}${paragraphs(400)}</div>`);
    const at = breakAt(html, 'p150', true);
    const answer: ChapterAnswer = { html, base: 'OEBPS/ch.xhtml' };
    expect(buildWindow(answer, 0, opts(true, false), { offset: at.offset, depth: at.depth, end: at.offset + 3000 }, at.sample)).toBeNull();
  });
});
