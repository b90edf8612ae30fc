// Comic pages and CBZ archives written by the tests and benchmarks: RGB PNG pages drawn from
// rectangles, and a ZIP with stored entries as archivers write them.
import { crc32, deflateSync } from 'node:zlib';
import { zip } from './epub.mjs';

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

/** A PNG page of `width` × `height` in `paper`, with rectangles {x, y, w, h, rgb} painted over it. */
export function drawPage(width, height, { paper = [255, 255, 255], rects = [] } = {}) {
  const row = 1 + width * 3;
  const raw = Buffer.alloc(row * height);
  for (let y = 0; y < height; y++) {
    raw[y * row] = 0;
    for (let x = 0; x < width; x++) raw.set(paper, y * row + 1 + x * 3);
  }
  for (const r of rects) {
    for (let y = Math.max(0, r.y); y < Math.min(height, r.y + r.h); y++) {
      for (let x = Math.max(0, r.x); x < Math.min(width, r.x + r.w); x++) raw.set(r.rgb, y * row + 1 + x * 3);
    }
  }
  return encodePng(width, height, raw);
}

/** An RGB PNG of `width` × `height` from its filtered rows: `raw` holds, per row, a filter byte then RGB. */
export function encodePng(width, height, raw) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 1 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** A page with a 2 × 3 grid of dark panels on white (margins and gutters of `gutter` px). */
export function panelGridPage(width, height, gutter = 30) {
  const pw = (width - 3 * gutter) / 2;
  const ph = (height - 4 * gutter) / 3;
  const rects = [];
  for (let r = 0; r < 3; r++) {
    for (let c = 0; c < 2; c++) {
      rects.push({ x: Math.round(gutter + c * (pw + gutter)), y: Math.round(gutter + r * (ph + gutter)), w: Math.round(pw), h: Math.round(ph), rgb: [30 + 30 * r, 40, 90 + 60 * c] });
    }
  }
  return drawPage(width, height, { rects });
}

/** A ZIP archive of stored entries [{name, data}], in the given order. */
export function makeZip(entries) {
  return zip(entries.map(({ name, data }) => [name, data]), { utf8Names: true });
}
