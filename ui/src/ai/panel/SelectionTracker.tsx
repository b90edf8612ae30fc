// Follows the text selection inside the reader's page area for the explain tab, and opens the
// assistant panel when another part of the program asks it to explain something.
import { useEffect, useRef } from 'react';
import type { ReaderContext } from '../../reader/overlays';
import { acceptAiEvent, AI_EVENT, blockAround, contextOf, keepSelection } from './selection';

export const AI_PANEL_ID = 'ai';

export function SelectionTracker({ ctx }: { ctx: ReaderContext }) {
  const { stage } = ctx;
  // The reader hands a new function with every render; the listener stays the same.
  const open = useRef(ctx.openPanel);
  open.current = ctx.openPanel;
  useEffect(() => {
    const changed = () => {
      const sel = document.getSelection();
      if (!sel || sel.isCollapsed || sel.rangeCount === 0 || !stage) return;
      const range = sel.getRangeAt(0);
      if (!stage.contains(range.commonAncestorContainer)) return;
      keepSelection(sel.toString(), contextOf(blockAround(range.commonAncestorContainer)));
    };
    document.addEventListener('selectionchange', changed);
    return () => document.removeEventListener('selectionchange', changed);
  }, [stage]);
  useEffect(() => {
    const asked = (e: Event) => {
      if (acceptAiEvent((e as CustomEvent).detail)) open.current?.(AI_PANEL_ID);
    };
    window.addEventListener(AI_EVENT, asked);
    return () => window.removeEventListener(AI_EVENT, asked);
  }, []);
  return null;
}
