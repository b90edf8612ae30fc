// The sidebar's navigation: home and library, the library filters, then the other pages.
import { useEffect, useState, type ComponentType, type MouseEvent } from 'react';
import { Icon } from '../controls/icons';
import { useT } from '../i18n';
import { nav, useAppState } from '../stores/appState';
import { allPages } from './features';

function Entry({ icon, label, current, onClick }: { icon: string; label: string; current: boolean; onClick: () => void }) {
  return (
    <li>
      <button type="button" className={`nav-item${current ? ' current' : ''}`} aria-current={current ? 'page' : undefined}
        title={label} onClick={onClick}>
        <Icon name={icon} size={18} />
        <span className="nav-label">{label}</span>
      </button>
    </li>
  );
}

const FILTERS = [
  { filter: 'text', icon: 'book', label: 'nav.text' },
  { filter: 'comic', icon: 'comic', label: 'nav.comic' },
  { filter: 'pdf', icon: 'pdf', label: 'nav.pdf' },
  { filter: 'favorite', icon: 'star', label: 'nav.favorite' },
];

interface SidebarSlots {
  /** The collections list, between the library filters and the other pages. */
  Collections?: ComponentType;
  /** The tag entry, under the collections. */
  Tags?: ComponentType;
  /** The folder area under the navigation. */
  Folders?: ComponentType;
}
let slots: SidebarSlots = {};
/** The library area fills the sidebar's collections list and folder area. */
export function setSidebarSlots(next: SidebarSlots) {
  slots = { ...slots, ...next };
}

export function Sidebar() {
  const { Collections, Tags, Folders } = slots;
  const t = useT();
  const { page, filter } = useAppState();
  const isLibrary = (f: string) => page === 'library' && filter === f;
  // In a narrow window the sidebar is a rail of icons; its button lays the whole sidebar over the
  // page until a place is chosen.
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    const onDown = (e: PointerEvent) => !(e.target as Element).closest?.('.sidebar') && setOpen(false);
    document.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onDown);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onDown);
    };
  }, [open]);
  const closeOnChoice = (e: MouseEvent) => {
    if ((e.target as Element).closest('.nav-item:not([aria-haspopup]):not(.sidebar-toggle), .tree-label')) setOpen(false);
  };
  return (
    <aside className={`sidebar${open ? ' open' : ''}`} onClick={closeOnChoice}>
      <button type="button" className="nav-item sidebar-toggle" aria-expanded={open}
        aria-label={t(open ? 'nav.collapse' : 'nav.expand')} title={t(open ? 'nav.collapse' : 'nav.expand')}
        onClick={() => setOpen(!open)}>
        <Icon name="sidebar" size={18} />
      </button>
      <nav aria-label={t('nav.aria')}>
        <ul className="nav-group">
          <Entry icon="home" label={t('nav.home')} current={page === 'home'} onClick={() => nav.go('home')} />
          <Entry icon="library" label={t('nav.library')} current={isLibrary('all')} onClick={() => nav.library('all')} />
        </ul>
        <div className="nav-heading">{t('nav.collections')}</div>
        <ul className="nav-group">
          {FILTERS.map((f) => (
            <Entry key={f.filter} icon={f.icon} label={t(f.label)} current={isLibrary(f.filter)}
              onClick={() => nav.library(f.filter)} />
          ))}
        </ul>
        {Collections ? <Collections /> : null}
        {Tags ? <Tags /> : null}
        <ul className="nav-group nav-group-pages">
          <Entry icon="discover" label={t('nav.discover')} current={page === 'discover'} onClick={() => nav.go('discover')} />
          {allPages().filter((p) => p.sidebar).map((p) => (
            <Entry key={p.id} icon={p.icon} label={t(p.label)} current={page === p.id} onClick={() => nav.go(p.id)} />
          ))}
          <Entry icon="settings" label={t('nav.settings')} current={page === 'settings'} onClick={() => nav.go('settings')} />
        </ul>
      </nav>
      {Folders ? <Folders /> : null}
    </aside>
  );
}
