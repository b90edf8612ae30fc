// The library area in the frame: the home, library and series pages, the sidebar's folders,
// the settings folder list and library tools, the palette commands and Ctrl+O. Its modules
// load on first use.
import { lazy, Suspense, useEffect, useState } from 'react';
import type { FeatureDefinition } from '../frame/features';
import { setCorePage } from '../frame/pages';
import { setSidebarSlots } from '../frame/Sidebar';
import { matchesShortcut } from '../frame/shortcuts';
import { registerReaderFeature } from '../reader/overlays';
import { nav } from '../stores/appState';
import './library.css';
import { loadLibraryPage, loadedLibraryPage } from './pageLoader';

const HomePage = lazy(() => import('./HomePage').then((m) => ({ default: m.HomePage })));
const LazyLibraryPage = lazy(() => loadLibraryPage().then((Page) => ({ default: Page })));
function LibraryPage() {
  // Chosen once per visit: switching from the lazy one to the loaded one would remount the page.
  const [Page] = useState(() => loadedLibraryPage() ?? LazyLibraryPage);
  return <Page />;
}
const SeriesPage = lazy(() => import('./SeriesPage').then((m) => ({ default: m.SeriesPage })));
const SidebarFolders = lazy(() => import('./Folders').then((m) => ({ default: m.SidebarFolders })));
const FolderManager = lazy(() => import('./Folders').then((m) => ({ default: m.FolderManager })));
const CollectionsNav = lazy(() => import('./collections/CollectionsNav').then((m) => ({ default: m.CollectionsNav })));
const ToolsSection = lazy(() => import('./backup/ToolsSection').then((m) => ({ default: m.ToolsSection })));
const CalibreSection = lazy(() => import('./calibre/CalibreSection').then((m) => ({ default: m.CalibreSection })));
const LibraryMount = lazy(() => import('./Mount').then((m) => ({ default: m.LibraryMount })));
const StatsPage = lazy(() => import('./stats/StatsPage').then((m) => ({ default: m.StatsPage })));
const TrashPage = lazy(() => import('./trash/TrashPage').then((m) => ({ default: m.TrashPage })));
const GoalsSection = lazy(() => import('./stats/GoalsSection').then((m) => ({ default: m.GoalsSection })));
const ReadingTracker = lazy(() => import('./stats/ReadingTracker').then((m) => ({ default: m.ReadingTracker })));
const PrivacyMount = lazy(() => import('./privacy/PrivacyMount').then((m) => ({ default: m.PrivacyMount })));
const PrivacySettings = lazy(() => import('./privacy/PrivacySettings').then((m) => ({ default: m.PrivacySettings })));
const RenameMount = lazy(() => import('./rename/RenameMount').then((m) => ({ default: m.RenameMount })));
const ToolsSettings = lazy(() => import('./rename/ToolsSettings').then((m) => ({ default: m.ToolsSettings })));
const DuplicatesPage = lazy(() => import('./duplicates/DuplicatesPage').then((m) => ({ default: m.DuplicatesPage })));
// One "Library tools" section: backup and restore, then the rename undo and the duplicate finder.
function LibraryTools() {
  return <><ToolsSection /><ToolsSettings /></>;
}
const TagEntry = lazy(() => import('./selection/TagEntry').then((m) => ({ default: m.TagEntry })));
setSidebarSlots({ Tags: () => <Suspense fallback={null}><TagEntry /></Suspense> });

const flows = () => import('./flows');
const privacy = () => import('./privacy/commands');
const collectionDialog = () => import('./collections/CollectionDialog');

function Mounts() {
  // The library page's code (and its style sheet, after which WebKit styles the whole document
  // again) is loaded once the frame has drawn, so the first click on "Library" waits only for
  // the list. Each mount waits in a boundary of its own, so that none holds back the others or this.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => void loadLibraryPage().catch(() => {}), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);
  return (
    <>
      <Suspense fallback={null}><LibraryMount /></Suspense>
      <Suspense fallback={null}><PrivacyMount /></Suspense>
      <Suspense fallback={null}><RenameMount /></Suspense>
    </>
  );
}

function FoldersSlot() {
  return (
    <Suspense fallback={null}>
      <SidebarFolders />
    </Suspense>
  );
}

function CollectionsSlot() {
  return (
    <Suspense fallback={null}>
      <CollectionsNav />
    </Suspense>
  );
}

setCorePage('home', HomePage);
setCorePage('library', LibraryPage);
setSidebarSlots({ Collections: CollectionsSlot, Folders: FoldersSlot });
registerReaderFeature({
  id: 'library-reading-time',
  Overlay: ({ ctx }) => (
    <Suspense fallback={null}><ReadingTracker bookId={ctx.opened.book.id} location={ctx.location} /></Suspense>
  ),
});

export const libraryFeature: FeatureDefinition = {
  id: 'library',
  pages: [
    { id: 'series', icon: 'layers', label: 'lib.nav.series', sidebar: true, Component: SeriesPage },
    { id: 'stats', icon: 'timer', label: 'lib.nav.stats', sidebar: true, Component: StatsPage },
    { id: 'trash', icon: 'trash', label: 'lib.nav.trash', sidebar: true, Component: TrashPage },
    { id: 'duplicates', icon: 'copy', label: 'lib.nav.duplicates', Component: DuplicatesPage },
  ],
  settings: [
    { id: 'library-folders', icon: 'folder', title: 'nav.folders', Component: FolderManager },
    { id: 'lib-goals', icon: 'timer', title: 'lib.set.secGoals', desc: 'lib.set.secGoalsDesc', Component: GoalsSection },
    { id: 'lib-tools', icon: 'library', title: 'lib.set.secTools', desc: 'lib.set.secToolsDesc', Component: LibraryTools },
    { id: 'lib-privacy', icon: 'lock', title: 'lib.set.secPrivacy', desc: 'lib.set.secPrivacyDesc', Component: PrivacySettings },
    { id: 'lib-calibre', icon: 'link', title: 'lib.set.secCalibre', desc: 'lib.set.secCalibreDesc', Component: CalibreSection },
  ],
  commands: [
    { id: 'library.addFolder', icon: 'folder', label: 'palette.addFolder', run: () => void flows().then((m) => m.addFolderFlow()) },
    { id: 'lib-new-collection', icon: 'folder', label: 'lib.newCollection', keywords: 'collection new 모음 새',
      run: () => void collectionDialog().then((m) => m.openCollectionDialog({ smart: false })) },
    { id: 'lib-new-smart', icon: 'sparkle', label: 'lib.newSmartCollection', keywords: 'smart collection rules 스마트 모음',
      run: () => void collectionDialog().then((m) => m.openCollectionDialog({ smart: true })) },
    { id: 'lib-recap', icon: 'sparkle', label: 'lib.cmd.recap', keywords: 'year recap 결산', run: () => void import('./stats/recap').then((m) => m.openRecap(new Date().getFullYear())) },
    { id: 'library.rescan', icon: 'refresh', label: 'palette.rescan', run: () => void flows().then((m) => m.rescanFlow()) },
    { id: 'lib-secret', icon: 'lock', label: 'lib.cmd.secret', keywords: 'secret lock unlock 비밀',
      run: () => void privacy().then((m) => m.toggleSecretShelf()) },
    { id: 'lib-dupes', icon: 'copy', label: 'lib.cmd.dupes', keywords: 'duplicate 중복', run: () => nav.go('duplicates') },
    { id: 'lib-incognito', icon: 'eye-off', label: 'lib.cmd.incognito', keywords: 'incognito private 시크릿',
      run: () => void privacy().then((m) => m.toggleIncognito()) },
  ],
  Mount: Mounts,
  onKey(e) {
    if (matchesShortcut(e, 'app.incognito')) {
      void privacy().then((m) => m.toggleIncognito());
      return true;
    }
    if (!matchesShortcut(e, 'app.addFiles')) return false;
    void flows().then((m) => m.addFilesFlow());
    return true;
  },
};
