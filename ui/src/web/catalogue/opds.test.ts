import { describe, expect, it, vi } from 'vitest';
import { expandSearchTemplate, formatLabel, OpdsError, parseOpdsFeed, parseOpdsFeedInSlices, resolveLink } from './opds';

const BASE = 'https://books.example/opds-catalogs/root.xml';
const NAV_TYPE = 'application/atom+xml;profile=opds-catalog;kind=acquisition';

// A navigation feed shaped like the root catalogue example of OPDS 1.2.
const ROOT = `<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <id>urn:uuid:2853dacf-ed79-42f5-8e8a-a7bb3d1ae6a2</id>
  <link rel="self" href="/opds-catalogs/root.xml" type="application/atom+xml;profile=opds-catalog;kind=navigation"/>
  <link rel="start" href="/opds-catalogs/root.xml" type="application/atom+xml;profile=opds-catalog;kind=navigation"/>
  <link rel="search" href="/opds-catalogs/opensearch.xml" type="application/opensearchdescription+xml"/>
  <title>OPDS Catalog Root Example</title>
  <updated>2010-01-10T10:03:10Z</updated>
  <author><name>Spec Writer</name><uri>http://opds-spec.org</uri></author>
  <entry>
    <title>Popular Publications</title>
    <link rel="http://opds-spec.org/sort/popular" href="/opds-catalogs/popular.xml" type="${NAV_TYPE}"/>
    <updated>2010-01-10T10:01:01Z</updated>
    <id>urn:uuid:d49e8018-a0e0-499e-9409-3e2f5f5b3a75</id>
    <content type="text">Popular publications from this catalog based on downloads.</content>
  </entry>
  <entry>
    <title>New Publications</title>
    <link rel="http://opds-spec.org/sort/new" href="/opds-catalogs/new.xml" type="${NAV_TYPE}"/>
    <updated>2010-01-10T10:02:00Z</updated>
    <id>urn:uuid:d49e8018-a0e0-499e-9409-3e2f5f5b3a76</id>
    <content type="text">Recent publications from this catalog.</content>
  </entry>
  <entry>
    <title>Unpopular Publications</title>
    <link rel="subsection" href="/opds-catalogs/unpopular.xml" type="${NAV_TYPE}"/>
    <updated>2010-01-10T10:01:00Z</updated>
    <id>urn:uuid:d49e8018-a0e0-499e-9409-3e2f5f5b3a77</id>
    <content type="text">Publications that could use some love.</content>
  </entry>
</feed>`;

// An acquisition feed shaped like the OPDS 1.2 example: two free formats, a buy-only entry.
const UNPOPULAR = `<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:dc="http://purl.org/dc/terms/"
      xmlns:opds="http://opds-spec.org/2010/catalog">
  <id>urn:uuid:433a5d6a-0b8c-4933-af65-4ca4f02763eb</id>
  <link rel="self" href="/opds-catalogs/unpopular.xml" type="${NAV_TYPE}"/>
  <link rel="up" href="/opds-catalogs/root.xml" type="application/atom+xml;profile=opds-catalog;kind=navigation"/>
  <link rel="next" href="/opds-catalogs/unpopular.xml?page=2" type="${NAV_TYPE}"/>
  <title>Unpopular Publications</title>
  <updated>2010-01-10T10:01:11Z</updated>
  <entry>
    <title>Bob, Son of Bob</title>
    <id>urn:uuid:6409a00b-7bf2-405e-826c-3fdff0fd0734</id>
    <updated>2010-01-10T10:01:11Z</updated>
    <author><name>Bob the Recursive</name><uri>http://opds-spec.org/authors/1285</uri></author>
    <dc:language>en</dc:language>
    <dc:issued>1917</dc:issued>
    <category scheme="http://www.bisg.org/standards/bisac_subject/" term="FIC020000" label="Men's Adventure"/>
    <summary type="text">The story of the son of the Bob and the gallant part he played in the lives of a man and a woman.</summary>
    <link rel="http://opds-spec.org/image" href="/covers/4561.lrg.png" type="image/png"/>
    <link rel="http://opds-spec.org/image/thumbnail" href="/covers/4561.thmb.gif" type="image/gif"/>
    <link rel="alternate" href="/opds-catalogs/entries/4571.complete.xml"
          type="application/atom+xml;type=entry;profile=opds-catalog" title="Complete Catalog Entry for Bob, Son of Bob"/>
    <link rel="http://opds-spec.org/acquisition" href="/content/free/4561.epub" type="application/epub+zip"/>
    <link rel="http://opds-spec.org/acquisition" href="/content/free/4561.mobi" type="application/x-mobipocket-ebook"/>
  </entry>
  <entry>
    <title>Modern Online Philately</title>
    <id>urn:uuid:7b595b0c-e15c-4755-bf9a-b7019f5c1dab</id>
    <author><name>Stampy McGee</name></author>
    <author><name>Alice McGee</name></author>
    <author><name>Harold McGee</name></author>
    <updated>2010-01-10T10:01:10Z</updated>
    <content type="text">The definitive reference for the web-curious philatelist.</content>
    <link rel="http://opds-spec.org/image" href="/covers/11241.lrg.jpg" type="image/jpeg"/>
    <link rel="http://opds-spec.org/acquisition/buy" href="/content/buy/11241.epub" type="application/epub+zip">
      <opds:price currencycode="USD">18.99</opds:price>
    </link>
  </entry>
</feed>`;

const feed = (entries: string, head = '') =>
  `<feed xmlns="http://www.w3.org/2005/Atom"><title>T</title>${head}${entries}</feed>`;
const entry = (inner: string) => `<entry><title>E</title><id>e1</id>${inner}</entry>`;
const acq = (href: string, type = 'application/epub+zip', rel = 'http://opds-spec.org/acquisition') =>
  `<link rel="${rel}" href="${href}" type="${type}"/>`;

describe('formatLabel', () => {
  it.each([
    ['application/epub+zip', '/b.bin', 'EPUB'],
    ['APPLICATION/PDF', '/b', 'PDF'],
    ['application/vnd.comicbook+zip', '/b', 'CBZ'],
    ['application/x-cbz', '/b', 'CBZ'],
    ['application/vnd.comicbook-rar', '/b', 'CBR'],
    ['application/x-rar-compressed', '/b', 'CBR'],
    ['application/x-mobipocket-ebook', '/b', 'MOBI'],
    ['application/x-mobi8-ebook', '/b', 'MOBI'],
    ['application/x-fictionbook+xml; fb2', '/b', 'FB2'],
    ['text/plain; charset=utf-8', '/b', 'TXT'],
    ['application/zip', '/b', 'ZIP'],
    ['text/html', '/b', 'HTML'],
    // The address's extension comes before the media type's name.
    ['application/octet-stream', 'https://x/get/book.azw3?x=1', 'AZW3'],
    ['application/vnd.amazon.ebook', 'https://x/get/7', 'VND.AMAZON.EBOOK'],
    ['application/x-foo+xml; q=1', 'https://x/get/7', 'X-FOO'],
    ['', 'https://x/get/7', 'FILE'],
  ])('%s at %s → %s', (type, url, label) => {
    expect(formatLabel(type, url)).toBe(label);
  });
});

describe('resolveLink', () => {
  it.each([
    ['/covers/1.png', false, 'https://books.example/covers/1.png'],
    ['  next.xml ', false, 'https://books.example/opds-catalogs/next.xml'],
    ['', false, null],
    ['javascript:alert(1)', true, null],
    ['ftp://books.example/a.epub', false, null],
    ['data:image/png;base64,iVBORw0KGgo=', true, 'data:image/png;base64,iVBORw0KGgo='],
    ['data:image/png;base64,iVBORw0KGgo=', false, null],
    ['data:text/html,<script>alert(1)</script>', true, null],
    ['http://[bad', false, null],
  ])('%j (image data %s) → %j', (href, data, out) => {
    expect(resolveLink(href, BASE, data)).toBe(out);
  });
});

describe('parseOpdsFeed', () => {
  it('reads a navigation feed into sub-lists and an OpenSearch description', () => {
    const page = parseOpdsFeed(ROOT, BASE);
    expect(page.title).toBe('OPDS Catalog Root Example');
    expect(page.books).toEqual([]);
    expect(page.navigation).toEqual([
      { title: 'Popular Publications', url: 'https://books.example/opds-catalogs/popular.xml', summary: 'Popular publications from this catalog based on downloads.' },
      { title: 'New Publications', url: 'https://books.example/opds-catalogs/new.xml', summary: 'Recent publications from this catalog.' },
      { title: 'Unpopular Publications', url: 'https://books.example/opds-catalogs/unpopular.xml', summary: 'Publications that could use some love.' },
    ]);
    expect(page.next).toBeNull();
    expect(page.searchTemplate).toBe('opensearch:https://books.example/opds-catalogs/opensearch.xml');
  });

  it('reads an acquisition feed into books, dropping the buy-only entry', () => {
    const page = parseOpdsFeed(UNPOPULAR, 'https://books.example/opds-catalogs/unpopular.xml');
    expect(page.next).toBe('https://books.example/opds-catalogs/unpopular.xml?page=2');
    expect(page.navigation).toEqual([]);
    expect(page.books).toEqual([{
      id: 'urn:uuid:6409a00b-7bf2-405e-826c-3fdff0fd0734',
      title: 'Bob, Son of Bob',
      author: 'Bob the Recursive',
      coverUrl: 'https://books.example/covers/4561.thmb.gif',
      summary: 'The story of the son of the Bob and the gallant part he played in the lives of a man and a woman.',
      language: 'en',
      formats: [
        { label: 'EPUB', url: 'https://books.example/content/free/4561.epub', mime: 'application/epub+zip' },
        { label: 'MOBI', url: 'https://books.example/content/free/4561.mobi', mime: 'application/x-mobipocket-ebook' },
      ],
      source: 'opds',
    }]);
  });

  it.each([
    ['text that is no XML', 'no feed <'],
    ['an RSS document', '<rss version="2.0"><channel><title>x</title></channel></rss>'],
    ['an HTML page', '<html><body><p>hello</p></body></html>'],
  ])('refuses %s as invalid-feed', (_what, text) => {
    expect(() => parseOpdsFeed(text, BASE)).toThrow(OpdsError);
    try {
      parseOpdsFeed(text, BASE);
    } catch (e) {
      expect((e as OpdsError).code).toBe('invalid-feed');
    }
  });

  it('falls back to the address and the em dash for missing titles, the title for a missing id', () => {
    const page = parseOpdsFeed(`<feed xmlns="http://www.w3.org/2005/Atom"><entry>${acq('/a.epub')}</entry></feed>`, BASE);
    expect(page.title).toBe(BASE);
    expect(page.books[0]).toMatchObject({ id: '—', title: '—', author: null, summary: null, language: null });
  });

  it.each<[string, string, { books: number; navigation: number }]>([
    ['a subsection link alone is a sub-list', '<link rel="subsection" href="/sub.xml"/>', { books: 0, navigation: 1 }],
    ['an acquisition and a subsection link make a book', `${acq('/a.epub')}<link rel="subsection" href="/sub.xml"/>`, { books: 1, navigation: 0 }],
    ['a featured marker is a sub-list', '<link rel="http://opds-spec.org/featured" href="/f.xml"/>', { books: 0, navigation: 1 }],
    ['a buy link alone is dropped', acq('/buy.epub', 'application/epub+zip', 'http://opds-spec.org/acquisition/buy'), { books: 0, navigation: 0 }],
    ['a subscribe link alone is dropped', acq('/s.epub', 'application/epub+zip', 'http://opds-spec.org/acquisition/subscribe'), { books: 0, navigation: 0 }],
    ['an open-access link is a download', acq('/o.epub', 'application/epub+zip', 'http://opds-spec.org/acquisition/open-access'), { books: 1, navigation: 0 }],
    ['a plain alternate page is dropped', '<link rel="alternate" href="/about.html" type="text/html"/>', { books: 0, navigation: 0 }],
    ['a javascript acquisition is dropped', acq('javascript:alert(1)'), { books: 0, navigation: 0 }],
  ])('%s', (_what, links, counts) => {
    const page = parseOpdsFeed(feed(entry(links)), BASE);
    expect({ books: page.books.length, navigation: page.navigation.length }).toEqual(counts);
  });

  it('keeps one format per download address', () => {
    const page = parseOpdsFeed(feed(entry(acq('/a.epub') + acq('/a.epub', 'application/x-other'))), BASE);
    expect(page.books[0].formats).toEqual([{ label: 'EPUB', url: 'https://books.example/a.epub', mime: 'application/epub+zip' }]);
  });

  it.each([
    ['an escaped ampersand', '<summary>Tom &amp;amp; Jerry</summary>', 'Tom & Jerry'],
    ['an HTML paragraph', '<summary type="html">&lt;p&gt;Hi&lt;/p&gt;</summary>', 'Hi'],
    ['markup that would run as live HTML', '<content type="html">&lt;img src=x onerror="window.__ran=1"&gt;Safe</content>', 'Safe'],
    ['content when there is no summary', '<content type="text">  Plain  </content>', 'Plain'],
    ['nothing when the HTML holds no text', '<summary type="html">&lt;br&gt;</summary>', null],
  ])('turns %s into text', (_what, xml, text) => {
    const page = parseOpdsFeed(feed(entry(acq('/a.epub') + xml)), BASE);
    expect(page.books[0].summary).toBe(text);
    expect((window as unknown as { __ran?: number }).__ran).toBeUndefined();
  });

  it.each([
    ['a thumbnail as image data', '<link rel="http://opds-spec.org/image/thumbnail" href="data:image/png;base64,AAAA"/>', 'data:image/png;base64,AAAA'],
    ['image data under a non-image relation', '<link rel="related" href="data:image/png;base64,AAAA"/>', null],
    ['the thumbnail over the cover', '<link rel="http://opds-spec.org/image/thumbnail" href="/t.jpg"/><link rel="http://opds-spec.org/image" href="/c.jpg"/>', 'https://books.example/t.jpg'],
    ['an old-style cover', '<link rel="http://opds-spec.org/cover" href="/old.jpg"/>', 'https://books.example/old.jpg'],
    ['the later of two covers', '<link rel="http://opds-spec.org/image" href="/1.jpg"/><link rel="http://opds-spec.org/image" href="/2.jpg"/>', 'https://books.example/2.jpg'],
  ])('takes %s as the cover', (_what, links, cover) => {
    const page = parseOpdsFeed(feed(entry(acq('/a.epub') + links)), BASE);
    expect(page.books[0].coverUrl).toBe(cover);
  });

  it('joins several authors and skips empty names', () => {
    const page = parseOpdsFeed(feed(entry(`${acq('/a.epub')}<author><name>A</name></author><author><name> </name></author><author><name>B</name></author>`)), BASE);
    expect(page.books[0].author).toBe('A, B');
  });

  it.each([
    ['a relative template, kept with its parameters', '<link rel="search" href="/search?q={searchTerms}&amp;p={startPage?}" type="application/atom+xml"/>',
      'https://books.example/search?q={searchTerms}&p={startPage?}'],
    ['a template in the path', '<link rel="search" href="find/{searchTerms}/{startPage?}"/>', 'https://books.example/opds-catalogs/find/{searchTerms}/{startPage?}'],
    ['an absolute template as written', '<link rel="search" href="https://s.example/?q={searchTerms}"/>', 'https://s.example/?q={searchTerms}'],
    ['no search link', '', null],
  ])('reads %s', (_what, head, template) => {
    expect(parseOpdsFeed(feed('', head), BASE).searchTemplate).toBe(template);
  });

  it('reads a long page in slices into the same page, telling its start', async () => {
    const entries = Array.from({ length: 901 }, (_, i) =>
      i % 3 === 0 ? `<entry><title>N${i}</title><link rel="subsection" href="/n/${i}"/></entry>` : `<entry><title>B${i}</title><id>b${i}</id>${acq(`/b/${i}.epub`)}</entry>`);
    const text = feed(entries.join(''), '<link rel="next" href="/p2"/>');
    const starts: { books: number; navigation: number }[] = [];
    const sliced = await parseOpdsFeedInSlices(text, BASE, (p) => starts.push({ books: p.books.length, navigation: p.navigation.length }));
    expect(sliced).toEqual(parseOpdsFeed(text, BASE));
    // The start is shown once, after the first 400 entries.
    expect(starts).toEqual([{ books: 266, navigation: 134 }]);
    expect([sliced.books.length, sliced.navigation.length, sliced.books[599].title]).toEqual([600, 301, 'B899']);
    await expect(parseOpdsFeedInSlices('<rss/>', BASE)).rejects.toMatchObject({ code: 'invalid-feed' });
  });

  it('takes the later of two next links', () => {
    const page = parseOpdsFeed(feed('', '<link rel="next" href="/2"/><link rel="next" href="/3"/>'), BASE);
    expect(page.next).toBe('https://books.example/3');
  });
});

describe('expandSearchTemplate', () => {
  it('fills the terms and the paging parameters and drops other optional ones', async () => {
    const page = parseOpdsFeed(feed('', '<link rel="search" href="/search?q={searchTerms}&amp;p={startPage?}&amp;x={language?}"/>'), BASE);
    expect(await expandSearchTemplate(page.searchTemplate!, 'a b')).toBe('https://books.example/search?q=a%20b&p=1&x=');
    expect(await expandSearchTemplate('https://s.example/?q={searchTerms}&i={startIndex}&n={count?}&r={required}', 'x&y'))
      .toBe('https://s.example/?q=x%26y&i=0&n=50&r={required}');
  });

  it('reads the template of an OpenSearch description, preferring the Atom one', async () => {
    const description = `<?xml version="1.0"?>
      <OpenSearchDescription xmlns="http://a9.com/-/spec/opensearch/1.1/">
        <ShortName>Books</ShortName>
        <Url type="text/html" template="/html?q={searchTerms}"/>
        <Url type="application/atom+xml;profile=opds-catalog" template="/opds/search/{searchTerms}?start={startIndex?}"/>
      </OpenSearchDescription>`;
    const fetchText = vi.fn(async () => description);
    const url = await expandSearchTemplate('opensearch:https://books.example/desc/os.xml', 'war peace', fetchText);
    expect(fetchText).toHaveBeenCalledWith('https://books.example/desc/os.xml');
    expect(url).toBe('https://books.example/opds/search/war%20peace?start=0');
  });

  it.each([
    ['no Url element', '<OpenSearchDescription xmlns="http://a9.com/-/spec/opensearch/1.1/"/>'],
    ['a Url without template', '<OpenSearchDescription><Url type="application/atom+xml"/></OpenSearchDescription>'],
    ['no XML', 'not xml <'],
  ])('fails with no-search for a description with %s', async (_what, text) => {
    await expect(expandSearchTemplate('opensearch:https://books.example/os.xml', 'a', async () => text))
      .rejects.toMatchObject({ code: 'no-search' });
  });
});
