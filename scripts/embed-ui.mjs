// Turns the interface's build output into the embedded front-end file table.
// usage: node embed-ui.mjs <dist folder> <output folder>
import { existsSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import { homedir } from 'node:os';
import { join, relative } from 'node:path';
import { brotliCompressSync, brotliDecompressSync, constants } from 'node:zlib';
import { createHash } from 'node:crypto';

const [dist, out] = process.argv.slice(2);
mkdirSync(out, { recursive: true });

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}

const files = walk(dist)
  .map((p) => ({ p, key: '/' + relative(dist, p).split('\\').join('/') }))
  .filter((f) => !f.key.endsWith('.map'))
  .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));

// Brotli at its best quality takes most of this step; a file's packed form is kept by its hash in
// the cache folder beside the compiler cache, so an unchanged file is packed once per machine.
const cacheDir = join(process.env.XDG_CACHE_HOME || join(homedir(), '.cache'), 'orvel-reader', 'ui-brotli');
function compress(raw) {
  const name = join(cacheDir, createHash('sha256').update(raw).digest('hex') + '.br');
  if (existsSync(name)) {
    try {
      const kept = readFileSync(name);
      if (brotliDecompressSync(kept).equals(raw)) return kept;
    } catch {
      // Packed again below.
    }
  }
  const packed = brotliCompressSync(raw, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length },
  });
  try {
    mkdirSync(cacheDir, { recursive: true });
    const tmp = `${name}.${process.pid}.tmp`;
    writeFileSync(tmp, packed);
    renameSync(tmp, name);
  } catch {
    // A cache that cannot be written only costs the next build this time again.
  }
  return packed;
}

const chunks = [];
let offset = 0;
const entries = [];
const hashes = [];
for (const f of files) {
  const raw = readFileSync(f.p);
  const packed = compress(raw);
  entries.push({ key: f.key, offset, size: packed.length });
  chunks.push(packed);
  offset += packed.length;
  if (/\.(m?js)$/.test(f.key)) {
    hashes.push(`'sha256-${createHash('sha256').update(raw).digest('base64')}'`);
  }
}
writeFileSync(join(out, 'ui_assets.bin'), Buffer.concat(chunks));
writeFileSync(
  join(out, 'ui_assets.S'),
  `  .section .rodata\n  .global orvel_ui_blob\n  .balign 16\norvel_ui_blob:\n  .incbin "${join(out, 'ui_assets.bin')}"\n  .byte 0\n  .section .note.GNU-stack,"",@progbits\n`,
);
const esc = (s) => JSON.stringify(s);
writeFileSync(
  join(out, 'ui_assets.cpp'),
  `// Generated from the interface build; do not edit.
#include "shell/assets.h"
extern "C" const unsigned char orvel_ui_blob[];
namespace orvel::shell {
namespace {
const AssetEntry k_files[] = {
${entries.map((e) => `  {${esc(e.key)}, orvel_ui_blob + ${e.offset}, ${e.size}},`).join('\n')}
};
const std::string_view k_script_hashes[] = {
${hashes.map((h) => `  ${esc(h)},`).join('\n')}
  ""
};
}  // namespace
FrontEndAssets embedded_assets() {
  return FrontEndAssets{std::span<const AssetEntry>(k_files), std::span<const std::string_view>(k_script_hashes, ${hashes.length})};
}
}  // namespace orvel::shell
`,
);
