// Read-aloud's side of the readers: the sentences cut from a chapter (blocks, the punctuation rule
// without a segmenter, ruby either way), a PDF page's joined lines, the spoken part of a sentence,
// where the scroll follows the sentence, the text reader's starts and chapter turns, the reader
// screen's restarts after moving and its "Read aloud from here", and the identity of the sound
// outputs that pauses reading when it changes.
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AnnotationHost } from '../annotations/host';
import { outputIdentity } from '../speech/AudioOverlay';
import type { ReadAloudEngine } from '../speech/engine';
import type { Sentence } from '../speech/types';
import { pdfSentences } from './pdf/text';
import {
  chapterSentences, fallbackSplit, followDelta, sentenceSplitter, spokenLength, spokenRange, type Splitter,
} from './readaloud/sentences';
import { TextReadAloud, type SpokenText } from './text/readaloud';
import { TextIndex } from './text/textindex';
import type { ReaderHandle } from './text/TextView';
import { RESTART_AFTER_MS, useReaderReadAloud, type ReaderReadAloud } from './readaloud/useReadAloud';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function chapter(html: string) {
  const root = document.createElement('div');
  root.className = 'ov-chapter';
  root.innerHTML = html;
  document.body.appendChild(root);
  return { root, idx: new TextIndex(root) };
}

afterEach(() => document.body.replaceChildren());

const texts = (list: Sentence[]) => list.map((s) => s.text);
const segmenter = sentenceSplitter('en');
const splitters: [string, Splitter][] = [['segmenter', segmenter], ['fallback', fallbackSplit]];

describe('sentences of a chapter', () => {
  describe.each(splitters)('with the %s', (_, split) => {
    it('cuts each block on its own and never runs a sentence across two blocks', () => {
      const { root, idx } = chapter(
        '<h1>Chapter One</h1><p>It was late. <em>Very</em> late!</p><p>No end mark here</p>'
        + '<ul><li>First item</li><li>Second. Third?</li></ul><blockquote><p>Quoted line.</p></blockquote>',
      );
      const got = chapterSentences(idx, root, { locale: 'en', rubyTts: false, split });
      expect(texts(got)).toEqual(['Chapter One', 'It was late.', 'Very late!', 'No end mark here', 'First item', 'Second.', 'Third?', 'Quoted line.']);
      const blocks = got.map((s) => s.range!.startContainer.parentElement!.closest('h1, p, li')!.textContent);
      expect(blocks).toEqual(['Chapter One', 'It was late. Very late!', 'It was late. Very late!', 'No end mark here', 'First item', 'Second. Third?', 'Second. Third?', 'Quoted line.']);
    });

    it('moves each sentence inside its white space, keeps its offsets in the chapter text and skips what has no letter or digit', () => {
      const { root, idx } = chapter('<p>   Hello there.   </p><p>* * *</p><p>— 42 —</p><p>\u00a0</p>');
      const got = chapterSentences(idx, root, { locale: 'en', rubyTts: false, split });
      expect(texts(got)).toEqual(['Hello there.', '— 42 —']);
      expect(idx.text().slice(got[0].start, got[0].end)).toBe('Hello there.');
      expect(got[0].range!.toString()).toBe('Hello there.');
    });

    it('answers only the sentences that end after the start offset', () => {
      const { root, idx } = chapter('<p>One two. Three four. Five six.</p><p>Seven.</p>');
      const at = idx.text().indexOf('four');
      expect(texts(chapterSentences(idx, root, { locale: 'en', rubyTts: false, split, from: at }))).toEqual(['Three four.', 'Five six.', 'Seven.']);
      expect(texts(chapterSentences(idx, root, { locale: 'en', rubyTts: false, split, from: idx.length }))).toEqual([]);
    });

    it('keeps what opens a block with that block: closing marks, white space, a block without an end mark', () => {
      const { root, idx } = chapter('<p>He left.</p><p>” she said. Then</p><p>  nothing</p><div>Tail<p>Inner.</p>rest</div>');
      const got = chapterSentences(idx, root, { locale: 'en', rubyTts: false, split });
      expect(texts(got)).toEqual(['He left.', '” she said.', 'Then', 'nothing', 'Tail', 'Inner.', 'rest']);
      for (const s of got) expect(idx.text().slice(s.start, s.end)).toBe(s.text);
    });

    it('reads a line break of the markup as a space, but not in preformatted text', () => {
      const { root, idx } = chapter('<p>A sentence that wraps\nin the source file. Next one.</p><pre>line one\nline two</pre>');
      expect(texts(chapterSentences(idx, root, { locale: 'en', rubyTts: false, split }))).toEqual([
        'A sentence that wraps\nin the source file.', 'Next one.', 'line one', 'line two',
      ]);
    });
  });

  it.each([
    ['One. Two! Three? Four', ['One. ', 'Two! ', 'Three? ', 'Four']],
    ['He said “Stop.” Then left.', ['He said “Stop.” ', 'Then left.']],
    ["It's 'done.' Yes", ["It's 'done.' ", 'Yes']],
    ['(See the note.) Next', ['(See the note.) ', 'Next']],
    ['「그만。」 다음', ['「그만。」 ', '다음']],
    ['『끝！』이다？네', ['『끝！』', '이다？', '네']],
    ['Wait?! Sure...', ['Wait?! ', 'Sure...']],
    ['first line\nsecond line', ['first line\n', 'second line']],
    ['Done.\n  Next', ['Done.', '\n', '  Next']],
    ['End.”\n” Open', ['End.”', '\n', '” Open']],
    ['\n\nA', ['\n', '\n', 'A']],
    ['no mark at all', ['no mark at all']],
    ['', []],
  ])('the punctuation rule cuts %j', (text, want) => {
    expect(fallbackSplit(text).map((s) => text.slice(s.start, s.end))).toEqual(want);
  });

  it.each([
    ['en', 'Mrs. Pennington came home. Dr. Watson and Mr. Holmes left.', ['Mrs. Pennington came home. ', 'Dr. Watson and Mr. Holmes left.']],
    ['en', 'Meet me at St. Paul’s, e.g. at noon, i.e. early. Fine.', ['Meet me at St. Paul’s, e.g. at noon, i.e. early. ', 'Fine.']],
    ['en', 'J. R. R. Tolkien wrote it. So did I. Then we left.', ['J. R. R. Tolkien wrote it. ', 'So did I. ', 'Then we left.']],
    ['de', 'Hr. Müller kam, z.B. heute. Dann ging er.', ['Hr. Müller kam, z.B. heute. ', 'Dann ging er.']],
    ['fr', 'Mme. Dupont est là. Elle lit.', ['Mme. Dupont est là. ', 'Elle lit.']],
    ['es', 'La Sra. García llegó. Luego salió.', ['La Sra. García llegó. ', 'Luego salió.']],
    ['ko', 'Dr. Kim이 왔다. 그리고 갔다.', ['Dr. Kim이 왔다. ', '그리고 갔다.']],
    ['en', 'It ends with Mr.\nNext line', ['It ends with Mr.\n', 'Next line']],
  ])('an abbreviation does not end a sentence (%s): %j', (locale, text, want) => {
    for (const split of [sentenceSplitter(locale), fallbackSplit]) {
      expect(split(text).map((s) => text.slice(s.start, s.end)).filter((t) => t.trim() !== '').map((t) => t.replace(/^\n/, ''))).toEqual(want);
    }
  });

  it('cuts a sentence of a splitter that ignores line breaks at the end of its block', () => {
    const whole: Splitter = (text) => [{ start: 0, end: text.length }];
    const { root, idx } = chapter('<p>One. Two.</p><h2>Three</h2><p>Four.</p>');
    const got = chapterSentences(idx, root, { locale: 'en', rubyTts: false, split: whole });
    expect(texts(got)).toEqual(['One. Two.', 'Three', 'Four.']);
    expect(got.map((s) => s.range!.toString())).toEqual(['One. Two.', 'Three', 'Four.']);
  });

  describe('ruby', () => {
    const html = '<p><ruby>漢字<rp>(</rp><rt>かんじ</rt><rp>)</rp></ruby>を読む。<ruby>本<rt></rt></ruby>だ。</p><p>Plain.</p>';

    it.each([
      [false, ['漢字を読む。', '本だ。', 'Plain.']],
      [true, ['かんじを読む。', '本だ。', 'Plain.']],
    ])('reads %s annotations: %j', (rubyTts, want) => {
      const { root, idx } = chapter(html);
      const got = chapterSentences(idx, root, { locale: 'ja', rubyTts, split: fallbackSplit });
      expect(texts(got)).toEqual(want);
      // The marks cover what the page shows, annotations and all.
      expect(got[0].range!.toString()).toBe('漢字(かんじ)を読む。');
    });

    it('drops a sentence made only of what is not read', () => {
      const { root, idx } = chapter('<p><ruby>字<rt>じ。</rt></ruby></p>');
      expect(texts(chapterSentences(idx, root, { locale: 'ja', rubyTts: false, split: fallbackSplit }))).toEqual(['字']);
      expect(texts(chapterSentences(idx, root, { locale: 'ja', rubyTts: true, split: fallbackSplit }))).toEqual(['じ。']);
    });
  });

  it('makes a fresh range each time, so a sentence whose nodes left the page marks nothing', () => {
    const { root, idx } = chapter('<p>Gone soon.</p>');
    const [s] = chapterSentences(idx, root, { locale: 'en', rubyTts: false });
    expect(s.range).not.toBe(s.range);
    root.remove();
    expect(s.range!.startContainer.isConnected).toBe(false);
  });
});

describe('sentences of a PDF page', () => {
  it.each([
    ['The north-\nern sea is cold.\nIt is  \n  deep. Really', ['The northern sea is cold.', 'It is deep.', 'Really']],
    ['North-\nSea.', ['North- Sea.']],
    ['첫 줄이\n이어진다. 둘째 문장.', ['첫 줄이 이어진다.', '둘째 문장.']],
    ['* * *\n— 7 —\n', ['* * * — 7 —']],
    ['•\n\n  \n', []],
  ])('%j', (page, want) => {
    const got = pdfSentences(page);
    expect(texts(got)).toEqual(want);
    expect(got.every((s) => s.range === null)).toBe(true);
  });
});

describe('the spoken part of a sentence', () => {
  it.each([
    ['abcd', 0.5, 2],
    ['ab cd', 0.5, 2],
    ['ab cd', 0.6, 2],
    ['ab cd', 0.63, 4],
    ['ab', 0.25, 1],
    [' ab', 0.5, 2],
    ['a😀b', 0.5, 3],
    ['ab cd', 0, 0],
    ['ab cd', -1, 0],
    ['ab cd', 1, 5],
    ['ab cd', 1.5, 5],
    ['ab cd', Number.NaN, 0],
  ])('%j at %d covers %d units', (text, f, want) => {
    expect(spokenLength(text, f)).toBe(want);
  });

  it('ends inside the node where the share is reached, and is cleared at 0 or off the page', () => {
    const { root } = chapter('<p>Hello <b>big</b> world</p>');
    const p = root.querySelector('p')!;
    const range = document.createRange();
    range.selectNodeContents(p);
    // 13 letters; half of them rounds to 7: "Hello" and "bi".
    const half = spokenRange(range, 0.5)!;
    expect(half.toString()).toBe('Hello bi');
    expect(half.endContainer).toBe(p.querySelector('b')!.firstChild);
    expect(spokenRange(range, 1)!.toString()).toBe('Hello big world');
    expect(spokenRange(range, 0)).toBeNull();
    root.remove();
    const detached = document.createRange();
    detached.selectNodeContents(p);
    expect(spokenRange(detached, 0.5)).toBeNull();
  });
});

describe('following the sentence in the scroll', () => {
  it.each([
    ['fully in the middle', 300, 360, 900, null],
    ['just clear of both edges', 40, 820, 900, null],
    ['too near the start', 39, 80, 900, 39 - 300],
    ['above the viewport', -200, -150, 900, -500],
    ['its bottom near the end', 700, 821, 900, 400],
    ['below the viewport', 1200, 1260, 900, 900],
  ])('%s', (_, start, end, extent, want) => {
    expect(followDelta(start, end, extent)).toBe(want);
  });
});

describe('the text reader as a provider', () => {
  function fakeText(over: Partial<SpokenText> = {}) {
    const chapters = [chapter('<p>Zero one. Zero two.</p>'), chapter('<p>One one.</p>'), chapter('<p>Two one. Two two.</p>')];
    const state = { chapter: 0, anchor: 0, completed: 0, opened: [] as number[] };
    const text: SpokenText = {
      chapter: () => state.chapter,
      count: () => chapters.length,
      anchor: () => state.anchor,
      locale: () => 'en',
      readRuby: () => false,
      loaded: (ch) => (ch === state.chapter && chapters[ch] ? chapters[ch] : null),
      completeText: () => void state.completed++,
      bringIn: async (ch) => {
        state.opened.push(ch);
        state.chapter = ch;
        return true;
      },
      follow: () => {},
      ...over,
    };
    return { text, state, chapters };
  }

  it('starts at the reading place, or once at a requested start of the open chapter', async () => {
    const { text, state, chapters } = fakeText();
    const p = new TextReadAloud(text).provider;
    state.anchor = chapters[0].idx.text().indexOf('two');
    expect(texts(await p.begin())).toEqual(['Zero two.']);
    expect(state.completed).toBe(1);

    const tts = new TextReadAloud(text);
    tts.readFrom(0, 0);
    expect(await tts.provider.peek!()).toEqual([]);
    expect(texts(await tts.provider.begin())).toEqual(['Zero one.', 'Zero two.']);
    // Consumed: the next start is the reading place again.
    expect(texts(await tts.provider.begin())).toEqual(['Zero two.']);
    // A start in a chapter that is not open gives way to the reading place.
    tts.readFrom(2, 0);
    expect(texts(await tts.provider.begin())).toEqual(['Zero two.']);
    expect(state.completed).toBe(4);
  });

  it('goes on chapter by chapter from their starts and answers null after the last one', async () => {
    const { text, state } = fakeText();
    const p = new TextReadAloud(text).provider;
    await p.begin();
    expect(texts((await p.advance())!)).toEqual(['One one.']);
    expect(texts((await p.advance())!)).toEqual(['Two one.', 'Two two.']);
    expect(await p.advance()).toBeNull();
    expect(state.opened).toEqual([1, 2]);
  });

  it('answers null when the next chapter cannot be brought in', async () => {
    const { text } = fakeText({ bringIn: async () => false });
    const p = new TextReadAloud(text).provider;
    await p.begin();
    expect(await p.advance()).toBeNull();
  });
});

describe('the identity of the sound outputs', () => {
  const out = (deviceId: string, groupId: string) => ({ kind: 'audiooutput', deviceId, groupId });
  it.each([
    ['none', [], ''],
    ['inputs only', [{ kind: 'audioinput', deviceId: 'mic', groupId: 'g' }], ''],
    ['sorted, whatever the order', [out('b', '2'), out('a', '1'), { kind: 'videoinput', deviceId: 'cam', groupId: 'c' }], 'a:1|b:2'],
    ['the same set again', [out('a', '1'), out('b', '2')], 'a:1|b:2'],
    ['headphones unplugged', [out('a', '1')], 'a:1'],
    ['a device moved to another group', [out('a', '9'), out('b', '2')], 'a:9|b:2'],
  ])('%s', (_, devices, want) => {
    expect(outputIdentity(devices)).toBe(want);
  });
});

describe('the reader screen\'s read-aloud', () => {
  const provider = { begin: async () => [], advance: async () => null, show: vi.fn(), clear: () => {} };
  function setup() {
    const host = { readFrom: vi.fn() } as unknown as AnnotationHost;
    const recordedFrom = host.readFrom;
    const view: ReaderHandle = {
      next: vi.fn(), prev: vi.fn(), first: vi.fn(), last: vi.fn(), seek: vi.fn(), goTo: vi.fn(),
      onKey: vi.fn(() => true), search: async () => [], openHit: vi.fn(), clearSearch: () => {}, bookmarkLabel: () => '',
      tts: provider, annot: host,
    };
    let rt!: ReaderReadAloud;
    function Probe({ handle }: { handle: ReaderHandle | null }) {
      rt = useReaderReadAloud(handle);
      return null;
    }
    const el = document.createElement('div');
    const root = createRoot(el);
    act(() => root.render(createElement(Probe, { handle: view })));
    const engine = rt.engine as ReadAloudEngine;
    let status = 'idle';
    vi.spyOn(engine, 'state', 'get').mockImplementation(() => ({ status }) as never);
    const start = vi.spyOn(engine, 'start').mockResolvedValue();
    const toggle = vi.spyOn(engine, 'toggle').mockImplementation(() => {});
    const wrapped = rt.wrapHandle(view)!;
    return {
      rt: () => rt, view, wrapped, recorded: recordedFrom as unknown as ReturnType<typeof vi.fn>, start, toggle, root,
      setStatus: (s: string) => (status = s),
      rerender: () => act(() => root.render(createElement(Probe, { handle: view }))),
    };
  }

  it('reads from the new place once, 450 ms after the last of several quick moves, and only while reading', () => {
    vi.useFakeTimers();
    const t = setup();
    t.wrapped.next();
    vi.advanceTimersByTime(RESTART_AFTER_MS);
    expect(t.start).not.toHaveBeenCalled();

    t.setStatus('playing');
    t.wrapped.next();
    vi.advanceTimersByTime(200);
    t.wrapped.onKey(new KeyboardEvent('keydown', { key: 'PageDown' }));
    vi.advanceTimersByTime(200);
    t.wrapped.seek(0.5);
    // The sentence still being spoken does not pull the page back meanwhile.
    t.rt().provider!.show({ text: 'x', start: 0, end: 1, range: null });
    expect(provider.show).not.toHaveBeenCalled();
    vi.advanceTimersByTime(RESTART_AFTER_MS - 1);
    expect(t.start).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(t.start).toHaveBeenCalledTimes(1);
    expect(t.start).toHaveBeenCalledWith(t.rt().provider);
    t.rt().provider!.show({ text: 'x', start: 0, end: 1, range: null });
    expect(provider.show).toHaveBeenCalledTimes(1);
    expect([t.view.next, t.view.onKey, t.view.seek].map((f) => (f as ReturnType<typeof vi.fn>).mock.calls.length)).toEqual([2, 1, 1]);

    // A zoom key is no move; a pause before the time is up cancels the restart.
    t.wrapped.onKey(new KeyboardEvent('keydown', { key: '=', ctrlKey: true }));
    t.wrapped.goTo('c:3:0');
    t.setStatus('paused');
    vi.advanceTimersByTime(RESTART_AFTER_MS);
    expect(t.start).toHaveBeenCalledTimes(1);
    act(() => t.root.unmount());
    vi.useRealTimers();
  });

  it.each([
    ['idle', 'opens the bar and starts', 0, 1],
    ['paused', 'starts again from the selection', 1, 0],
    ['playing', 'starts again from the selection', 1, 0],
  ])('"Read aloud from here" while %s %s, once, with or without the key the toolbar presses', async (status, _, starts, toggles) => {
    for (const pressKey of [true, false]) {
      vi.useFakeTimers();
      const t = setup();
      t.setStatus(status);
      const sel = { chapter: 0, start: 5 } as never;
      t.view.annot!.readFrom(sel);
      if (pressKey) act(() => t.rt().onKey());
      act(() => void vi.advanceTimersByTime(10));
      t.rerender();
      expect(t.recorded).toHaveBeenCalledWith(sel);
      expect([t.start.mock.calls.length, t.toggle.mock.calls.length], `key ${pressKey}`).toEqual([starts, toggles]);
      expect(t.rt().barOpen).toBe(true);
      act(() => t.root.unmount());
      vi.useRealTimers();
    }
  });

  it('the headphones button closes an idle open bar, and otherwise opens it and plays or pauses', () => {
    const t = setup();
    act(() => t.rt().pressButton());
    expect(t.rt().barOpen).toBe(true);
    expect(t.toggle).toHaveBeenCalledTimes(1);
    t.setStatus('playing');
    act(() => t.rt().pressButton());
    expect(t.toggle).toHaveBeenCalledTimes(2);
    t.setStatus('idle');
    act(() => t.rt().pressButton());
    expect(t.rt().barOpen).toBe(false);
    expect(t.toggle).toHaveBeenCalledTimes(2);
    act(() => t.root.unmount());
  });
});
