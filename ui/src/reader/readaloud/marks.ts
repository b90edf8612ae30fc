// The reading marks on the page: the sentence being spoken ("tts") and its part already spoken
// ("tts-done"), two named highlight layers styled by the mark setting on the root element.
import { setTextHighlight } from '../text/highlights';
import { spokenRange } from './sentences';
import './marks.css';

/** Marks the sentence being spoken and clears the spoken part; a range that left the page marks nothing. */
export function markSentence(range: Range | null): boolean {
  if (!range || !range.startContainer.isConnected) return false;
  setTextHighlight('tts', [range]);
  setTextHighlight('tts-done', []);
  return true;
}

/** Marks the spoken part of the sentence at `fraction` (cleared at 0 or when the range left the page). */
export function markSpoken(range: Range | null, fraction: number) {
  const part = spokenRange(range, fraction);
  setTextHighlight('tts-done', part ? [part] : []);
}

export function clearMarks() {
  setTextHighlight('tts', []);
  setTextHighlight('tts-done', []);
}
