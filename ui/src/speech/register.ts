// Puts read-aloud into the reader screen: the audio overlay (warm-up, tray state, device changes,
// ambient sound) and the "Export audiobook" panel for text books, whose code loads when it is
// first opened.
import { createElement, lazy, Suspense } from 'react';
import { registerReaderFeature, type ReaderContext } from '../reader/overlays';
import { AudioOverlay } from './AudioOverlay';

const ExportDialog = lazy(() => import('./ExportDialog').then((m) => ({ default: m.ExportDialog })));

function ExportPanel({ ctx }: { ctx: ReaderContext }) {
  return createElement(Suspense, { fallback: null }, createElement(ExportDialog, { ctx }));
}

registerReaderFeature({
  id: 'audio',
  panels: [{ id: 'audio-export', icon: 'download', label: 'audio.export.title', kinds: ['text'], Component: ExportPanel }],
  Overlay: AudioOverlay,
});
