// A PDF shaped like the documents people read, printed by Chromium (Skia's PDF writer, as
// browsers and office programs write them): chapters of serif body text with sans headings, code,
// a Korean passage in an embedded CJK font subset, tables, and a JPEG photograph every few pages.
const WORDS = ('harbour ferry lights pier captain logbook storm cargo winter gull water quay dawn tide rope '
  + 'lantern deck mast sail anchor current channel beacon island coast shore wave wind salt voyage chart '
  + 'compass keel hull rudder crew signal morning evening northern southern distant quiet heavy bright')
  .split(' ');
const KOREAN = '항구의 불빛이 하나둘 켜지는 동안 여객선은 부두에서 기다렸고, 늙은 선장은 낡은 항해 일지를 소리 내어 읽었다. '
  + '폭풍과 잃어버린 화물, 그리고 길었던 겨울에 관한 이야기였다.';

/** Text of `n` pseudo-words from the seeded generator `rand`, as sentences. */
function prose(rand, n) {
  let out = '';
  for (let i = 0; i < n; i++) {
    const w = WORDS[Math.floor(rand() * WORDS.length)];
    const start = i === 0 || out.endsWith('. ');
    out += (start ? w[0].toUpperCase() + w.slice(1) : w) + (rand() < 0.08 || i === n - 1 ? '. ' : rand() < 0.1 ? ', ' : ' ');
  }
  return out.trim();
}

function seeded(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function bookHtml(chapters, pictures) {
  const rand = seeded(7);
  let body = '';
  let pic = 0;
  for (let c = 1; c <= chapters; c++) {
    body += `<h1>Chapter ${c}: ${prose(rand, 4).replace(/\.$/, '')}</h1>`;
    for (let p = 0; p < 36; p++) {
      body += `<p>${prose(rand, 70 + Math.floor(rand() * 60))}</p>`;
      if (p % 9 === 4) body += `<figure><img src="${pictures[pic++ % pictures.length]}"><figcaption>Figure ${c}.${p}: ${prose(rand, 8)}</figcaption></figure>`;
      if (p === 12) body += `<p lang="ko" class="ko">${KOREAN} ${KOREAN}</p>`;
      if (p === 20) body += `<pre>const tide = chart.at(${c}, ${p});\nif (tide.height > 2.4) crew.signal('${WORDS[c % WORDS.length]}');</pre>`;
      if (p === 28) {
        body += '<table><tr><th>Port</th><th>Arrival</th><th>Cargo</th></tr>';
        for (let r = 0; r < 6; r++) body += `<tr><td>${prose(rand, 2)}</td><td>${(r * 7 + c) % 24}:00</td><td>${prose(rand, 5)}</td></tr>`;
        body += '</table>';
      }
    }
  }
  return `<!doctype html><html><head><meta charset="utf-8"><style>
    @page { size: A4; margin: 22mm 20mm; }
    body { font: 11pt/1.45 'Liberation Serif', serif; color: #111; text-align: justify; hyphens: auto; }
    h1 { font: 700 20pt 'DejaVu Sans', sans-serif; break-before: page; margin: 0 0 14pt; }
    p { margin: 0 0 7pt; text-indent: 1.2em; }
    .ko { font-family: 'Noto Serif CJK KR', serif; }
    pre { font: 9pt 'DejaVu Sans Mono', monospace; background: #f1f1ee; padding: 6pt; }
    figure { margin: 10pt 0; text-align: center; break-inside: avoid; }
    figure img { width: 100%; }
    figcaption { font: italic 9pt 'Liberation Sans', sans-serif; color: #444; }
    table { border-collapse: collapse; width: 100%; font: 9.5pt 'Liberation Sans', sans-serif; }
    td, th { border: 0.5pt solid #999; padding: 2pt 4pt; }
  </style></head><body>${body}</body></html>`;
}

/** In the page: `count` photograph-like JPEG pictures (soft shapes under grain), as data addresses. */
function photographs(count) {
  const out = [];
  for (let k = 0; k < count; k++) {
    const c = document.createElement('canvas');
    c.width = 1400;
    c.height = 900;
    const g = c.getContext('2d');
    const sky = g.createLinearGradient(0, 0, 0, c.height);
    sky.addColorStop(0, `hsl(${(k * 47) % 360} 45% 70%)`);
    sky.addColorStop(1, `hsl(${(k * 47 + 140) % 360} 35% 25%)`);
    g.fillStyle = sky;
    g.fillRect(0, 0, c.width, c.height);
    for (let i = 0; i < 40; i++) {
      g.fillStyle = `hsl(${(k * 31 + i * 17) % 360} 50% ${30 + (i % 5) * 10}% / 0.5)`;
      g.beginPath();
      g.ellipse((i * 211 + k * 97) % c.width, (i * 137 + k * 53) % c.height, 40 + (i % 7) * 30, 20 + (i % 5) * 25, i, 0, Math.PI * 2);
      g.fill();
    }
    const img = g.getImageData(0, 0, c.width, c.height);
    for (let i = 0; i < img.data.length; i += 4) {
      const n = (Math.random() - 0.5) * 36;
      img.data[i] += n;
      img.data[i + 1] += n;
      img.data[i + 2] += n;
    }
    g.putImageData(img, 0, 0);
    out.push(c.toDataURL('image/jpeg', 0.85));
  }
  return out;
}

/** The printed book (about 14 A4 pages a chapter) from Chromium `browser`, as a Buffer. */
export async function printedPdf(browser, chapters = 24) {
  const page = await browser.newPage();
  try {
    const pictures = await page.evaluate(photographs, 12);
    await page.setContent(bookHtml(chapters, pictures), { waitUntil: 'load' });
    return await page.pdf({ format: 'A4', printBackground: true });
  } finally {
    await page.close();
  }
}
