// The end of a book on the reading screen: the short notice before the next volume opens, or
// the last-page screen with "Start over", the next volume when there is one, and the library.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Button } from '../controls/controls';
import { Icon } from '../controls/icons';
import { useT } from '../i18n';
import { libraryApi } from '../library/api';
import { effectiveComicOptions } from './comic/options';
import { EndOfBookFlow, type EndView } from './endOfBook';
import './end.css';

export interface EndOfBookActions {
  /** Saves the reading place and opens the next book. */
  openBook: (id: string) => void;
}

/** The flow of one reading screen and what it shows now. */
export function useEndOfBook(bookId: string, actions: EndOfBookActions) {
  const [view, setView] = useState<EndView | null>(null);
  const latest = useRef(actions);
  latest.current = actions;
  const flow = useMemo(() => new EndOfBookFlow(bookId, {
    lookup: () => libraryApi.nextInSeries(bookId),
    autoNext: () => effectiveComicOptions(bookId).autoNext,
    open: (id) => latest.current.openBook(id),
    show: setView,
  }), [bookId]);
  useEffect(() => () => flow.dispose(), [flow]);
  return { flow, view };
}

export function EndOfBookOverlay({ view, title, flow, onStartOver, onLibrary }: {
  view: EndView;
  title: string;
  flow: EndOfBookFlow;
  onStartOver: () => void;
  onLibrary: () => void;
}) {
  const t = useT();
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    first.current?.focus({ preventScroll: true });
  }, [view.mode]);
  const opening = view.mode === 'opening';
  const heading = t(opening ? 'reader.endOpening' : 'reader.endLast');
  return (
    <>
      <div className="ov-scrim ov-endbook-scrim" onClick={() => flow.dismiss()} />
      <div className="ov-endbook" role="dialog" aria-modal="true" aria-label={heading} data-testid="reader-end">
        <Icon name={opening ? 'layers' : 'check'} size={28} className="ov-endbook-icon" />
        <h2>{heading}</h2>
        <p className="ov-endbook-book">{opening ? view.next.title : title}</p>
        {opening ? (
          <>
            <div className="ov-endbook-timer" aria-hidden="true"><span /></div>
            <div className="ov-endbook-actions">
              <Button ref={first} onClick={() => flow.dismiss()}>{t('reader.endCancel')}</Button>
            </div>
          </>
        ) : (
          <>
            <div className="ov-endbook-actions">
              {view.next ? (
                <Button ref={first} variant="primary" icon="next" onClick={() => flow.openNext()}>{t('reader.endOpenNext')}</Button>
              ) : null}
              <Button ref={view.next ? undefined : first} icon="refresh" onClick={() => {
                flow.dismiss();
                onStartOver();
              }}>{t('reader.endStartOver')}</Button>
              <Button variant="ghost" icon="library" onClick={onLibrary}>{t('reader.backToLibrary')}</Button>
            </div>
          </>
        )}
      </div>
    </>
  );
}
