// The settings page: every setting on one scrolling page in six groups, with an index that
// follows the scroll position. The areas add their sections through the feature registry.
import { lazy, Suspense, useEffect, useMemo, useRef, useState, type ComponentType, type CSSProperties } from 'react';
import { Icon } from '../controls/icons';
import { t, useT } from '../i18n';
import { scrollBehavior } from '../theme';
import { allSettingsSections, hasFeature, type FeatureSettingsSection } from '../frame/features';
import { AboutSection, AppearanceSection, WindowSection, Card } from './general';
import { ComicSection, ReadingSection, TtsSection } from './reading';
import { currentSection, SETTINGS_GROUPS, sectionOrder, settingsIndex, type SectionEntry } from './layout';
import { ShortcutEditor } from './ShortcutEditor';
import { DownloadFolderRow } from '../web/discover/DownloadFolderRow';
import './settings.css';

const FolderManager = lazy(() => import('../library/Folders').then((m) => ({ default: m.FolderManager })));

function LibrarySection() {
  return (
    <Card>
      <Suspense fallback={null}><FolderManager /></Suspense>
      <DownloadFolderRow />
    </Card>
  );
}

interface FrameSection { id: string; icon: string; desc?: string; Body: ComponentType; when?: () => boolean }

// The frame's own sections. Read aloud needs the read-aloud area, which plays what it sets.
const FRAME_SECTIONS: FrameSection[] = [
  { id: 'appearance', icon: 'palette', Body: AppearanceSection },
  { id: 'library', icon: 'library', desc: 'settings.libraryDesc', Body: LibrarySection },
  { id: 'reading', icon: 'font', desc: 'settings.readingDesc', Body: ReadingSection },
  { id: 'comic', icon: 'comic', Body: ComicSection },
  { id: 'tts', icon: 'headphones', desc: 'settings.ttsDesc', Body: TtsSection, when: () => hasFeature('audio') },
  { id: 'window', icon: 'pin', Body: WindowSection },
  { id: 'shortcuts', icon: 'keyboard', Body: () => <Card><ShortcutEditor /></Card> },
  { id: 'about', icon: 'info', Body: AboutSection },
];

// Registered sections the frame's own sections already show (the library's folder list).
const SHOWN_BY_FRAME = new Set(['library-folders']);

interface PageSection extends SectionEntry {
  Body: ComponentType;
}

export function pageSections(features: FeatureSettingsSection[] = allSettingsSections()): PageSection[] {
  const own = FRAME_SECTIONS.filter((s) => s.when?.() ?? true).map((s): PageSection => ({
    id: s.id, icon: s.icon, title: `settings.sec.${s.id}`, desc: s.desc, Body: s.Body, order: sectionOrder(s.id),
  }));
  const theirs = features.filter((f) => !SHOWN_BY_FRAME.has(f.id)).map((f): PageSection => {
    const Component = f.Component as ComponentType;
    return {
      ...f, order: sectionOrder(f.id),
      Body: () => <Card><Suspense fallback={<div className="settings-loading" />}><Component /></Suspense></Card>,
    };
  });
  return [...own, ...theirs].sort((a, b) => a.order - b.order);
}

// How far down the view a section's top must pass to be the current one, and how long the view
// must rest after a jump before the index follows the scroll position again.
const READING_LINE = 0.3;
const JUMP_SETTLE_MS = 200;

export const sectionDomId = (id: string) => `settings-sec-${id}`;

export function SettingsPage() {
  const tr = useT();
  const sections = useMemo(() => pageSections(), []);
  const index = useMemo(() => settingsIndex(sections, t), [sections]);
  const [current, setCurrent] = useState('appearance');
  const scroller = useRef<HTMLDivElement>(null);

  // After a jump the chosen section stays marked while its scroll runs, however long that takes
  // (a smooth scroll passes the sections before it), until the view rests or the reader scrolls
  // on by hand.
  const pinned = useRef(false);
  const settle = useRef<ReturnType<typeof setTimeout>>(undefined);
  const restAfterJump = () => {
    clearTimeout(settle.current);
    settle.current = setTimeout(() => (pinned.current = false), JUMP_SETTLE_MS);
  };
  useEffect(() => {
    const root = scroller.current;
    if (!root) return;
    let frame = 0;
    const update = () => {
      frame = 0;
      if (pinned.current) return;
      const base = root.getBoundingClientRect().top;
      const tops = [...root.querySelectorAll<HTMLElement>('[data-section]')].map((el) => ({
        id: el.dataset.section!, top: el.getBoundingClientRect().top - base,
      }));
      const atEnd = root.scrollTop > 0 && root.scrollTop + root.clientHeight >= root.scrollHeight - 2;
      const id = currentSection(tops, root.clientHeight * READING_LINE, atEnd);
      if (id) setCurrent(id);
    };
    const onScroll = () => {
      if (pinned.current) restAfterJump();
      else if (!frame) frame = requestAnimationFrame(update);
    };
    const byHand = () => {
      clearTimeout(settle.current);
      pinned.current = false;
    };
    const hand = ['wheel', 'touchstart', 'keydown', 'mousedown'] as const;
    root.addEventListener('scroll', onScroll, { passive: true });
    for (const name of hand) root.addEventListener(name, byHand, { passive: true });
    return () => {
      root.removeEventListener('scroll', onScroll);
      for (const name of hand) root.removeEventListener(name, byHand);
      cancelAnimationFrame(frame);
      clearTimeout(settle.current);
    };
  }, [sections]);

  const jump = (id: string) => {
    setCurrent(id);
    pinned.current = true;
    restAfterJump();
    document.getElementById(sectionDomId(id))?.scrollIntoView({ behavior: scrollBehavior(), block: 'start' });
  };

  return (
    <div className="page settings-page">
      <nav className="settings-index" aria-label={tr('settings.title')}>
        <h1 className="settings-title">{tr('settings.title')}</h1>
        {index.map((g) => (
          <div key={g.id} className="index-group">
            {g.title ? <div className="index-group-title">{tr(g.title)}</div> : null}
            {g.sections.map((s) => (
              <button key={s.id} type="button" className={`index-item${current === s.id ? ' on' : ''}`}
                aria-current={current === s.id ? 'true' : undefined} onClick={() => jump(s.id)}>
                <Icon name={s.icon} size={16} />
                <span>{tr(s.title)}</span>
              </button>
            ))}
          </div>
        ))}
        <div className="settings-credit">{tr('app.name')} · {tr('settings.developerName')}</div>
      </nav>
      <div ref={scroller} className="settings-scroll">
        <div className="settings-column">
          {SETTINGS_GROUPS.map((g, i) => (index.find((x) => x.id === g.id)?.title ? (
            <h2 key={`g-${g.id}`} className="settings-group-title" style={{ order: i * 100 } as CSSProperties}>
              {tr(`settings.group.${g.id}`)}
            </h2>
          ) : null))}
          {sections.map((s) => (
            <section key={s.id} id={sectionDomId(s.id)} data-section={s.id} className="settings-section"
              style={{ order: s.order }} aria-labelledby={`${sectionDomId(s.id)}-title`}>
              <h3 id={`${sectionDomId(s.id)}-title`} className="settings-section-title">
                <Icon name={s.icon} size={18} />{tr(s.title)}
              </h3>
              {s.desc ? <p className="settings-desc">{tr(s.desc)}</p> : null}
              <s.Body />
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}
