// Puts the connect area into every reader pane: the overlay, the side-by-side panel and its keys.
import { createElement, lazy, Suspense } from 'react';
import { registerReaderFeature, type ReaderContext } from '../reader/overlays';
import { ConnectOverlay } from './ConnectOverlay';
import { connectReaderKey, SPLIT_PANEL_ID } from './tabs';

const SplitPanelBody = lazy(() => import('./SplitPanel').then((m) => ({ default: m.SplitPanel })));

function SplitPanel({ ctx }: { ctx: ReaderContext }) {
  return createElement(Suspense, { fallback: null }, createElement(SplitPanelBody, { ctx }));
}

registerReaderFeature({
  id: 'connect',
  panels: [{
    id: SPLIT_PANEL_ID, icon: 'split', label: 'connect.split.panel', kinds: ['text', 'pdf', 'comic'], shortcut: 'Ctrl+\\',
    Component: SplitPanel,
  }],
  Overlay: ConnectOverlay,
  onKey: connectReaderKey,
});
