// Puts the assistant into the reader screen: the panel of text and PDF books, the bubble panel of
// comics, and the overlay that follows the selection, marks names or boxes the bubbles.
import { createElement } from 'react';
import { registerReaderFeature, type ReaderContext } from '../reader/overlays';
import { BubbleOverlay } from './comic/BubbleOverlay';
import { ComicBubblePanel } from './comic/ComicBubblePanel';
import { AiPanel } from './panel/AiPanel';
import { NamesOverlay } from './panel/NamesOverlay';
import { AI_PANEL_ID, SelectionTracker } from './panel/SelectionTracker';

// Each book gets a fresh panel; its state comes from the per-book map.
function Panel({ ctx }: { ctx: ReaderContext }) {
  return createElement(AiPanel, { key: ctx.opened.book.id, ctx });
}

function AiOverlay({ ctx }: { ctx: ReaderContext }) {
  if (ctx.opened.book.kind === 'comic') return createElement(BubbleOverlay, { ctx });
  return [
    createElement(SelectionTracker, { key: 'selection', ctx }),
    ctx.opened.book.kind === 'text' ? createElement(NamesOverlay, { key: 'names', ctx }) : null,
  ];
}

registerReaderFeature({
  id: 'ai',
  panels: [
    { id: AI_PANEL_ID, icon: 'sparkle', label: 'ai.panel', kinds: ['text', 'pdf'], Component: Panel },
    { id: 'ai-comic', icon: 'translate', label: 'ai.comic.panel', kinds: ['comic'], Component: ComicBubblePanel },
  ],
  Overlay: AiOverlay,
});
