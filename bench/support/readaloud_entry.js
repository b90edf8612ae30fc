// What the read-aloud bench takes into a page of the served interface.
import { chapterSentences, sentenceSplitter } from '../../ui/src/reader/readaloud/sentences';
import { TextIndex } from '../../ui/src/reader/text/textindex';

window.__readaloud = { chapterSentences, sentenceSplitter, TextIndex };
