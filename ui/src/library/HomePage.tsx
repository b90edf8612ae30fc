// The home page: greeting, today's reading, the book to continue, a random suggestion and the
// shelves; on an empty library the set-up panel.
import { useEffect, useRef, useState } from 'react';
import { libraryApi } from './api';
import { Button } from '../controls/controls';
import { Icon } from '../controls/icons';
import { formatters, useT } from '../i18n';
import { nav, useAppState } from '../stores/appState';
import { useUiSettings } from '../stores/settings';
import { openBookMenu } from './actions';
import { BookCover } from './BookCover';
import { addFilesFlow, addFolderFlow } from './flows';
import { greetingKey, heroBook, historyAfterPick, latestOnly, shuffleExclusion } from './logic';
import type { BookListItem, HomeLists } from './types';

const DAY_MS = 86_400_000;
const EMPTY_HOME: HomeLists = { total: 0, recent: [], added: [], stalled: [], newArrivals: [] };

interface Stats {
  todaySeconds?: number;
  streak?: number;
}

function Shelf({ title, books, onSeeAll }: { title: string; books: BookListItem[]; onSeeAll: () => void }) {
  const t = useT();
  if (books.length === 0) return null;
  return (
    <section className="shelf">
      <div className="shelf-head">
        <h2>{title}</h2>
        <button type="button" className="link-btn see-all" onClick={onSeeAll}>
          {t('home.seeAll')}<Icon name="chevron-right" size={14} />
        </button>
      </div>
      <div className="shelf-row">
        {books.map((b) => (
          <button key={b.id} type="button" className="shelf-book" title={b.title}
            onClick={() => nav.openBook(b.id)} onContextMenu={(e) => openBookMenu(e, b)}>
            <div className="shelf-cover">
              <BookCover book={b} />
              {b.progress > 0 && !b.finished ? (
                <div className="lib-progress"><div style={{ width: `${Math.round(b.progress * 100)}%` }} /></div>
              ) : null}
            </div>
            <span className="shelf-title">{b.title}</span>
            <span className="shelf-author">{b.author || t('book.unknownAuthor')}</span>
          </button>
        ))}
      </div>
    </section>
  );
}

function SetUp() {
  const t = useT();
  return (
    <div className="home-setup">
      <div className="setup-art" aria-hidden="true">
        <span className="b1" /><span className="b2" /><span className="b3" />
      </div>
      <h1>{t('home.welcomeTitle')}</h1>
      <p className="setup-body">{t('home.welcomeBody')}</p>
      <div className="setup-actions">
        <Button variant="primary" icon="folder" className="btn-large" onClick={() => void addFolderFlow()}>{t('home.pickFolder')}</Button>
        <Button variant="default" icon="file-plus" onClick={() => void addFilesFlow()}>{t('imp.addFiles')}</Button>
      </div>
      <div className="setup-hints">
        <span><Icon name="upload" size={16} />{t('home.dropHint')}</span>
        <button type="button" className="link-btn" onClick={() => nav.go('discover')}>
          <Icon name="discover" size={16} />{t('home.discoverHint')}
        </button>
      </div>
      <p className="setup-formats">{t('home.formats')}</p>
    </div>
  );
}

export function HomePage() {
  const t = useT();
  const { libraryVersion } = useAppState();
  const settings = useUiSettings();
  const [home, setHome] = useState<HomeLists | null>(null);
  const [stats, setStats] = useState<Stats | null>(null);
  const [pick, setPick] = useState<BookListItem | null>(null);
  const [loadingPick, setLoadingPick] = useState(false);
  const history = useRef<string[]>([]);
  const latest = useRef(latestOnly());

  useEffect(() => {
    const current = latest.current.next();
    libraryApi.stats<Stats>(7).then(
      (s) => current() && setStats(s ?? null),
      () => {},
    );
    libraryApi.home<HomeLists>(Date.now() - 14 * DAY_MS).then(
      (h) => current() && setHome({ ...EMPTY_HOME, ...(h ?? {}) }),
      () => current() && setHome(EMPTY_HOME),
    );
    libraryApi.randomPick<BookListItem | null>([]).then(
      (p) => current() && setPick(p ?? null),
      () => {},
    );
    return () => {
      latest.current.next();
    };
  }, [libraryVersion]);

  const shuffle = async () => {
    setLoadingPick(true);
    const currentId = pick?.id ?? null;
    const exclude = shuffleExclusion(history.current, currentId);
    try {
      let next = await libraryApi.randomPick<BookListItem | null>(exclude);
      if (next === null && exclude.length > 0) {
        history.current = [];
        next = await libraryApi.randomPick<BookListItem | null>([]);
      } else {
        history.current = historyAfterPick(history.current, currentId);
      }
      setPick(next ?? null);
    } catch {
      /* keeps what it shows */
    } finally {
      setLoadingPick(false);
    }
  };

  if (!home) {
    return (
      <div className="page lib-home" aria-busy="true">
        <div className="hero-card placeholder" />
        <div className="shelf-row">{Array.from({ length: 6 }, (_, i) => <div key={i} className="skeleton-cover shelf-skel" />)}</div>
      </div>
    );
  }
  if (home.total === 0) return <div className="page lib-home"><SetUp /></div>;

  const hero = heroBook(home.recent);
  const goal = Number(settings.library?.dailyGoalMinutes ?? 30);
  const minutes = Math.round((stats?.todaySeconds ?? 0) / 60);
  const streak = stats?.streak ?? 0;
  const others = (list: BookListItem[]) => list.filter((b) => b.id !== hero?.id);

  return (
    <div className="page lib-home">
      <header className="home-head">
        <div>
          <h1>{t(greetingKey(new Date().getHours()))}</h1>
          <p className="home-sub">{t('home.subtitle', { count: home.total })}</p>
        </div>
        {stats ? (
          <button type="button" className="home-strip" onClick={() => nav.go('stats')}>
            <Icon name="timer" size={16} />
            {goal > 0 ? (
              <>
                <span>{t('lib.home.todayGoal', { m: minutes, goal })}</span>
                <span className="strip-bar"><span style={{ width: `${Math.min(1, minutes / goal) * 100}%` }} /></span>
              </>
            ) : <span>{t('lib.home.today', { m: minutes })}</span>}
            {streak > 0 ? <><Icon name="sparkle" size={16} /><span>{t('lib.home.streak', { count: streak })}</span></> : null}
            <Icon name="chevron-right" size={14} />
          </button>
        ) : null}
      </header>
      <div className="home-top">
        {hero ? (
          <section className="hero-card" onContextMenu={(e) => openBookMenu(e, hero)}>
            <div className="hero-bg" aria-hidden="true"><BookCover book={hero} eager /></div>
            <button type="button" className="hero-cover" aria-label={hero.title} onClick={() => nav.openBook(hero.id)}>
              <BookCover book={hero} eager />
            </button>
            <div className="hero-text">
              <div className="eyebrow">{t('home.continue')}</div>
              <h2 className="hero-title">{hero.title}</h2>
              <div className="hero-author">{hero.author || t('book.unknownAuthor')}</div>
              <div className="hero-bar"><span style={{ width: `${Math.round(hero.progress * 100)}%` }} /></div>
              <div className="hero-meta">
                <span>{hero.finished ? t('book.finished')
                  : t('home.progress', { pct: formatters.percent(hero.progress), left: formatters.percent(1 - hero.progress) })}</span>
                {hero.lastOpened ? <span>{t('home.lastRead', { when: formatters.relative(hero.lastOpened) })}</span> : null}
              </div>
              <Button variant="primary" icon="play" className="btn-large" onClick={() => nav.openBook(hero.id)}>
                {t(hero.progress > 0 ? 'home.resume' : 'home.startReading')}
              </Button>
            </div>
          </section>
        ) : (
          <section className="hero-card empty">
            <div className="hero-text">
              <div className="eyebrow">{t('home.startHere')}</div>
              <h2 className="hero-title">{t('home.pickABook')}</h2>
              <Button variant="primary" icon="library" onClick={() => nav.library('all', '')}>{t('home.openLibrary')}</Button>
            </div>
          </section>
        )}
        {pick ? (
          <section className="home-pick">
            <h2>{t('lib.home.pickTitle')}</h2>
            <div className="pick-body">
              <button type="button" className="pick-cover" aria-label={pick.title} onClick={() => nav.openBook(pick.id)}
                onContextMenu={(e) => openBookMenu(e, pick)}>
                <BookCover book={pick} />
              </button>
              <div className="pick-text">
                <div className="pick-title">{pick.title}</div>
                <div className="pick-author">{pick.author || t('book.unknownAuthor')}</div>
                <div className="pick-reason">
                  {pick.progress > 0 ? t('lib.home.pickResume', { pct: formatters.percent(pick.progress) }) : t('lib.home.pickNew')}
                </div>
                <div className="pick-actions">
                  <Button variant="primary" icon="play" onClick={() => nav.openBook(pick.id)}>
                    {t(pick.progress > 0 ? 'home.resume' : 'home.startReading')}
                  </Button>
                  <Button variant="default" icon="refresh" disabled={loadingPick} onClick={() => void shuffle()}>
                    {t('lib.home.shuffle')}
                  </Button>
                </div>
              </div>
            </div>
          </section>
        ) : null}
      </div>
      <Shelf title={t('lib.home.newArrivals')} books={home.newArrivals} onSeeAll={() => nav.library('all', '')} />
      <Shelf title={t('home.recent')} books={others(home.recent)} onSeeAll={() => nav.library('reading', '')} />
      <Shelf title={t('lib.home.stalled')} books={others(home.stalled)} onSeeAll={() => nav.library('reading', '')} />
      <Shelf title={t('home.added')} books={home.added} onSeeAll={() => nav.library('all', '')} />
    </div>
  );
}
