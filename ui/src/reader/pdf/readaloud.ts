// Read-aloud's marks on a PDF page: the sentence being spoken found in the page's text layer (or
// its reflowed text) and marked as the text reader marks its own.
import type { Sentence } from '../../speech/types';
import { clearMarks, markSentence, markSpoken } from '../readaloud/marks';
import { TextIndex } from '../text/textindex';
import { locateHighlight } from './layout';

/** The page's text as drawn: its text layer, or its section of the reflowed view. */
function pageLayer(root: HTMLElement, page: number): HTMLElement | null {
  const host = root.querySelector<HTMLElement>(`[data-page="${page}"]`);
  return host?.querySelector<HTMLElement>('.textLayer, .ov-reflow-body') ?? null;
}

/** The range of the sentence in the drawn page, or null while the page is not drawn. */
export function pageSentenceRange(root: HTMLElement, page: number, s: Sentence): Range | null {
  const layer = pageLayer(root, page);
  if (!layer) return null;
  const idx = new TextIndex(layer);
  const span = locateHighlight(idx.text(), { start: s.start, end: s.end, text: s.text });
  return span ? idx.range(span[0], span[1]) : null;
}

/** The sentence being read on a PDF and its mark, painted again whenever its page is drawn anew. */
export class PdfReadingMark {
  private current: { page: number; sentence: Sentence; fraction: number } | null = null;

  constructor(private readonly root: HTMLElement) {}

  show(page: number, sentence: Sentence) {
    this.current = { page, sentence, fraction: 0 };
    this.paint();
  }

  progress(sentence: Sentence, fraction: number) {
    if (this.current?.sentence !== sentence) return;
    this.current.fraction = fraction;
    markSpoken(pageSentenceRange(this.root, this.current.page, sentence), fraction);
  }

  /** After a page was drawn: its layer is new, the old range went with the old one. */
  paint() {
    const c = this.current;
    if (!c) return;
    const range = pageSentenceRange(this.root, c.page, c.sentence);
    if (!markSentence(range)) return clearMarks();
    if (c.fraction > 0) markSpoken(range, c.fraction);
  }

  clear() {
    this.current = null;
    clearMarks();
  }
}
