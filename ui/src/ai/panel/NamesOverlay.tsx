// Marks the names of the characters known up to the reading position with a dotted underline and
// shows a card about the character under the pointer. The list is the stored character list of
// the position's tenth of the chapter; nothing is asked of the AI service here.
import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useT } from '../../i18n';
import type { ReaderContext } from '../../reader/overlays';
import { setTextHighlight } from '../../reader/text/highlights';
import { aiApi } from '../api';
import {
  cardPosition, CARD_WIDTH, HIGHLIGHT_NAME, markNames, nameMatcher, namesQuery, showNamesStore, withinBoxes, type MarkedName,
} from './names';
import { readCharacters, useCharactersVersion, type Character } from './state';

const hasHighlights = () => typeof CSS !== 'undefined' && 'highlights' in CSS && typeof Highlight !== 'undefined';

interface Card {
  character: Character;
  x: number;
  y: number;
}

/** The text node and offset under a point, in either of the browser's two forms. */
function caretAt(x: number, y: number): { node: Node; offset: number } | null {
  const d = document as Document & {
    caretPositionFromPoint?: (x: number, y: number) => { offsetNode: Node; offset: number } | null;
    caretRangeFromPoint?: (x: number, y: number) => Range | null;
  };
  if (d.caretPositionFromPoint) {
    const p = d.caretPositionFromPoint(x, y);
    return p ? { node: p.offsetNode, offset: p.offset } : null;
  }
  const r = d.caretRangeFromPoint?.(x, y);
  return r ? { node: r.startContainer, offset: r.startOffset } : null;
}

function liveRange(m: MarkedName): Range {
  const r = document.createRange();
  r.setStart(m.node, m.start);
  r.setEnd(m.node, m.end);
  return r;
}

export function NamesOverlay({ ctx }: { ctx: ReaderContext }) {
  const on = showNamesStore.use();
  const bookId = ctx.opened.book.id;
  const version = useCharactersVersion(bookId);
  const position = ctx.location?.position ?? null;
  const query = namesQuery(position);
  const [list, setList] = useState<Character[] | null>(null);
  const [card, setCard] = useState<Card | null>(null);
  const marks = useRef(new Map<Node, MarkedName[]>());
  const listRef = useRef<Character[] | null>(null);
  listRef.current = list;

  const chapter = query?.chapter ?? -1;
  const tenth = query?.tenth ?? -1;
  useEffect(() => {
    if (!on || chapter < 0) {
      setList(null);
      return;
    }
    let live = true;
    aiApi.cachedCharacters(bookId, chapter, tenth / 10 + 0.05).then(
      (answer) => live && setList(readCharacters(answer)),
      () => live && setList(null),
    );
    return () => {
      live = false;
    };
  }, [on, bookId, chapter, tenth, version]);

  const { stage, handle } = ctx;
  // Marks again at most once a frame: a scroll moves the position many times in a frame.
  const again = useRef<() => void>(() => {});
  useEffect(() => {
    marks.current = new Map();
    again.current = () => {};
    if (!hasHighlights()) return;
    // Side by side, the other pane's reader marks names in the same layer: each keeps its share.
    const owner = {};
    const matcher = on && list ? nameMatcher(list) : null;
    if (!matcher || !stage) return;
    const mark = () => {
      const container = stage.querySelector('.ov-text-content');
      const found = container ? markNames(container, matcher) : [];
      const byNode = new Map<Node, MarkedName[]>();
      for (const m of found) {
        const at = byNode.get(m.node);
        if (at) at.push(m);
        else byNode.set(m.node, [m]);
      }
      marks.current = byNode;
      setTextHighlight(HIGHLIGHT_NAME, found.map((m) => m.range), owner);
    };
    let frame = 0;
    again.current = () => {
      if (!frame) frame = requestAnimationFrame(() => {
        frame = 0;
        mark();
      });
    };
    mark();
    const stop = handle?.engine?.onRender(() => again.current());
    return () => {
      stop?.();
      if (frame) cancelAnimationFrame(frame);
      setTextHighlight(HIGHLIGHT_NAME, [], owner);
      marks.current = new Map();
    };
  }, [on, list, stage, handle]);
  const firstPosition = useRef(true);
  useEffect(() => {
    if (firstPosition.current) firstPosition.current = false;
    else again.current();
  }, [position]);

  useEffect(() => {
    if (!on || !stage) {
      setCard(null);
      return;
    }
    let frame = 0;
    let last: PointerEvent | null = null;
    const look = () => {
      frame = 0;
      const e = last;
      const chars = listRef.current;
      if (!e || !chars) return;
      const at = caretAt(e.clientX, e.clientY);
      const hit = at ? marks.current.get(at.node)?.find((m) => m.start <= at.offset && at.offset <= m.end) : undefined;
      if (hit && withinBoxes(e.clientX, e.clientY, liveRange(hit).getClientRects())) {
        const character = chars[hit.character];
        if (character) {
          setCard((c) => (c && c.character === character && c.x === e.clientX && c.y === e.clientY ? c : { character, x: e.clientX, y: e.clientY }));
          return;
        }
      }
      setCard(null);
    };
    const move = (e: PointerEvent) => {
      last = e;
      if (!frame) frame = requestAnimationFrame(look);
    };
    const leave = () => {
      last = null;
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
      setCard(null);
    };
    stage.addEventListener('pointermove', move);
    stage.addEventListener('pointerleave', leave);
    return () => {
      stage.removeEventListener('pointermove', move);
      stage.removeEventListener('pointerleave', leave);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [on, stage]);

  return card ? <NameCard card={card} /> : null;
}

function NameCard({ card }: { card: Card }) {
  const t = useT();
  const { left, top } = cardPosition(card.x, card.y, window.innerWidth, window.innerHeight);
  const c = card.character;
  return createPortal(
    <div className="ai-name-card" role="tooltip" style={{ left, top, width: CARD_WIDTH }}>
      <strong className="ai-name-card-name">{c.name}</strong>
      {c.description ? <p>{c.description}</p> : null}
      {c.relations.length ? (
        <ul aria-label={t('ai.names.relations')}>
          {c.relations.slice(0, 3).map((r, i) => (
            <li key={i}><span className="ai-name-card-to">{r.to}</span> {r.relation}</li>
          ))}
        </ul>
      ) : null}
    </div>,
    document.body,
  );
}
