// The frame's own pages. The library screens and the discover page replace these stand-ins as
// their areas are built; the settings page is loaded on first use.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import { EmptyState } from '../controls/controls';
import { BrandMark } from '../controls/icons';
import { useT } from '../i18n';
import { useAppState } from '../stores/appState';

type PageComponent = ComponentType | LazyExoticComponent<ComponentType>;

function HomePage() {
  const t = useT();
  return (
    <div className="page page-home">
      <div className="home-hero">
        <BrandMark size={56} />
        <h1>{t('app.name')}</h1>
      </div>
    </div>
  );
}

function StandIn({ icon, label }: { icon: string; label: string }) {
  const t = useT();
  const { query } = useAppState();
  return (
    <div className="page page-standin">
      <EmptyState icon={icon} title={t(label)} text={query || undefined} />
    </div>
  );
}

/** The library, discover and settings areas put their pages in place of the stand-ins. */
export function setCorePage(id: 'home' | 'library' | 'discover' | 'settings', Component: PageComponent) {
  corePages[id] = Component;
}

export const corePages: Record<string, PageComponent> = {
  home: HomePage,
  library: () => <StandIn icon="library" label="nav.library" />,
  discover: () => <StandIn icon="discover" label="nav.discover" />,
  settings: lazy(() => import('../settings/SettingsPage').then((m) => ({ default: m.SettingsPage }))),
};
