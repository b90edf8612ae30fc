// The character maps and standard fonts PDF.js needs for files that do not embed them (CJK text
// in particular), served from the interface's own files. Only names in these tables are fetched.
const cmaps = import.meta.glob<string>('../../../node_modules/pdfjs-dist/cmaps/*.bcmap', { query: '?url', import: 'default', eager: true });
const fonts = import.meta.glob<string>(
  ['../../../node_modules/pdfjs-dist/standard_fonts/*.pfb', '../../../node_modules/pdfjs-dist/standard_fonts/*.ttf'],
  { query: '?url', import: 'default', eager: true },
);

const byName = (table: Record<string, string>) =>
  new Map(Object.entries(table).map(([path, url]) => [path.slice(path.lastIndexOf('/') + 1), url]));
const cmapUrls = byName(cmaps);
const fontUrls = byName(fonts);

async function bytes(url: string | undefined, what: string): Promise<Uint8Array> {
  if (!url) throw new Error(`pdf: no ${what}`);
  const res = await fetch(url);
  if (!res.ok) throw new Error(`pdf: ${what} ${res.status}`);
  return new Uint8Array(await res.arrayBuffer());
}

export class BundledCMaps {
  async fetch({ name }: { name: string }) {
    return { cMapData: await bytes(cmapUrls.get(`${name}.bcmap`), `character map ${name}`), isCompressed: true };
  }
}

export class BundledFonts {
  async fetch({ filename }: { filename: string }) {
    return bytes(fontUrls.get(filename), `font ${filename}`);
  }
}
