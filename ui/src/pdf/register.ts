// Puts the PDF viewer and its display settings into the reader screen.
import { setDisplaySection } from '../reader/panels';
import { setReaderKindView } from '../reader/ReaderView';
import { PdfDisplaySection } from './DisplaySection';
import { PdfView } from './PdfView';

setReaderKindView('pdf', PdfView);
setDisplaySection('pdf', PdfDisplaySection);
