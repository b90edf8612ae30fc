// The application: the shell around the current page, or the reader filling the window, plus
// the listeners and pop-ups that live as long as the page.
import { Suspense, useEffect, useState, type ComponentType, type ReactNode } from 'react';
import { listen, type Unlisten } from '../api/bridge';
import { events } from '../api/events';
import { appWindow, windowEvents } from '../api/shell';
import { ContextMenuHost } from '../controls/contextMenu';
import { startDownloadsListener } from '../controls/downloads';
import { CrashBoundary, SilentBoundary } from '../controls/errors';
import { Icon } from '../controls/icons';
import { ToastHost } from '../controls/toasts';
import { WelcomeGate } from '../controls/welcome';
import { useT } from '../i18n';
import { applyAppearance } from '../theme';
import { appState, nav, setAppState, useAppState } from '../stores/appState';
import { uiSettings, useUiSettings } from '../stores/settings';
import { appApi } from './api';
import { CommandPalette } from './CommandPalette';
import { allPages, features, type FeatureDefinition } from './features';
import { handOver } from './intake';
import { corePages } from './pages';
import { isTypingTarget, matchesShortcut } from './shortcuts';
import { Sidebar } from './Sidebar';
import { TitleBar } from './TitleBar';
import { leaveFullscreen, toggleFullscreen } from './window';

/** Components the reader area provides; without them an open book shows nothing but a way back. */
export interface ReaderParts {
  ReaderView?: ComponentType<{ bookId: string; onClose: () => void; onOpenBook: (id: string) => void }>;
  /** The reader area for one book or two side by side; when given, it is used for both. */
  SplitView?: ComponentType<{ left: string; right: string | null }>;
}
let readerParts: ReaderParts = {};
export function setReaderParts(parts: ReaderParts) {
  readerParts = parts;
}

/** Subscribes in an effect; a subscription that completes after unmount is stopped at once. */
function useListen<T>(name: string, handler: (payload: T) => void) {
  useEffect(() => {
    let stop: Unlisten | undefined;
    let live = true;
    listen<T>(name, (e) => handler(e.payload)).then(
      (u) => (live ? (stop = u) : u()),
      () => {},
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [name]);
}

export function handleKey(e: KeyboardEvent, list: FeatureDefinition[] = features) {
  const s = appState();
  if (matchesShortcut(e, 'app.boss')) {
    e.preventDefault();
    try {
      window.speechSynthesis?.pause();
    } catch {
      /* no speech synthesis here */
    }
    appWindow.minimize().catch(() => {});
    return;
  }
  const typing = isTypingTarget(e.target);
  if (s.bookId === null && !typing) {
    for (const f of list) {
      if (f.onKey?.(e)) {
        e.preventDefault();
        return;
      }
    }
  }
  if (e.key === 'F5' || ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'r')) {
    e.preventDefault();
    return;
  }
  if (s.bookId !== null) return;
  if (typing && !e.ctrlKey && !e.metaKey && !e.key.startsWith('F')) return;
  if (matchesShortcut(e, 'app.palette')) {
    e.preventDefault();
    setAppState((st) => ({ palette: !st.palette }));
  } else if (matchesShortcut(e, 'app.search')) {
    e.preventDefault();
    nav.focusSearch();
  } else if (matchesShortcut(e, 'app.settings')) {
    e.preventDefault();
    nav.go('settings');
  } else if (matchesShortcut(e, 'app.fullscreen')) {
    e.preventDefault();
    void toggleFullscreen();
  } else if (e.key === 'Escape' && !e.defaultPrevented && !typing) {
    void leaveFullscreen();
  }
}

function Loading() {
  return (
    <div className="loading" aria-busy="true">
      <span className="spinner" />
    </div>
  );
}

function DropOverlay() {
  const t = useT();
  return (
    <div className="drop-overlay" aria-hidden="true">
      <div className="drop-card">
        <Icon name="upload" size={44} />
        <div className="drop-title">{t('drop.title')}</div>
        <div className="drop-sub">{t('drop.sub')}</div>
      </div>
    </div>
  );
}

function Page({ page }: { page: string }) {
  const Core = corePages[page];
  const feature = Core ? undefined : allPages().find((p) => p.id === page);
  const Component = (Core ?? feature?.Component ?? corePages.home) as ComponentType;
  return (
    <Suspense fallback={<Loading />}>
      <Component />
    </Suspense>
  );
}

function Reader({ bookId, split }: { bookId: string; split: string | null }) {
  const { ReaderView, SplitView } = readerParts;
  let body: ReactNode;
  if (SplitView) body = <SplitView left={bookId} right={split} />;
  else if (ReaderView) body = <ReaderView key={bookId} bookId={bookId} onClose={nav.closeBook} onOpenBook={nav.openBook} />;
  else body = <ReaderMissing />;
  return (
    <CrashBoundary variant="reader" resetKey={`${bookId}|${split ?? ''}`} onLeave={nav.closeBook}>
      <Suspense fallback={<Loading />}>{body}</Suspense>
    </CrashBoundary>
  );
}

function ReaderMissing() {
  const t = useT();
  return (
    <div className="reader-missing">
      <button type="button" className="btn btn-default" onClick={nav.closeBook}>
        <Icon name="back" size={16} />
        {t('crash.toLibrary')}
      </button>
    </div>
  );
}

export function App() {
  const state = useAppState();
  const settings = useUiSettings();
  const [dragging, setDragging] = useState(false);

  useEffect(() => {
    applyAppearance(settings);
  }, [settings]);

  useEffect(() => {
    const apply = () => applyAppearance(uiSettings());
    const mq = window.matchMedia?.('(prefers-color-scheme: dark)');
    mq?.addEventListener?.('change', apply);
    const timer = setInterval(apply, 60_000);
    return () => {
      mq?.removeEventListener?.('change', apply);
      clearInterval(timer);
    };
  }, []);

  useEffect(() => {
    void startDownloadsListener();
    appApi.takeLaunchFiles().then(
      (paths) => {
        if (Array.isArray(paths) && paths.length > 0) void handOver(paths);
      },
      () => {},
    );
    if (uiSettings().alwaysOnTop) appWindow.setAlwaysOnTop(true).catch(() => {});
    const onKey = (e: KeyboardEvent) => handleKey(e);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useListen<null>(events.libraryChanged, () => nav.refresh());
  useListen<unknown>(events.openFiles, (paths) => void handOver(paths ?? []));
  useListen<unknown>(windowEvents.dragEnter, () => setDragging(true));
  useListen<unknown>(windowEvents.dragOver, () => setDragging(true));
  useListen<unknown>(windowEvents.dragLeave, () => setDragging(false));
  useListen<{ paths?: string[] } | string[] | null>(windowEvents.dragDrop, (p) => {
    setDragging(false);
    void handOver(Array.isArray(p) ? p : p?.paths ?? []);
  });

  // The page's own drag events show the overlay too (the browser bridge has no shell events).
  useEffect(() => {
    let depth = 0;
    const hasFiles = (e: DragEvent) => [...(e.dataTransfer?.types ?? [])].includes('Files');
    const enter = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      depth++;
      setDragging(true);
    };
    const over = (e: DragEvent) => {
      if (hasFiles(e)) e.preventDefault();
    };
    const leave = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const drop = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      setDragging(false);
    };
    window.addEventListener('dragenter', enter);
    window.addEventListener('dragover', over);
    window.addEventListener('dragleave', leave);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragenter', enter);
      window.removeEventListener('dragover', over);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('drop', drop);
    };
  }, []);

  const open = state.bookId !== null;
  return (
    <>
      {open ? (
        <Reader bookId={state.bookId!} split={state.split} />
      ) : (
        <CrashBoundary variant="page">
          <div className="shell">
            <TitleBar />
            <div className="shell-body">
              <Sidebar />
              <main className="content" id="content">
                <CrashBoundary variant="page" resetKey={state.page}
                  onLeave={state.page === 'home' ? undefined : () => nav.go('home')}>
                  <Page page={state.page} />
                </CrashBoundary>
              </main>
            </div>
          </div>
        </CrashBoundary>
      )}
      {features.map((f) =>
        f.Mount ? (
          <SilentBoundary key={f.id} name={`mount:${f.id}`}>
            <Suspense fallback={null}><f.Mount /></Suspense>
          </SilentBoundary>
        ) : null,
      )}
      {state.palette && !open ? (
        <SilentBoundary name="palette">
          <CommandPalette />
        </SilentBoundary>
      ) : null}
      {!open ? (
        <SilentBoundary name="welcome">
          <WelcomeGate />
        </SilentBoundary>
      ) : null}
      {dragging ? <DropOverlay /> : null}
      <ContextMenuHost />
      <ToastHost />
    </>
  );
}
