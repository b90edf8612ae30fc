// The series page: one card per series, searchable by name.
import { useEffect, useState } from 'react';
import { libraryApi } from './api';
import { coverUrl } from '../api/content';
import { Button, EmptyState } from '../controls/controls';
import { Icon } from '../controls/icons';
import { useT } from '../i18n';
import { nav, useAppState } from '../stores/appState';
import { filterSeries, latestOnly, titleHue } from './logic';
import { openScope } from './store';
import type { SeriesInfo } from './types';

function Pile({ info }: { info: SeriesInfo }) {
  const [broken, setBroken] = useState(false);
  const h = titleHue(info.series);
  const src = coverUrl(info.coverId);
  return (
    <div className="pile" style={{ background: `linear-gradient(160deg, hsl(${h}, 42%, 44%), hsl(${h + 28}, 48%, 28%))` }}>
      {broken ? null : (
        <>
          <img src={src} alt="" className="pile-back b2" draggable={false} loading="lazy" />
          <img src={src} alt="" className="pile-back b1" draggable={false} loading="lazy" />
          <img src={src} alt="" className="pile-front" draggable={false} loading="lazy" onError={() => setBroken(true)} />
        </>
      )}
    </div>
  );
}

export function SeriesPage() {
  const t = useT();
  const { libraryVersion } = useAppState();
  const [list, setList] = useState<SeriesInfo[] | null>(null);
  const [search, setSearch] = useState('');
  const [latest] = useState(latestOnly);

  useEffect(() => {
    const current = latest.next();
    libraryApi.series<SeriesInfo[]>().then(
      (r) => current() && setList(Array.isArray(r) ? r : []),
      () => current() && setList([]),
    );
  }, [libraryVersion]);

  const shown = list ? filterSeries(list, search) : [];
  const open = (s: SeriesInfo) => openScope({ series: s.series });
  return (
    <div className="page series-page">
      <header className="series-head">
        <div>
          <h1>{t('lib.se.title')}</h1>
          {list ? <p className="home-sub">{t('lib.se.sub', { count: list.length })}</p> : null}
        </div>
        <div className="lib-search">
          <Icon name="search" size={15} />
          <input type="search" value={search} placeholder={t('lib.se.search')} aria-label={t('lib.se.search')}
            onChange={(e) => setSearch(e.target.value)} />
        </div>
      </header>
      {list === null ? (
        <div className="series-grid" aria-busy="true">
          {Array.from({ length: 8 }, (_, i) => <div key={i} className="skeleton-cover" />)}
        </div>
      ) : shown.length === 0 ? (
        <div className="lib-empty"><EmptyState icon="comic" title={t('lib.se.empty')} text={t('lib.se.emptyBody')} /></div>
      ) : (
        <div className="series-grid">
          {shown.map((s) => (
            <article key={`${s.series}-${s.kind}`} className="series-card">
              <button type="button" className="series-cover" aria-label={t('lib.se.open', { name: s.series })} onClick={() => open(s)}>
                <Pile info={s} />
                {s.newCount > 0 ? <span className="lib-badge new series-new">{t('lib.se.newN', { count: s.newCount })}</span> : null}
              </button>
              <button type="button" className="series-name" onClick={() => open(s)}>{s.series}</button>
              <div className="series-meta">{[s.author, t('lib.se.volumes', { count: s.count })].filter((x) => x !== null).join(' · ')}</div>
              <div className="series-progress">
                <span className="lib-progress inline"><span style={{ width: `${(s.finished / Math.max(1, s.count)) * 100}%` }} /></span>
                <span>{t('lib.se.readOf', { read: s.finished, total: s.count })}</span>
              </div>
              {s.nextUnread ? (
                <Button variant="ghost" icon="play" className="btn-small series-next" onClick={() => nav.openBook(s.nextUnread!.id)}>
                  {t('lib.se.continue', { title: s.nextUnread.title })}
                </Button>
              ) : null}
            </article>
          ))}
        </div>
      )}
    </div>
  );
}
