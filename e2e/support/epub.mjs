// EPUB files written by the tests and benchmarks: a ZIP writer with stored entries and an EPUB 3
// laid out as Sigil and most producers do (OEBPS/, a nav document, text in Text/).
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
export function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
/** Stored entries [name, text or bytes]; `utf8Names` sets the flag that names are UTF-8. */
export function zip(entries, { utf8Names = false } = {}) {
  const flags = utf8Names ? 0x0800 : 0;
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const data = Buffer.isBuffer(text) ? text : Buffer.from(text, 'utf8');
    const nameBuf = Buffer.from(name, 'utf8');
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(flags, 6);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(flags, 8);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBuf, data);
    centrals.push(central, nameBuf);
    offset += 30 + nameBuf.length + data.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

const MEDIA = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', svg: 'image/svg+xml', css: 'text/css' };

const page = (title, body, head = '', lang = 'en') => `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE html>
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops" lang="${lang}" xml:lang="${lang}">
<head><meta charset="utf-8"/><title>${title}</title>${head}</head>
<body>${body}</body></html>`;

/**
 * An EPUB 3 with one chapter file per entry of `chapters` ({title, body, head?, sub?}); `meta` is
 * added to the package's metadata, `rtl` sets the spine's direction and `files` ({path under
 * OEBPS/: bytes}) adds resources such as pictures to the book and its manifest.
 */
export function epub({ title, lang = 'en', chapters, css = '', meta = '', rtl = false, files = {} }) {
  const manifest = chapters.map((c, i) => `<item id="c${i}" href="Text/ch${i + 1}.xhtml" media-type="application/xhtml+xml"/>`).join('') +
    Object.keys(files).map((path, i) => `<item id="f${i}" href="${path}" media-type="${MEDIA[path.split('.').pop()] ?? 'application/octet-stream'}"/>`).join('');
  const spine = chapters.map((_, i) => `<itemref idref="c${i}"/>`).join('');
  const nav = chapters
    .map((c, i) => `<li><a href="Text/ch${i + 1}.xhtml">${c.title}</a>${c.sub ? `<ol><li><a href="Text/ch${i + 1}.xhtml#${c.sub.id}">${c.sub.title}</a></li></ol>` : ''}</li>`)
    .join('');
  return zip([
    ['mimetype', 'application/epub+zip'],
    ['META-INF/container.xml', '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>'],
    ['OEBPS/content.opf', `<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="uid">urn:uuid:${title.length}-test</dc:identifier><dc:title>${title}</dc:title><dc:creator>Test Author</dc:creator><dc:language>${lang}</dc:language>${meta}</metadata><manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/><item id="css" href="Styles/book.css" media-type="text/css"/>${manifest}</manifest><spine${rtl ? ' page-progression-direction="rtl"' : ''}>${spine}</spine></package>`],
    ['OEBPS/nav.xhtml', page('Contents', `<nav epub:type="toc"><ol>${nav}</ol></nav>`)],
    ['OEBPS/Styles/book.css', css],
    ...chapters.map((c, i) => [`OEBPS/Text/ch${i + 1}.xhtml`, page(c.title, c.body, c.head ?? '<link rel="stylesheet" href="../Styles/book.css"/>', lang)]),
    ...Object.entries(files).map(([path, bytes]) => [`OEBPS/${path}`, bytes]),
  ]);
}


/** An EPUB of one chapter, "One": the title as its heading, then `body`. */
export const shortEpub = (title, body) => epub({ title, chapters: [{ title: 'One', body: `<h1>${title}</h1>${body}` }] });
