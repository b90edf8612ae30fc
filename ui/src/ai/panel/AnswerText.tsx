// An answer as text blocks with citations: buttons that move the reader where the answer has
// sources to show, plain superscripts elsewhere.
import { memo, useMemo, type ReactNode } from 'react';
import { answerBlocks, answerInlines, type Block, type Inline } from './answer';

function inlines(parts: Inline[], onCite: ((n: number) => void) | undefined, key = ''): ReactNode[] {
  return parts.map((part, i) => {
    const k = `${key}${i}`;
    if (part.kind === 'text') return part.text;
    if (part.kind === 'bold') return <strong key={k}>{inlines(part.parts, onCite, `${k}.`)}</strong>;
    if (onCite) {
      return (
        <button key={k} type="button" className="ai-cite" aria-label={`[${part.n}]`} onClick={() => onCite(part.n)}>
          {part.n}
        </button>
      );
    }
    return <sup key={k} className="ai-sup">[{part.n}]</sup>;
  });
}

const sameBlock = (a: Block, b: Block) =>
  a.kind === b.kind && (a.kind === 'p' || a.kind === 'h' ? a.text === (b as typeof a).text : a.items.join('\n') === (b as typeof a).items.join('\n'));

// While an answer streams only its last block changes; the others are not rendered again.
const BlockView = memo(function BlockView({ block: b, onCite, caret }: {
  block: Block; onCite?: (n: number) => void; caret: boolean;
}) {
  const tail = caret ? <span className="ai-caret" aria-hidden="true" /> : null;
  if (b.kind === 'p') return <p>{inlines(answerInlines(b.text), onCite)}{tail}</p>;
  if (b.kind === 'h') return <h4 className="ai-answer-h">{inlines(answerInlines(b.text), onCite)}{tail}</h4>;
  const items = b.items.map((item, j) => (
    <li key={j}>{inlines(answerInlines(item), onCite)}{j === b.items.length - 1 ? tail : null}</li>
  ));
  return b.kind === 'ul' ? <ul>{items}</ul> : <ol>{items}</ol>;
}, (a, b) => a.onCite === b.onCite && a.caret === b.caret && sameBlock(a.block, b.block));

export const AnswerText = memo(function AnswerText({ text, onCite, streaming }: {
  text: string; onCite?: (n: number) => void; streaming?: boolean;
}) {
  const blocks = useMemo(() => answerBlocks(text), [text]);
  const last = blocks.length - 1;
  return (
    <div className="ai-answer">
      {blocks.map((b, i) => <BlockView key={i} block={b} onCite={onCite} caret={!!streaming && i === last} />)}
      {blocks.length === 0 && streaming ? <span className="ai-caret" aria-hidden="true" /> : null}
    </div>
  );
});
