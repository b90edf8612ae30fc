// Puts the comic viewer, its display settings and the "Comic adjustments" panel into the reader.
import { createElement } from 'react';
import { setDisplaySection } from '../panels';
import { setReaderKindView } from '../ReaderView';
import { registerReaderFeature } from '../overlays';
import { ComicView } from './ComicView';
import { ComicDisplaySection, ComicToolsPanel } from './panels';

setReaderKindView('comic', ComicView);
setDisplaySection('comic', ComicDisplaySection);
registerReaderFeature({
  id: 'comic',
  panels: [{
    id: 'comic-tools', icon: 'palette', label: 'comic.tools', kinds: ['comic'],
    Component: ({ ctx }) => createElement(ComicToolsPanel, { bookId: ctx.opened.book.id }),
  }],
});
