// Writes small real PDF files for the tests and benchmarks: pages of text in a standard font, an
// outline, links to addresses and to pages, and optionally an uncompressed picture on every page
// (to make large files). Plain PDF 1.4 syntax with a correct cross-reference table.

const esc = (s) => s.replace(/[\\()]/g, (c) => `\\${c}`).replace(/[^\x20-\x7e]/g, '?');

/**
 * pages: [{ lines: [string], links: [{ rect: [x1, y1, x2, y2], url } | { rect, page }] }]
 * outline: [{ title, page, children: [...] }]
 * pageImage: (page index) => an RGB picture ({ width, height, data: Buffer }) drawn on that page, optional
 */
export function makePdf({ pages, outline = [], pageImage = null, width = 612, height = 792 }) {
  const objects = []; // index 0 is object 1
  const add = (body) => {
    objects.push(body);
    return objects.length;
  };
  const reserve = () => add(null);
  const set = (n, body) => {
    objects[n - 1] = body;
  };

  const catalog = reserve();
  const pagesObj = reserve();
  const outlines = outline.length ? reserve() : 0;
  const font = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>');

  const pageRefs = pages.map(() => reserve());
  pages.forEach((p, i) => {
    const image = pageImage?.(i);
    const imageObj = image
      ? add({ dict: `<< /Type /XObject /Subtype /Image /Width ${image.width} /Height ${image.height} /ColorSpace /DeviceRGB /BitsPerComponent 8`, data: image.data })
      : 0;
    let text = 'BT /F1 14 Tf 16 TL 56 ' + (height - 72) + ' Td\n';
    for (const line of p.lines) text += `(${esc(line)}) Tj T*\n`;
    text += 'ET\n';
    if (imageObj) text = `q 200 0 0 200 ${width - 256} 56 cm /Im1 Do Q\n` + text;
    const content = add({ dict: '<<', data: Buffer.from(text, 'latin1') });
    const annots = (p.links ?? []).map((l) => {
      const action = l.url
        ? `/A << /S /URI /URI (${esc(l.url)}) >>`
        : `/Dest [${pageRefs[l.page]} 0 R /Fit]`;
      return add(`<< /Type /Annot /Subtype /Link /Rect [${l.rect.join(' ')}] /Border [0 0 0] ${action} >>`);
    });
    const res = `/Resources << /Font << /F1 ${font} 0 R >>${imageObj ? ` /XObject << /Im1 ${imageObj} 0 R >>` : ''} >>`;
    set(pageRefs[i], `<< /Type /Page /Parent ${pagesObj} 0 R /MediaBox [0 0 ${width} ${height}] ${res} /Contents ${content} 0 R${annots.length ? ` /Annots [${annots.map((a) => `${a} 0 R`).join(' ')}]` : ''} >>`);
  });
  set(pagesObj, `<< /Type /Pages /Count ${pages.length} /Kids [${pageRefs.map((r) => `${r} 0 R`).join(' ')}] >>`);

  if (outlines) {
    const build = (items, parent) => {
      const refs = items.map(() => reserve());
      items.forEach((item, i) => {
        const kids = item.children?.length ? build(item.children, refs[i]) : null;
        let d = `<< /Title (${esc(item.title)}) /Parent ${parent} 0 R /Dest [${pageRefs[item.page]} 0 R /Fit]`;
        if (i > 0) d += ` /Prev ${refs[i - 1]} 0 R`;
        if (i < items.length - 1) d += ` /Next ${refs[i + 1]} 0 R`;
        if (kids) d += ` /First ${kids[0]} 0 R /Last ${kids[kids.length - 1]} 0 R /Count ${kids.length}`;
        set(refs[i], `${d} >>`);
      });
      return refs;
    };
    const top = build(outline, outlines);
    set(outlines, `<< /Type /Outlines /First ${top[0]} 0 R /Last ${top[top.length - 1]} 0 R /Count ${top.length} >>`);
  }
  set(catalog, `<< /Type /Catalog /Pages ${pagesObj} 0 R${outlines ? ` /Outlines ${outlines} 0 R /PageMode /UseOutlines` : ''} >>`);

  const chunks = [Buffer.from('%PDF-1.4\n%\xe2\xe3\xcf\xd3\n', 'latin1')];
  let size = chunks[0].length;
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(size);
    let buf;
    if (typeof body === 'string') buf = Buffer.from(`${i + 1} 0 obj\n${body}\nendobj\n`, 'latin1');
    else {
      const head = body.dict === '<<' ? `<< /Length ${body.data.length} >>` : `${body.dict} /Length ${body.data.length} >>`;
      buf = Buffer.concat([Buffer.from(`${i + 1} 0 obj\n${head}\nstream\n`, 'latin1'), body.data, Buffer.from('\nendstream\nendobj\n', 'latin1')]);
    }
    chunks.push(buf);
    size += buf.length;
  });
  let xref = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) xref += `${String(off).padStart(10, '0')} 00000 n \n`;
  xref += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${size}\n%%EOF\n`;
  chunks.push(Buffer.from(xref, 'latin1'));
  return Buffer.concat(chunks);
}

/** A grey-and-colour gradient picture of the given size, uncompressed RGB. */
export function gradientImage(width, height, seed = 0) {
  const data = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 3;
      data[o] = (x + seed) & 255;
      data[o + 1] = (y * 2 + seed) & 255;
      data[o + 2] = (x ^ y) & 255;
    }
  }
  return { width, height, data };
}
