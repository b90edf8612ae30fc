// The PDF reading surface inside the reader frame: loads the document in ranges, hands the frame
// its handle (navigation, search, read-aloud, the annotation host) and the outline, and passes on
// the settings, the inversion and the reflowed view as they change.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { bridgeKind } from '../../api/bridge';
import { annotationsApi } from '../../annotations/api';
import { coverUrl } from '../../api/content';
import { t, uiLanguage, useT } from '../../i18n';
import { useUiSettings } from '../../stores/settings';
import { loadFlag, normalizeReader, saveLocal } from '../settings';
import { openExternal, type ReaderHandle, type ViewProps } from '../text/TextView';
import { generatePdfCover } from './cover';
import { bumpCover } from '../../library/store';
import { normalizePdf } from './layout';
import { loadPdf } from './load';
import { PdfViewer } from './viewer';
import './pdf.css';

export const INVERT_KEY = 'ov.pdf.invert';
export const INVERT_EVENT = 'ov:pdf-invert';
export const REFLOW_EVENT = 'ov:pdf-reflow';
export const reflowKey = (bookId: string) => `ov.pdf.reflow.${bookId}`;

export const isInverted = () => loadFlag(INVERT_KEY);
export const isReflowOn = (bookId: string) => loadFlag(reflowKey(bookId));

/** Flips the inversion of every open PDF view. */
export function toggleInvert() {
  saveLocal(INVERT_KEY, !isInverted());
  window.dispatchEvent(new Event(INVERT_EVENT));
}

export function setReflow(bookId: string, on: boolean) {
  saveLocal(reflowKey(bookId), on);
  window.dispatchEvent(new Event(REFLOW_EVENT));
}

export function PdfView({ opened, initialPosition, onLocation, onToc, onToggleBars, onRequestNextBook, registerHandle }: ViewProps) {
  const tr = useT();
  const viewport = useRef<HTMLDivElement>(null);
  const viewer = useRef<PdfViewer | null>(null);
  const settings = useUiSettings();
  const pdf = normalizePdf(settings.pdf);
  const reader = normalizeReader(settings.reader);
  const [state, setState] = useState<'loading' | 'ready' | 'failed'>('loading');
  const callbacks = useRef({ onLocation, onToggleBars, onToc, onRequestNextBook });
  callbacks.current = { onLocation, onToggleBars, onToc, onRequestNextBook };
  const bookId = opened.book.id;

  // Before the screen's first paint, so the file and the worker are on their way meanwhile.
  useLayoutEffect(() => {
    let live = true;
    const load = loadPdf(bookId, { keep: true });
    const v = new PdfViewer({
      viewport: viewport.current!,
      settings: pdf,
      locale: uiLanguage(),
      inverted: isInverted(),
      pageLabel: (n) => t('reader.pageN', { n }),
      noText: t('annotations.reflowNoText'),
      onReport: () => live && callbacks.current.onLocation(v.location()),
      onToggleBars: () => callbacks.current.onToggleBars(),
      onEnd: () => live && callbacks.current.onRequestNextBook?.(),
      onExternalLink: openExternal,
    });
    viewer.current = v;
    const onInvert = () => v.setInverted(isInverted());
    const onReflow = () => v.setReflow(isReflowOn(bookId));
    // Before the reader saves its place on the page's unloading (its listener comes after this one).
    const onUnload = () => v.flushReport();
    window.addEventListener(INVERT_EVENT, onInvert);
    window.addEventListener(REFLOW_EVENT, onReflow);
    window.addEventListener('beforeunload', onUnload);
    (async () => {
      try {
        const doc = await load.promise;
        if (!live) return;
        await v.open(doc, initialPosition);
        if (!live) return;
        if (v.pageCount > 0) onReflow();
        setState('ready');
        const handle: ReaderHandle = {
          next: () => v.next(),
          prev: () => v.prev(),
          first: () => v.first(),
          last: () => v.last(),
          seek: (f) => v.seek(f),
          goTo: (target) => void v.goTo(target),
          onKey: (e) => v.onKey(e),
          search: (query, partial, signal) => v.search(query, partial, signal),
          openHit: (hit) => void v.goTo(`p:${hit.chapter}:0`),
          clearSearch: () => {},
          bookmarkLabel: () => v.bookmarkLabel(),
          tts: v.ttsProvider(),
          annot: v.annotationHost(),
        };
        registerHandle(handle);
        // The book's own highlights are painted from the start; the annotation layer hands over
        // its list whenever it changes.
        annotationsApi.listHighlights(bookId).then((list) => live && Array.isArray(list) && v.setHighlights(list), () => {});
        // Browser tests reach the annotation host the way the annotation layer does.
        if (bridgeKind() === 'browser') (window as { __ovAnnotHost?: unknown }).__ovAnnotHost = handle.annot;
        callbacks.current.onToc(await v.outline());
        // The cover comes from the open document, after the page in view is drawn.
        await Promise.race([v.firstDrawn, new Promise((r) => setTimeout(r, 2000))]);
        if (!live) return;
        const cover = await fetch(coverUrl(bookId), { method: 'HEAD' }).then((r) => r.status, () => 0);
        // The library's tiles of this book load the new cover at once.
        if (live && cover !== 200) void generatePdfCover(bookId, doc).then((made) => made && bumpCover(bookId));
      } catch {
        if (live) setState('failed');
      }
    })();
    return () => {
      // The place a scroll ended at reaches the reader before the view goes.
      v.flushReport();
      live = false;
      window.removeEventListener(INVERT_EVENT, onInvert);
      window.removeEventListener(REFLOW_EVENT, onReflow);
      window.removeEventListener('beforeunload', onUnload);
      registerHandle(null);
      if ((window as { __ovAnnotHost?: unknown }).__ovAnnotHost) delete (window as { __ovAnnotHost?: unknown }).__ovAnnotHost;
      v.destroy();
      load.destroy();
      viewer.current = null;
    };
    // One viewer per opened book; settings reach it through the effect below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [opened]);

  const key = JSON.stringify(pdf);
  useEffect(() => {
    viewer.current?.setSettings(pdf);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  const style = {
    '--ov-reflow-font': reader.fontFamily,
    '--ov-reflow-size': `${reader.fontSize}px`,
    '--ov-reflow-line': String(reader.lineHeight),
    '--ov-reflow-para': `${reader.paragraphSpacing}em`,
    '--ov-reflow-align': reader.align === 'justify' ? 'justify' : 'left',
    '--ov-reflow-width': `${reader.maxWidth}px`,
  } as React.CSSProperties;

  return (
    <div className="ov-pdf-host">
      <div className="ov-pdf" ref={viewport} style={style} data-testid="reader-viewport" tabIndex={-1} />
      {state === 'loading' ? <div className="ov-loading ov-pdf-loading"><span className="spinner" /></div> : null}
      {state === 'failed' ? <div className="ov-failed ov-pdf-failed"><p>{tr('reader.openError')}</p></div> : null}
    </div>
  );
}
