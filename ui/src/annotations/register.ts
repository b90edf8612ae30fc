// Puts the annotation layer, the highlights panel and the reading aids into the reader screen.
import { createElement } from 'react';
import { setReadingAidsSection } from '../reader/panels';
import { registerReaderFeature, type ReaderContext } from '../reader/overlays';
import { ReadingAidsOverlay, ReadingAidsSection } from './aids';
import { HighlightsPanel } from './HighlightsPanel';
import { AnnotationOverlay } from './layer';

function Overlay({ ctx }: { ctx: ReaderContext }) {
  return [createElement(AnnotationOverlay, { key: 'layer', ctx }), createElement(ReadingAidsOverlay, { key: 'aids', ctx })];
}

registerReaderFeature({
  id: 'annotations',
  panels: [{ id: 'highlights', icon: 'highlighter', label: 'annotations.highlights', kinds: ['text', 'pdf'], Component: HighlightsPanel }],
  Overlay,
});
setReadingAidsSection(ReadingAidsSection);
