// Puts the PDF viewer and its display settings into the reader screen.
import { setDisplaySection } from '../panels';
import { setReaderKindView } from '../ReaderView';
import { PdfDisplaySection } from './DisplaySection';
import { PdfView } from './PdfView';

setReaderKindView('pdf', PdfView);
setDisplaySection('pdf', PdfDisplaySection);
