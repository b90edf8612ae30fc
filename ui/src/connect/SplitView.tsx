// Two books side by side: the main book on the left, the side book on the right, and a divider
// that is dragged, moved with the arrow keys or reset with a double click.
import { useEffect, useRef, type KeyboardEvent, type PointerEvent } from 'react';
import { useT } from '../i18n';
import { nav } from '../stores/appState';
import { ReaderView } from '../reader/ReaderView';
import { clampRatio, ratioAfterKey, ratioAt, SPLIT_DEFAULT, SPLIT_MAX, SPLIT_MIN } from './split';
import { connectStore, type Pane } from './store';
import './reading.css';

export function SplitDivider({ ratio, onChange, layout }: {
  ratio: number; onChange: (ratio: number) => void; layout: () => HTMLElement | null;
}) {
  const t = useT();
  const dragging = useRef(false);
  const moveTo = (e: PointerEvent<HTMLElement>) => {
    const box = layout()?.getBoundingClientRect();
    if (box) onChange(ratioAt(e.clientX, box.left, box.width));
  };
  return (
    <div className="ct-divider" role="separator" aria-orientation="vertical" tabIndex={0}
      aria-label={t('connect.split.divider')} aria-valuenow={Math.round(ratio)} aria-valuemin={SPLIT_MIN} aria-valuemax={SPLIT_MAX}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        dragging.current = true;
        e.currentTarget.setPointerCapture?.(e.pointerId);
      }}
      onPointerMove={(e) => {
        if (dragging.current) moveTo(e);
      }}
      onPointerUp={(e) => {
        if (!dragging.current) return;
        dragging.current = false;
        e.currentTarget.releasePointerCapture?.(e.pointerId);
      }}
      onPointerCancel={() => (dragging.current = false)}
      onDoubleClick={() => onChange(SPLIT_DEFAULT)}
      onKeyDown={(e: KeyboardEvent<HTMLElement>) => {
        const next = ratioAfterKey(ratio, e.key);
        if (next === null) return;
        // The reader would turn a page on the same arrow.
        e.preventDefault();
        e.stopPropagation();
        onChange(next);
      }}>
      <span className="ct-divider-grip" aria-hidden="true" />
    </div>
  );
}

/**
 * The reader area: one book, or two side by side. The main book's reader stays in the same place
 * of the tree either way, so starting or ending side-by-side reading does not reopen it.
 */
export function SplitView({ left, right }: { left: string; right: string | null }) {
  const { activePane, splitRatio } = connectStore.use();
  const layout = useRef<HTMLDivElement>(null);
  const ratio = clampRatio(splitRatio);
  const split = right !== null;

  // A new side-by-side session starts in the main book.
  useEffect(() => {
    if (split) connectStore.set({ activePane: 'left' });
  }, [split]);

  const pane = (side: Pane, bookId: string) => (
    <div className={`ct-pane${split && activePane === side ? ' is-active' : ''}`} data-pane={split ? side : undefined}
      onPointerDownCapture={() => {
        if (split && connectStore.get().activePane !== side) connectStore.set({ activePane: side });
      }}>
      <ReaderView key={bookId} bookId={bookId} active={!split || activePane === side}
        onClose={side === 'left' ? nav.closeBook : nav.closeSplit}
        onOpenBook={side === 'left' ? nav.openBook : nav.openSplit} />
    </div>
  );

  return (
    <div className="ct-split" ref={layout} style={{ gridTemplateColumns: split ? `${ratio}% 8px minmax(0, 1fr)` : 'minmax(0, 1fr)' }}>
      {pane('left', left)}
      {split ? (
        <>
          <SplitDivider ratio={ratio} layout={() => layout.current} onChange={(r) => connectStore.set({ splitRatio: r })} />
          {pane('right', right)}
        </>
      ) : null}
    </div>
  );
}

export default SplitView;
