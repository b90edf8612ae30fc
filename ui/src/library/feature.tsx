// The library area in the frame: the home, library and series pages, the sidebar's folders,
// the settings folder list and library tools, the palette commands and Ctrl+O. Its modules
// load on first use.
import { lazy, Suspense } from 'react';
import type { FeatureDefinition } from '../frame/features';
import { setCorePage } from '../frame/pages';
import { setSidebarSlots } from '../frame/Sidebar';
import { matchesShortcut } from '../frame/shortcuts';
import { registerReaderFeature } from '../reader/overlays';
import './library.css';

const HomePage = lazy(() => import('./HomePage').then((m) => ({ default: m.HomePage })));
const LibraryPage = lazy(() => import('./LibraryPage').then((m) => ({ default: () => <m.LibraryPage /> })));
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
const TagEntry = lazy(() => import('./selection/TagEntry').then((m) => ({ default: m.TagEntry })));
setSidebarSlots({ Tags: () => <Suspense fallback={null}><TagEntry /></Suspense> });

const flows = () => import('./flows');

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
  ],
  settings: [
    { id: 'library-folders', icon: 'folder', title: 'nav.folders', Component: FolderManager },
    { id: 'lib-goals', icon: 'timer', title: 'lib.set.secGoals', desc: 'lib.set.secGoalsDesc', Component: GoalsSection },
    { id: 'lib-tools', icon: 'library', title: 'lib.set.secTools', Component: ToolsSection },
    { id: 'lib-calibre', icon: 'link', title: 'lib.set.secCalibre', desc: 'lib.set.secCalibreDesc', Component: CalibreSection },
  ],
  commands: [
    { id: 'imp.addFiles', icon: 'file-plus', label: 'imp.cmd.addFiles', run: () => void flows().then((m) => m.addFilesFlow()) },
    { id: 'library.addFolder', icon: 'folder', label: 'palette.addFolder', run: () => void flows().then((m) => m.addFolderFlow()) },
    { id: 'lib-recap', icon: 'sparkle', label: 'lib.cmd.recap', keywords: 'year recap 결산', run: () => void import('./stats/recap').then((m) => m.openRecap(new Date().getFullYear())) },
    { id: 'library.rescan', icon: 'refresh', label: 'palette.rescan', run: () => void flows().then((m) => m.rescanFlow()) },
  ],
  Mount: LibraryMount,
  onKey(e) {
    if (!matchesShortcut(e, 'app.addFiles')) return false;
    void flows().then((m) => m.addFilesFlow());
    return true;
  },
};
