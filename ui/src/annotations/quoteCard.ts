// The quote card: a 4:5 picture of a passage with the book's title and author, drawn on a canvas.

export const CARD_WIDTH = 1080;
export const CARD_HEIGHT = 1350;
const SIDE = 120;
const LINE_WIDTH = 840;
const BOX_TOP = 300;
const BOX_HEIGHT = 720;
const MAX_SIZE = 64;
const MIN_SIZE = 28;
const LEADING = 1.62;

const SERIF = "'Noto Serif KR', 'Nanum Myeongjo', Batang, Georgia, serif";
const SANS = "'Pretendard Variable', Pretendard, 'Malgun Gothic', sans-serif";

export type QuoteTemplate = 'paper' | 'night' | 'accent';
export const QUOTE_TEMPLATES: QuoteTemplate[] = ['paper', 'night', 'accent'];

export interface CardInput {
  text: string;
  title: string;
  author: string | null;
  template: string;
  brand: string;
}

interface Look {
  text: string;
  secondary: string;
  mark: string;
  rule: string;
  font: string;
  paint(ctx: CanvasRenderingContext2D): void;
}

function accentColour(): string {
  const v = typeof document === 'undefined' ? '' : getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();
  return v || '#3b6cf6';
}

const LOOKS: Record<QuoteTemplate, Look> = {
  paper: {
    text: '#2f2619', secondary: '#7a6a50', mark: 'rgba(90,70,40,0.14)', rule: 'rgba(90,70,40,0.25)', font: SERIF,
    paint(ctx) {
      ctx.fillStyle = '#f6f0e3';
      ctx.fillRect(0, 0, CARD_WIDTH, CARD_HEIGHT);
      ctx.strokeStyle = 'rgba(90,70,40,0.12)';
      ctx.lineWidth = 2;
      ctx.strokeRect(40, 40, 1000, 1270);
    },
  },
  night: {
    text: '#eeeef4', secondary: '#a4a6b8', mark: 'rgba(255,255,255,0.12)', rule: 'rgba(255,255,255,0.18)', font: SANS,
    paint(ctx) {
      const g = ctx.createLinearGradient(0, 0, CARD_WIDTH, CARD_HEIGHT);
      g.addColorStop(0, '#1b1d2a');
      g.addColorStop(1, '#0d0e14');
      ctx.fillStyle = g;
      ctx.fillRect(0, 0, CARD_WIDTH, CARD_HEIGHT);
    },
  },
  accent: {
    text: '#ffffff', secondary: 'rgba(255,255,255,0.78)', mark: 'rgba(255,255,255,0.2)', rule: 'rgba(255,255,255,0.35)', font: SANS,
    paint(ctx) {
      ctx.fillStyle = accentColour();
      ctx.fillRect(0, 0, CARD_WIDTH, CARD_HEIGHT);
      const g = ctx.createRadialGradient(864, 135, 50, 864, 135, 1080);
      g.addColorStop(0, 'rgba(255,255,255,0.22)');
      g.addColorStop(1, 'rgba(255,255,255,0)');
      ctx.fillStyle = g;
      ctx.fillRect(0, 0, CARD_WIDTH, CARD_HEIGHT);
    },
  },
};

export const lookOf = (template: string): QuoteTemplate =>
  (QUOTE_TEMPLATES as string[]).includes(template) ? (template as QuoteTemplate) : 'paper';

/** Kana and CJK ideographs may break anywhere; other words stay whole. */
const TOKEN = /[\u3040-\u30ff\u4e00-\u9fff]|[^\s\u3040-\u30ff\u4e00-\u9fff]+|\s+/g;

type Measure = Pick<CanvasRenderingContext2D, 'measureText'>;

/** Breaks text into lines no wider than maxWidth, measured with the context's current font. */
export function wrapCardLines(ctx: Measure, text: string, maxWidth: number): string[] {
  const out: string[] = [];
  const fits = (s: string) => ctx.measureText(s).width <= maxWidth;
  for (const para of text.split(/\n+/)) {
    let line = '';
    for (const token of para.match(TOKEN) ?? []) {
      if (fits(line + token)) {
        line += token;
      } else if (line.trim() === '') {
        // A token too wide for a line of its own is broken by characters.
        let piece = '';
        for (const ch of Array.from(token)) {
          if (piece !== '' && !fits(piece + ch)) {
            out.push(piece);
            piece = ch;
          } else piece += ch;
        }
        line = piece;
      } else {
        out.push(line.trimEnd());
        line = token.trimStart();
      }
    }
    if (line.trim() !== '') out.push(line.trimEnd());
  }
  return out;
}

export interface PassageLayout {
  size: number;
  lineHeight: number;
  lines: string[];
  /** Baseline of the first line. */
  top: number;
}

/** The largest passage size from 64 down to 28 whose lines fit the box; cut with "…" when even 28 does not. */
export function layoutPassage(ctx: Measure & { font: string }, text: string, font: string): PassageLayout {
  const passage = text.replace(/\s+/g, ' ').trim();
  let size = MAX_SIZE;
  let lines: string[] = [];
  for (; size >= MIN_SIZE; size -= 2) {
    ctx.font = `500 ${size}px ${font}`;
    lines = wrapCardLines(ctx, passage, LINE_WIDTH);
    if (lines.length * size * LEADING <= BOX_HEIGHT) break;
  }
  if (size < MIN_SIZE) size = MIN_SIZE;
  const lineHeight = size * LEADING;
  const capacity = Math.floor(BOX_HEIGHT / lineHeight);
  if (lines.length > capacity) {
    lines = lines.slice(0, capacity);
    const last = Array.from(lines[capacity - 1] ?? '');
    last.splice(Math.max(0, last.length - 1), 1, '…');
    lines[capacity - 1] = last.join('') || '…';
  }
  return { size, lineHeight, lines, top: BOX_TOP + (BOX_HEIGHT - lines.length * lineHeight) / 2 + size };
}

async function fontsReady(font: string, text: string) {
  const fonts = (document as Document & { fonts?: FontFaceSet }).fonts;
  if (!fonts) return;
  await Promise.all([fonts.load(`500 48px ${font}`, text), fonts.load("600 30px 'Pretendard Variable'")]).catch(() => {});
}

export async function renderQuoteCard(canvas: HTMLCanvasElement, input: CardInput): Promise<void> {
  canvas.width = CARD_WIDTH;
  canvas.height = CARD_HEIGHT;
  const look = LOOKS[lookOf(input.template)];
  await fontsReady(look.font, input.text);
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  look.paint(ctx);
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';

  ctx.font = '700 260px Georgia, serif';
  ctx.fillStyle = look.mark;
  ctx.fillText('\u201c', 100, 330);

  const p = layoutPassage(ctx, input.text, look.font);
  ctx.font = `500 ${p.size}px ${look.font}`;
  ctx.fillStyle = look.text;
  p.lines.forEach((line, i) => ctx.fillText(line, SIDE, p.top + i * p.lineHeight));

  ctx.fillStyle = look.rule;
  ctx.fillRect(SIDE, 1119, 80, 2);

  ctx.font = `650 36px ${SANS}`;
  ctx.fillStyle = look.text;
  ctx.fillText(wrapCardLines(ctx, input.title, LINE_WIDTH)[0] ?? '', SIDE, 1184);

  if (input.author) {
    ctx.font = `400 30px ${SANS}`;
    ctx.fillStyle = look.secondary;
    ctx.fillText(wrapCardLines(ctx, input.author, LINE_WIDTH)[0] ?? '', SIDE, 1232);
  }

  ctx.font = "600 22px 'Pretendard Variable', Pretendard, sans-serif";
  ctx.fillStyle = look.secondary;
  ctx.textAlign = 'right';
  ctx.fillText(input.brand, 960, 1260);
  ctx.textAlign = 'left';
}
