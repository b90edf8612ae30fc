// Regenerates content_disposition_cases.json: run with npm "content-disposition@3.1.0" installed beside it.
// It checks that the header the remote sends for each name reads back as that name in a widely used parser.
const cd = require('content-disposition');
const names = ["Moby Dick.epub", "한국어 책.epub", "say \"hi\".pdf", "back\\slash.txt", "ünïcödé.pdf",
  "100% (draft).epub", "semi;colon,comma.epub", "emoji 📚.cbz", "plain.txt", "a'b.md"];
function ours(name) {
  let ascii = "";
  for (const ch of name) {
    const c = ch.codePointAt(0);
    ascii += (ch === "\\" || ch === '"') ? "_" : (c >= 0x20 && c <= 0x7e ? ch : "_");
  }
  let pct = "";
  for (const b of Buffer.from(name, "utf8")) {
    const ch = String.fromCharCode(b);
    pct += /[A-Za-z0-9]/.test(ch) ? ch : "%" + b.toString(16).toUpperCase().padStart(2, "0");
  }
  return `attachment; filename="${ascii}"; filename*=UTF-8''${pct}`;
}
const out = names.map(name => {
  const header = ours(name);
  const parsed = cd.parse(header);
  return { name, header, type: parsed.type, filename: parsed.parameters.filename };
});
console.log(JSON.stringify({ parser: "content-disposition@" + JSON.parse(require("fs").readFileSync("node_modules/content-disposition/package.json")).version, cases: out }, null, 1));
