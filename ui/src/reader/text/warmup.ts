// The first book of a session meets cold code and cold fonts: the chapter's parsing, the sanitiser
// and the builder are compiled in the very task that lays out the first page, and each font at
// each size the page and its bars use is set up there (on Linux a round trip to the browser for
// every new size). While the reader's code is still arriving, in idle time, the builder runs once
// on a small sample, the reading font's faces are asked for, and a hidden sample of the screen's
// texts is laid out once they are in.
import { uiSettings } from '../../stores/settings';
import { uiScale } from '../../theme';
import { readerSettings } from '../settings';
import { buildChapter } from './chapters';
import { blockParent, blockWeight } from './slices';
import { applyTypography, textFontFamily } from './styles';

const SAMPLE = '<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml" class="r">'
  + '<head><title>t</title><link rel="stylesheet" href="s.css"/><style>p { margin: 0 }</style></head>'
  + '<body class="b"><div><h1 id="h">One</h1><p class="c" style="text-indent: 1em; color: red">Two <em>three</em>'
  + ' <a href="#h">four</a> <span epub:type="x">five</span></p><p>six</p></div></body></html>';

const PRINTABLE = Array.from({ length: 95 }, (_, i) => String.fromCharCode(32 + i)).join('');
const WORDS = 'Aa 1';

// The texts of the reading screen, with the screen's own classes, so that they take its fonts
// and sizes: the bars' title, labels and percent, the headings, text and emphasis of a page.
const SCREEN = `<div class="ov-bar ov-top"><div class="ov-title"><span class="ov-book-title">${WORDS}</span>`
  + `<span class="ov-chapter-label">${WORDS}</span></div><div class="ov-actions"><button type="button" class="icon-btn"></button></div></div>`
  + `<div class="ov-bar ov-bottom"><span class="ov-bottom-label">${WORDS}</span><input type="range" class="ov-progress">`
  + `<span class="ov-percent">${WORDS}%</span></div>`
  + '<div class="ov-text is-paged"><div class="ov-text-content">'
  + `<h1>${WORDS}</h1><h2>${WORDS}</h2><h3>${WORDS}</h3>`
  + `<p>${WORDS} <em>${WORDS}</em> <strong>${WORDS}</strong> <i>${WORDS}</i> <b><i>${WORDS}</i></b><span class="ov-end">\u200b</span></p>`
  + '</div></div>';

let state: 'idle' | 'scheduled' | 'done' = 'idle';
let cancelLater = () => {};

// Where there are no idle callbacks (WebKitGTK), just after a frame: the most time until the next.
const later = (fn: () => void) => {
  if (typeof requestIdleCallback === 'function') {
    const handle = requestIdleCallback(fn);
    cancelLater = () => cancelIdleCallback(handle);
    return;
  }
  let on = true;
  requestAnimationFrame(() => setTimeout(() => on && fn(), 0));
  cancelLater = () => {
    on = false;
  };
};

function buildSample() {
  try {
    for (const bookCss of [false, true]) {
      const built = buildChapter({ html: SAMPLE, base: 'OEBPS/t.xhtml' }, 0, { bookId: '0', bookCss, vertical: false, onPicture: () => {} });
      for (const n of blockParent(built.el).childNodes) blockWeight(n);
    }
  } catch {
    /* a warm-up that fails leaves the first chapter to compile its own code */
  }
}

function layOutScreen() {
  const host = document.createElement('div');
  host.setAttribute('aria-hidden', 'true');
  host.style.cssText = 'position:fixed;left:-20000px;top:0;width:800px;height:600px;visibility:hidden;contain:strict;pointer-events:none';
  host.innerHTML = SCREEN;
  const viewport = host.querySelector<HTMLElement>('.ov-text')!;
  const content = host.querySelector<HTMLElement>('.ov-text-content')!;
  // Fonts are set up per language as well: books are most often in the interface's language.
  const language = document.documentElement.lang;
  applyTypography(viewport, content, readerSettings(), { uiScale: uiScale(uiSettings()), paged: true, vertical: false, bookCss: false, language });
  document.body.appendChild(host);
  void content.lastElementChild?.getBoundingClientRect();
  host.remove();
}

/** Once a session, when the main thread is idle; nothing more once a book is opening. */
export function scheduleTextWarmup() {
  if (state !== 'idle') return;
  state = 'scheduled';
  later(() => {
    // Latin letters as well as the end marker: a face still loading leaves the first layout to
    // the system's fallback fonts.
    const faces = document.fonts?.load(`16px ${textFontFamily(readerSettings().fontFamily, '')}`, `\u200b${PRINTABLE}`);
    buildSample();
    void Promise.resolve(faces).catch(() => {}).then(() => {
      if (state === 'scheduled') later(() => {
        state = 'done';
        layOutScreen();
      });
    });
  });
}

/** A book is opening: a warm-up step that has not run would only stand in its way now. */
export function cancelTextWarmup() {
  if (state !== 'scheduled') return;
  cancelLater();
  state = 'done';
}
