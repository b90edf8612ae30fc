// Pieces of the comic viewer: the jump dialog, the thumbnail strip and the loupe.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { pageUrl } from '../../api/content';
import { Button } from '../../controls/controls';
import { DialogShell } from '../../controls/dialogs';
import { useT } from '../../i18n';
import { jumpTarget } from './layout';

export function JumpDialog({ count, current, onGo, onClose }: {
  count: number; current: number; onGo: (page: number) => void; onClose: () => void;
}) {
  const t = useT();
  const [text, setText] = useState(String(current + 1));
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.select(), []);
  const target = jumpTarget(text, count);
  return (
    <DialogShell title={t('comic.jump')} icon="chevron-right" width={360} onClose={onClose}
      actions={<Button variant="primary" disabled={target === null} onClick={() => target !== null && onGo(target)}>{t('comic.jumpGo')}</Button>}>
      <form className="cx-jump" onSubmit={(e) => {
        e.preventDefault();
        if (target !== null) onGo(target);
      }}>
        <label>
          <span>{t('comic.jumpLabel', { n: count })}</span>
          <input ref={field} type="number" min={1} max={count} step={1} value={text} autoFocus
            onChange={(e) => setText(e.target.value)} />
        </label>
      </form>
    </DialogShell>
  );
}

const CELL = 64;

/** All pages as small images; only those in sight are in the page, with pictures once `pictures` allows. */
export function Thumbnails({ bookId, count, rtl, marked, current, onPick, pictures = true }: {
  bookId: string; count: number; rtl: boolean; marked: Set<number>; current: number; onPick: (page: number) => void; pictures?: boolean;
}) {
  const t = useT();
  const strip = useRef<HTMLDivElement>(null);
  const [range, setRange] = useState({ from: 0, to: 0 });
  const slot = (p: number) => (rtl ? count - 1 - p : p);
  const measure = () => {
    const el = strip.current;
    if (!el) return;
    const from = Math.max(0, Math.floor(el.scrollLeft / CELL) - 4);
    const to = Math.min(count, Math.ceil((el.scrollLeft + el.clientWidth) / CELL) + 4);
    setRange((r) => (r.from === from && r.to === to ? r : { from, to }));
  };
  useLayoutEffect(() => {
    const el = strip.current;
    if (!el) return;
    const x = slot(current) * CELL;
    if (x < el.scrollLeft || x + CELL > el.scrollLeft + el.clientWidth) el.scrollLeft = x - el.clientWidth / 2 + CELL / 2;
    measure();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [current, rtl, count]);
  const cells = [];
  for (let s = range.from; s < range.to; s++) {
    const p = rtl ? count - 1 - s : s;
    cells.push(
      <button key={p} type="button" className={`cx-thumb${marked.has(p) ? ' on' : ''}`} style={{ left: s * CELL }}
        aria-label={t('reader.pageN', { n: p + 1 })} aria-current={marked.has(p) ? 'page' : undefined} onClick={() => onPick(p)}>
        {pictures ? <img src={pageUrl(bookId, p)} alt="" loading="lazy" draggable={false} /> : null}
        <span>{p + 1}</span>
      </button>,
    );
  }
  return (
    <div className="cx-thumbs" ref={strip} onScroll={measure} onPointerDown={(e) => e.stopPropagation()} onClick={(e) => e.stopPropagation()}>
      <div className="cx-thumbs-track" style={{ width: count * CELL }}>{cells}</div>
    </div>
  );
}

export interface LoupeState {
  x: number;
  y: number;
}

const LOUPE = 240;
const ENLARGE = 2.5;

/** A round magnifier over the page image under the pointer. */
export function Loupe({ state, filter }: { state: LoupeState; filter: string }) {
  const img = document.elementsFromPoint(state.x, state.y).find((el) => el instanceof HTMLImageElement && el.closest('.cx-item, .cx-column')) as
    HTMLImageElement | undefined;
  const style: React.CSSProperties = { left: state.x - LOUPE / 2, top: state.y - LOUPE / 2, width: LOUPE, height: LOUPE };
  if (img) {
    // The image's box includes its cropped-away parts, so the point keeps its place.
    const r = img.getBoundingClientRect();
    style.backgroundImage = `url("${img.currentSrc || img.src}")`;
    style.backgroundSize = `${r.width * ENLARGE}px ${r.height * ENLARGE}px`;
    style.backgroundPosition = `${LOUPE / 2 - (state.x - r.left) * ENLARGE}px ${LOUPE / 2 - (state.y - r.top) * ENLARGE}px`;
    if (filter) style.filter = filter;
  }
  return <div className="cx-loupe" style={style} aria-hidden="true" />;
}
