// A model's answer read as a few plain blocks: paragraphs, small headings and lists, with bold
// spans and numbered citations inside. Nothing of it ever becomes markup.

export type Block =
  | { kind: 'p'; text: string }
  | { kind: 'h'; text: string }
  | { kind: 'ul' | 'ol'; items: string[] };

export type Inline = { kind: 'text'; text: string } | { kind: 'bold'; parts: Inline[] } | { kind: 'cite'; n: number };

const HEADING = /^#{1,4}\s+(\S.*)$/;
const BULLET = /^\s*[-*•]\s+(.*)$/;
const NUMBERED = /^\s*\d+[.)]\s+(.*)$/;

export function answerBlocks(text: string): Block[] {
  const blocks: Block[] = [];
  let para: string[] = [];
  let list: { kind: 'ul' | 'ol'; items: string[] } | null = null;
  const endPara = () => {
    if (para.length) blocks.push({ kind: 'p', text: para.join(' ') });
    para = [];
  };
  const endList = () => {
    list = null;
  };
  for (const line of text.replace(/\r/g, '').split('\n')) {
    const trimmed = line.trim();
    if (trimmed === '') {
      endPara();
      endList();
      continue;
    }
    const heading = HEADING.exec(trimmed);
    if (heading) {
      endPara();
      endList();
      blocks.push({ kind: 'h', text: heading[1].trim() });
      continue;
    }
    const bullet = BULLET.exec(line);
    const numbered = bullet ? null : NUMBERED.exec(line);
    if (bullet || numbered) {
      const kind = bullet ? 'ul' : 'ol';
      endPara();
      if (!list || list.kind !== kind) {
        list = { kind, items: [] };
        blocks.push(list);
      }
      list.items.push(((bullet ?? numbered)![1]).trim());
      continue;
    }
    endList();
    para.push(trimmed);
  }
  endPara();
  return blocks;
}

const CITE = /\[\[(\d+)\]\]/g;

function cites(text: string): Inline[] {
  const out: Inline[] = [];
  let at = 0;
  for (const m of text.matchAll(CITE)) {
    if (m.index > at) out.push({ kind: 'text', text: text.slice(at, m.index) });
    out.push({ kind: 'cite', n: Number(m[1]) });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ kind: 'text', text: text.slice(at) });
  return out;
}

/** Bold spans between "**" pairs and citations "[[n]]" of one block's text. */
export function answerInlines(text: string): Inline[] {
  const out: Inline[] = [];
  let at = 0;
  for (const m of text.matchAll(/\*\*(.+?)\*\*/g)) {
    if (m.index > at) out.push(...cites(text.slice(at, m.index)));
    out.push({ kind: 'bold', parts: cites(m[1]) });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(...cites(text.slice(at)));
  return out;
}
