// The reading screen for one book: opens it, mounts the view for its kind, and owns the bars,
// panels, keys, bookmarks and the saving of the reading position.
import { useCallback, useEffect, useMemo, useRef, useState, type ComponentType } from 'react';
import { readerApi } from './api';
import { Button, IconButton } from '../controls/controls';
import { Icon } from '../controls/icons';
import { showToast } from '../controls/toasts';
import { formatters, useT } from '../i18n';
import { WindowButtons } from '../frame/TitleBar';
import { leaveFullscreen, toggleFullscreen } from '../frame/window';
import { isTypingTarget, matchesShortcut } from '../frame/shortcuts';
import { useUiSettings } from '../stores/settings';
import type { ReaderLocation } from './text/engine';
import { zoomKey } from './keys';
import { readerFeatures, type ReaderContext } from './overlays';
import { BookmarksPanel, ContentsList, DisplayPanel, Panel, SearchPanel, type Bookmark } from './panels';
import type { ContentsItem } from './positions';
import { ProgressKeeper, showsTimeLeft } from './progress';
import { normalizeReader, stepFontSize, updateReader } from './settings';
import { TextView, type OpenedBook, type ReaderHandle, type ViewProps } from './text/TextView';
import { fetchOpeningChapter } from './text/chapters';
import { cancelTextWarmup } from './text/warmup';
import { fetchOpeningPages } from './comic/openingPages';
import { FixedView } from './fixed/FixedView';
import { EndOfBookOverlay, useEndOfBook } from './EndOfBook';
import { useReaderReadAloud } from './readaloud/useReadAloud';
import { ReadAloudBar } from '../speech/ReadAloudBar';
import './reader.css';

export { scheduleTextWarmup } from './text/warmup';

type PanelId = 'toc' | 'search' | 'bookmarks' | 'display' | `feature:${string}`;


/** Viewers of other kinds (PDF, comics) plug in here as their areas are built. */
const kindViews: Record<string, ComponentType<ViewProps>> = {};
export function setReaderKindView(kind: 'pdf' | 'comic', view: ComponentType<ViewProps>) {
  kindViews[kind] = view;
}

const IDLE_MS = 2000;
/** How long the screen of a reflowable book waits for its opening chapter before it goes in without it. */
const OPENING_WAIT_MS = 120;

export function ReaderView({ bookId, onClose, onOpenBook, active = true }: {
  bookId: string; onClose: () => void; onOpenBook: (id: string) => void; active?: boolean;
}) {
  const t = useT();
  const settings = useUiSettings();
  const reader = normalizeReader(settings.reader);
  const [opened, setOpened] = useState<OpenedBook | null>(null);
  const [failed, setFailed] = useState(false);
  const [location, setLocation] = useState<ReaderLocation | null>(null);
  const [toc, setToc] = useState<ContentsItem[]>([]);
  const [bookmarks, setBookmarks] = useState<Bookmark[]>([]);
  const [panel, setPanel] = useState<PanelId | null>(null);
  const [bars, setBars] = useState(true);
  const [fullscreen, setFullscreen] = useState(false);
  const [slider, setSlider] = useState<number | null>(null);
  const handle = useRef<ReaderHandle | null>(null);
  const [, setHandleVersion] = useState(0);
  const tts = useReaderReadAloud(handle.current);
  const keeper = useMemo(() => new ProgressKeeper(bookId, {
    save: (position, progress) => void readerApi.saveProgress(bookId, position, progress).catch(() => {}),
    finish: () => void readerApi.setFinished(bookId, true).catch(() => {}),
  }), [bookId]);
  const hideTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const lastMove = useRef<{ x: number; y: number } | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const stage = useRef<HTMLDivElement>(null);
  const ctxRef = useRef<ReaderContext | null>(null);
  const docked = reader.tocPinned && opened?.book.kind !== 'comic';
  const { flow: end, view: endView } = useEndOfBook(bookId, {
    openBook: (id) => {
      handle.current?.tts?.clear();
      keeper.flush();
      onOpenBook(id);
    },
  });
  const requestNextBook = useCallback(() => void end.request(), [end]);

  // Opening.
  useEffect(() => {
    let live = true;
    cancelTextWarmup();
    readerApi.openBook(bookId).then(
      (o) => {
        if (!live) return;
        const book = o as OpenedBook;
        if (book.book.kind === 'text' && !book.layout?.fixed) {
          // The back end has the opening chapter ready as it answers: the screen goes in with it
          // at hand, so that the page is laid out with the screen and both paint in one frame.
          // A chapter slow to come holds the screen back a moment at most.
          const chapter = fetchOpeningChapter(bookId, book.book.position, book.chapterCount);
          let shown = false;
          const show = () => {
            if (shown || !live) return;
            shown = true;
            setOpened(book);
          };
          void chapter.then(show);
          setTimeout(show, OPENING_WAIT_MS);
          return;
        }
        if (book.book.kind === 'comic') fetchOpeningPages(bookId, book.book.position, Number((o as { pageCount?: number }).pageCount ?? 0));
        setOpened(book);
      },
      () => live && setFailed(true),
    );
    readerApi.listBookmarks(bookId).then(
      (list) => live && Array.isArray(list) && setBookmarks(list as Bookmark[]),
      () => {},
    );
    const unload = () => keeper.flush();
    window.addEventListener('beforeunload', unload);
    return () => {
      live = false;
      window.removeEventListener('beforeunload', unload);
      keeper.dispose();
      void leaveFullscreen();
    };
  }, [bookId, keeper]);

  const onLocation = useCallback((l: ReaderLocation) => {
    setLocation(l);
    keeper.report(l);
  }, [keeper]);

  // Bars: shown on pointer movement, hidden after two idle seconds unless something holds them.
  const holdBars = useRef(false);
  const scheduleHide = useCallback(() => {
    clearTimeout(hideTimer.current);
    hideTimer.current = setTimeout(function check() {
      const focusInBar = !!document.activeElement?.closest('.ov-bar') && document.activeElement?.matches(':focus-visible');
      // Areas' strips shown with the bars (the book tabs) hold them too while the pointer rests on them.
      const overHeld = !!root.current?.querySelector('[data-holds-bars]:hover');
      if (holdBars.current || focusInBar || overHeld) {
        hideTimer.current = setTimeout(check, IDLE_MS);
        return;
      }
      setBars(false);
    }, IDLE_MS);
  }, []);
  const holding = panel !== null || endView !== null;
  useEffect(() => {
    holdBars.current = holding;
    if (holding) setBars(true);
    else scheduleHide();
  }, [holding, scheduleHide]);
  useEffect(() => () => clearTimeout(hideTimer.current), []);
  const onPointerMove = (e: React.PointerEvent) => {
    const last = lastMove.current;
    if (last && Math.abs(e.clientX - last.x) + Math.abs(e.clientY - last.y) < 4) return;
    lastMove.current = { x: e.clientX, y: e.clientY };
    setBars(true);
    scheduleHide();
  };
  const toggleBars = useCallback(() => {
    setBars((b) => {
      if (!b) scheduleHide();
      return !b;
    });
  }, [scheduleHide]);

  const currentBookmark = location ? bookmarks.find((b) => b.position === location.position) : undefined;
  const toggleBookmark = useCallback(async () => {
    const h = handle.current;
    if (!location) return;
    const existing = bookmarks.find((b) => b.position === location.position);
    try {
      if (existing) {
        await readerApi.deleteBookmark(existing.id);
        setBookmarks((list) => list.filter((b) => b.id !== existing.id));
        showToast(t('reader.bookmarkRemoved'));
      } else {
        const added = (await readerApi.addBookmark(bookId, location.position, h?.bookmarkLabel() ?? location.label)) as Bookmark;
        setBookmarks((list) => [added, ...list]);
        showToast(t('reader.bookmarkAdded'), 'success');
      }
    } catch {
      showToast(t('reader.bookmarkFailed'), 'error');
    }
  }, [bookId, bookmarks, location, t]);

  const ttsEngine = tts.engine;
  const close = useCallback(() => {
    ttsEngine.stop();
    handle.current?.tts?.clear();
    keeper.flush();
    onClose();
  }, [keeper, onClose, ttsEngine]);

  useEffect(() => {
    if (opened) ttsEngine.setMetadata(opened.book.title, opened.book.author);
  }, [opened, ttsEngine]);

  const doFullscreen = useCallback(async () => {
    await toggleFullscreen();
    setFullscreen(!!document.fullscreenElement || !fullscreen);
  }, [fullscreen]);

  const textBook = opened?.book.kind === 'text';
  const togglePanel = useCallback((p: PanelId) => setPanel((cur) => (cur === p ? null : p)), []);

  // Keys.
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      // The page guard takes Ctrl with =, +, - and 0 from the web view; the view may still zoom with them.
      const zoom = (e.ctrlKey || e.metaKey) && zoomKey(e.key) !== null;
      if (e.defaultPrevented && !zoom) return;
      const typing = isTypingTarget(e.target);
      if (e.key === 'Escape') {
        e.preventDefault();
        if (typing) {
          (e.target as HTMLElement).blur();
          if (panel === 'search') setPanel(null);
          return;
        }
        if (endView) end.dismiss();
        else if (panel !== null) setPanel(null);
        else if (document.fullscreenElement || fullscreen) {
          void leaveFullscreen();
          setFullscreen(false);
        } else close();
        return;
      }
      if (typing || endView) return;
      const kind = opened?.book.kind;
      const handled = (fn: () => void) => {
        e.preventDefault();
        fn();
      };
      const current = ctxRef.current;
      if (current && readerFeatures().some((f) => f.onKey?.(e, current))) return void e.preventDefault();
      if (matchesShortcut(e, 'reader.fullscreen')) return handled(() => void doFullscreen());
      if (matchesShortcut(e, 'reader.search') && kind !== 'comic') return handled(() => togglePanel('search'));
      if (matchesShortcut(e, 'reader.bookmark')) return handled(() => void toggleBookmark());
      if (matchesShortcut(e, 'reader.tts') && handle.current?.tts) return handled(tts.onKey);
      if (matchesShortcut(e, 'reader.toc') && kind !== 'comic') {
        return handled(() => (docked ? updateReader({ tocPinned: false }) : togglePanel('toc')));
      }
      const reflow = kind === 'text' && !opened?.layout?.fixed;
      if (reflow && matchesShortcut(e, 'reader.fontUp')) return handled(() => updateReader({ fontSize: stepFontSize(reader.fontSize, 1) }));
      if (reflow && matchesShortcut(e, 'reader.fontDown')) return handled(() => updateReader({ fontSize: stepFontSize(reader.fontSize, -1) }));
      if (matchesShortcut(e, 'reader.next')) return handled(() => handle.current?.next());
      if (matchesShortcut(e, 'reader.prev')) return handled(() => handle.current?.prev());
      if (panel !== null) return;
      // A focused slider or button keeps its own arrow and space keys.
      const el = e.target as HTMLElement | null;
      if (el?.closest?.('.ov-bar') && (el.tagName === 'INPUT' || e.key === ' ' || e.key === 'Enter')) return;
      if (handle.current?.onKey(e)) e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [active, panel, endView, end, fullscreen, opened, reader.fontSize, docked, close, doFullscreen, toggleBookmark, togglePanel, tts.onKey]);

  const wrapHandle = tts.wrapHandle;
  const registerHandle = useCallback((h: ReaderHandle | null) => {
    handle.current = wrapHandle(h);
    setHandleVersion((v) => v + 1);
  }, [wrapHandle]);

  if (failed) {
    return (
      <div className="ov-root kind-loading" ref={root}>
        <header className="ov-bar ov-top" data-drag-region>
          <IconButton icon="back" label={t('reader.back')} onClick={onClose} />
          <span className="ov-title" data-drag-region />
          <WindowButtons />
        </header>
        <div className="ov-failed">
          <Icon name="book" size={40} />
          <p>{t('reader.openError')}</p>
          <Button variant="primary" icon="library" onClick={onClose}>{t('reader.backToLibrary')}</Button>
        </div>
      </div>
    );
  }

  const kind = opened?.book.kind ?? 'loading';
  const fixedLayout = kind === 'text' && !!opened?.layout?.fixed;
  const View = kind === 'text' ? (fixedLayout ? FixedView : TextView) : kindViews[kind];
  const progress = location?.progress ?? opened?.book.progress ?? 0;
  const minutes = keeper.minutesLeft(progress);
  const classes = ['ov-root', `kind-${kind}`, bars ? '' : 'is-idle', docked ? 'has-dock' : ''].filter(Boolean).join(' ');
  const pickEntry = (item: ContentsItem) => {
    handle.current?.goTo(item.target);
    if (!docked) setPanel(null);
  };
  const ctx: ReaderContext | null = opened ? {
    opened, handle: handle.current, location, stage: stage.current, barsVisible: bars, closePanel: () => setPanel(null),
    tts: tts.engine, toggleTts: tts.toggle, toggleBars, openPanel: (id) => setPanel(`feature:${id}`), closeReader: close,
  } : null;
  ctxRef.current = ctx;
  const featurePanels = readerFeatures().flatMap((f) => (f.panels ?? []).filter((p) => p.kinds.includes(kind)));
  const openFeaturePanel = featurePanels.find((p) => panel === `feature:${p.id}`);
  const holdOver = { onPointerEnter: () => (holdBars.current = true), onPointerLeave: () => (holdBars.current = holding) };

  return (
    <div className={classes} ref={root} onPointerMove={onPointerMove}
      onFocus={(e) => {
        if ((e.target as Element).closest('.ov-bar')) setBars(true);
      }}>
      <header className="ov-bar ov-top" data-drag-region {...holdOver}>
        <IconButton icon="back" label={`${t('reader.back')} (Esc)`} onClick={close} />
        <div className="ov-title" data-drag-region>
          <span className="ov-book-title">{opened?.book.title ?? ''}</span>
          {kind !== 'comic' && location?.label ? <span className="ov-chapter-label">{location.label}</span> : null}
        </div>
        {opened ? (
          <div className="ov-actions">
            {kind !== 'comic' ? (
              <IconButton icon="toc" label={`${t('reader.contents')} (T)`} pressed={panel === 'toc' || docked}
                onClick={() => (docked ? updateReader({ tocPinned: false }) : togglePanel('toc'))} />
            ) : null}
            {kind !== 'comic' ? (
              <IconButton icon="search" label={`${t('reader.searchTitle')} (Ctrl+F)`} pressed={panel === 'search'}
                onClick={() => togglePanel('search')} />
            ) : null}
            {tts.provider ? (
              <IconButton icon="headphones" label={`${t('reader.tts')} (Ctrl+Space)`} pressed={tts.barOpen} onClick={tts.pressButton} />
            ) : null}
            <IconButton icon="bookmark" label={`${t(currentBookmark ? 'reader.bookmarked' : 'reader.bookmark')} (Ctrl+B)`}
              pressed={!!currentBookmark} className={currentBookmark ? 'is-set' : ''} onClick={() => void toggleBookmark()} />
            {featurePanels.map((p) => (
              <IconButton key={p.id} icon={p.icon} label={p.shortcut ? `${t(p.label)} (${p.shortcut})` : t(p.label)}
                pressed={panel === `feature:${p.id}`}
                onClick={() => togglePanel(`feature:${p.id}`)} />
            ))}
            <IconButton icon="bookmarks" label={t('reader.bookmarks')} pressed={panel === 'bookmarks'} onClick={() => togglePanel('bookmarks')} />
            <IconButton icon="font" label={t('reader.display')} pressed={panel === 'display'} onClick={() => togglePanel('display')} />
            <IconButton icon="fullscreen" label={`${t('reader.fullscreen')} (F11)`} onClick={() => void doFullscreen()} />
          </div>
        ) : null}
        {!fullscreen ? <WindowButtons /> : null}
      </header>

      <div className="ov-stage" ref={stage}>
        {!opened ? (
          <div className="ov-loading"><span className="spinner" /></div>
        ) : View ? (
          <View opened={opened} initialPosition={opened.book.position ?? null} onLocation={onLocation} onToc={setToc}
            onToggleBars={toggleBars} onRequestNextBook={requestNextBook} registerHandle={registerHandle} barsVisible={bars} />
        ) : (
          <div className="ov-failed"><p>{t('reader.openError')}</p></div>
        )}
      </div>
      {ctx ? readerFeatures().map((f) => (f.Overlay ? <f.Overlay key={f.id} ctx={ctx} /> : null)) : null}
      {tts.barOpen && tts.provider ? (
        <ReadAloudBar engine={tts.engine} provider={tts.provider} onClose={tts.closeBar} raised={bars} />
      ) : null}

      {docked ? (
        <aside className="ov-dock" aria-label={t('reader.contents')}>
          <header className="ov-panel-head">
            <h2>{t('reader.contents')}</h2>
            <button type="button" className="btn btn-ghost" onClick={() => updateReader({ tocPinned: false })}>
              <Icon name="pin" size={14} />{t('reader.tocUnpin')}
            </button>
          </header>
          <div className="ov-panel-body">
            <ContentsList items={toc} location={location} onPick={pickEntry} docked />
          </div>
        </aside>
      ) : null}

      <footer className="ov-bar ov-bottom" {...holdOver}>
        <span className="ov-bottom-label">{kind !== 'comic' ? location?.label ?? '' : ''}</span>
        <input type="range" className="ov-progress" min={0} max={1000} step={1} aria-label={t('reader.progress')}
          value={slider ?? Math.round(progress * 1000)}
          style={{ '--fill': `${((slider ?? progress * 1000) / 10).toFixed(2)}%` } as React.CSSProperties}
          onChange={(e) => setSlider(Number(e.target.value))}
          onPointerUp={() => {
            if (slider !== null) handle.current?.seek(slider / 1000);
            setSlider(null);
          }}
          onKeyUp={() => {
            if (slider !== null) handle.current?.seek(slider / 1000);
            setSlider(null);
          }} />
        <span className="ov-page-text">{location?.pageText ?? ''}</span>
        <span className="ov-percent">{formatters.percent(slider !== null ? slider / 1000 : progress)}</span>
        {showsTimeLeft(minutes, progress) ? (
          <span className="ov-time-left" title={t('reader.timeLeftHint')}>
            {t('reader.timeLeft', { time: formatters.duration(minutes!) })}
          </span>
        ) : null}
      </footer>

      {endView && opened ? (
        <EndOfBookOverlay view={endView} title={opened.book.title} flow={end} onLibrary={close}
          onStartOver={() => handle.current?.first()} />
      ) : null}
      {panel !== null ? <div className="ov-scrim" onClick={() => setPanel(null)} /> : null}
      {panel === 'toc' ? (
        <Panel title={t('reader.contents')} onClose={() => setPanel(null)} actions={textBook || kind === 'pdf' ? (
          <button type="button" className="btn btn-ghost" onClick={() => {
            setPanel(null);
            updateReader({ tocPinned: true });
          }}>
            <Icon name="pin" size={14} />{t('reader.tocPin')}
          </button>
        ) : undefined}>
          <ContentsList items={toc} location={location} onPick={pickEntry} docked={false} />
        </Panel>
      ) : null}
      {panel === 'search' ? <SearchPanel handle={handle.current} onClose={() => setPanel(null)} /> : null}
      {panel === 'bookmarks' ? (
        <BookmarksPanel list={bookmarks} currentPosition={location?.position ?? null} onToggle={() => void toggleBookmark()}
          onGo={(b) => {
            handle.current?.goTo(b.position);
            setPanel(null);
          }}
          onDelete={(b) => {
            readerApi.deleteBookmark(b.id).then(
              () => setBookmarks((list) => list.filter((x) => x.id !== b.id)),
              () => showToast(t('reader.bookmarkFailed'), 'error'),
            );
          }}
          onClose={() => setPanel(null)} />
      ) : null}
      {openFeaturePanel && ctx ? (
        <Panel title={t(openFeaturePanel.label)} onClose={() => setPanel(null)} className={`ov-panel-${openFeaturePanel.id}`}>
          <openFeaturePanel.Component ctx={ctx} />
        </Panel>
      ) : null}
      {panel === 'display' ? <DisplayPanel bookId={bookId} kind={fixedLayout ? 'fixed' : kind} onClose={() => setPanel(null)} /> : null}
    </div>
  );
}
