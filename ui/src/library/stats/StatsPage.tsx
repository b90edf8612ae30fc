// The reading statistics page: figures, the goal rings, the chart of the last 30 days and the
// most-read books and authors.
import { useEffect, useRef, useState } from 'react';
import { libraryApi } from '../api';
import { Button, EmptyState } from '../../controls/controls';
import { Icon } from '../../controls/icons';
import { formatters, useT } from '../../i18n';
import { nav, useAppState } from '../../stores/appState';
import { useUiSettings } from '../../stores/settings';
import { chartModel, CHART_H, CHART_W, goalLabelY, namedTop, ringFraction, toMinutes } from './chart';
import { openRecap } from './recap';
import type { ReadingStats, TopEntry } from './types';
import './stats.css';

const duration = (seconds: number) => formatters.duration(seconds / 60);

export function GoalRing({ value, goal, label }: { value: number; goal: number; label: string }) {
  const r = (64 - 8) / 2;
  const c = 2 * Math.PI * r;
  const f = ringFraction(value, goal);
  return (
    <div className="lx-ring" role="img" aria-label={label}>
      <svg width="64" height="64" viewBox="0 0 64 64" aria-hidden="true">
        <circle cx="32" cy="32" r={r} fill="none" stroke="var(--surface-2)" strokeWidth="6" />
        <circle cx="32" cy="32" r={r} fill="none" strokeWidth="6" strokeLinecap="round"
          stroke={f >= 1 ? 'var(--success)' : 'var(--accent)'} strokeDasharray={`${c * f} ${c}`}
          transform="rotate(-90 32 32)" className="lx-ring-arc" />
      </svg>
      <span className="lx-ring-pct">{Math.round(f * 100)}%</span>
    </div>
  );
}

function Kpi({ icon, label, value, sub, ring }: {
  icon: string; label: string; value: string; sub?: string; ring?: { value: number; goal: number };
}) {
  return (
    <div className="lx-card lx-kpi">
      <div className="lx-kpi-text">
        <div className="lx-kpi-label"><Icon name={icon} size={16} />{label}</div>
        <div className="lx-kpi-value">{value}</div>
        {sub ? <div className="lx-kpi-sub">{sub}</div> : null}
      </div>
      {ring ? <GoalRing value={ring.value} goal={ring.goal} label={`${label} ${value}`} /> : null}
    </div>
  );
}

export function DailyChart({ daily, goal }: { daily: ReadingStats['daily']; goal: number }) {
  const t = useT();
  const m = chartModel(daily, goal);
  return (
    <svg className="lx-chart" viewBox={`0 0 ${CHART_W} ${CHART_H}`} role="img" aria-label={t('lib.st.chartAria')}>
      {m.grid.map((v) => (
        <g key={v}>
          <line x1={m.left} x2={m.right} y1={m.y(v)} y2={m.y(v)} stroke="var(--border)" strokeWidth="1" />
          <text x="28" y={m.y(v) + 4} textAnchor="end" className="lx-chart-axis">{v}</text>
        </g>
      ))}
      {m.bars.map((b, i) => (
        <rect key={i} x={b.x} y={m.baseY - b.height} width={b.width} height={b.height} rx="3"
          className={b.today ? 'bar-today' : b.reached ? 'bar-reached' : 'bar'}>
          <title>{t('lib.st.barTip', { date: b.date, m: b.minutes })}</title>
        </rect>
      ))}
      {goal > 0 ? (
        <g className="lx-chart-goal">
          <line x1={m.left} x2={m.right} y1={m.y(goal)} y2={m.y(goal)} stroke="var(--accent)" strokeWidth="1.25" strokeDasharray="4 4" />
          <text x="754" y={goalLabelY(m.y(goal))} textAnchor="end">{t('lib.st.goalLine', { m: goal })}</text>
        </g>
      ) : null}
      {m.bars.map((b, i) => b.labelled ? (
        <text key={i} x={b.x + b.width / 2} y="192" textAnchor="middle" className={b.today ? 'lx-chart-today' : 'lx-chart-axis'}>
          {b.today ? t('lib.st.today') : b.date}
        </text>
      ) : null)}
    </svg>
  );
}

export function TopList({ entries, onPick }: { entries: TopEntry[]; onPick?: (id: string) => void }) {
  const t = useT();
  const shown = namedTop(entries);
  if (shown.length === 0) return <p className="lx-muted">{t('lib.st.noData')}</p>;
  const most = Math.max(1, ...shown.map((e) => e.seconds));
  return (
    <ol className="lx-toplist">
      {shown.map((e, i) => (
        <li key={`${e.id ?? ''}:${e.name}:${i}`}>
          <button type="button" className="lx-topitem" disabled={!e.id || !onPick} onClick={() => e.id && onPick?.(e.id)}>
            <span className="lx-rank">{i + 1}</span>
            <span className="lx-topname" title={e.name}>{e.name}</span>
            <span className="lx-topbar"><span style={{ width: `${(e.seconds / most) * 100}%` }} /></span>
            <span className="lx-toptime">{duration(e.seconds)}</span>
          </button>
        </li>
      ))}
    </ol>
  );
}

export function StatsPage() {
  const t = useT();
  const { libraryVersion } = useAppState();
  const settings = useUiSettings();
  const [stats, setStats] = useState<ReadingStats | null>(null);
  const request = useRef(0);

  useEffect(() => {
    const id = ++request.current;
    libraryApi.stats(30).then(
      (s) => { if (id === request.current) setStats(s as ReadingStats); },
      () => { if (id === request.current) setStats(null); },
    );
    return () => { request.current++; };
  }, [libraryVersion]);

  if (!stats) {
    return (
      <div className="page lx-stats" aria-busy="true">
        <div className="lx-skel" style={{ height: 120 }} />
        <div className="lx-skel" style={{ height: 220 }} />
      </div>
    );
  }
  const year = new Date().getFullYear();
  const daily = Number(settings.library?.dailyGoalMinutes ?? 30);
  const yearly = Number(settings.library?.yearlyGoalBooks ?? 24);
  const todayMin = toMinutes(stats.todaySeconds);

  return (
    <div className="page lx-stats">
      <header className="lx-stats-head">
        <div>
          <h1>{t('lib.st.title')}</h1>
          <p className="lx-stats-sub">
            {stats.totalSeconds > 0 ? t('lib.st.sub', { time: duration(stats.totalSeconds) }) : t('lib.st.subEmpty')}
          </p>
        </div>
        <div className="lx-grow" />
        <Button icon="settings" onClick={() => nav.go('settings')}>{t('lib.st.goals')}</Button>
        <Button variant="primary" icon="sparkle" onClick={() => openRecap(year)}>{t('lib.st.recapBtn', { year })}</Button>
      </header>
      <div className="lx-kpis">
        <Kpi icon="timer" label={t('lib.st.today')} value={duration(stats.todaySeconds)}
          sub={daily > 0 ? (todayMin >= daily ? t('lib.st.goalDone') : t('lib.st.goalLeft', { m: daily - todayMin })) : undefined}
          ring={daily > 0 ? { value: todayMin, goal: daily } : undefined} />
        <Kpi icon="book" label={t('lib.st.week')} value={duration(stats.weekSeconds)}
          sub={t('lib.st.perDay', { m: Math.round(toMinutes(stats.weekSeconds) / 7) })} />
        <Kpi icon="grid" label={t('lib.st.month')} value={duration(stats.monthSeconds)} />
        <Kpi icon="sparkle" label={t('lib.st.streak')} value={t('lib.st.days', { count: stats.streak })}
          sub={t('lib.st.longest', { count: stats.longestStreak })} />
        <Kpi icon="check" label={t('lib.st.finishedYear', { year })} value={t('lib.st.books', { count: stats.finishedThisYear })}
          sub={yearly > 0 ? t('lib.st.yearGoal', { count: yearly }) : undefined}
          ring={yearly > 0 ? { value: stats.finishedThisYear, goal: yearly } : undefined} />
      </div>
      <section className="lx-card lx-chartcard">
        <h2>{t('lib.st.last30')}</h2>
        {stats.monthSeconds === 0
          ? <EmptyState icon="timer" title={t('lib.st.emptyTitle')} text={t('lib.st.emptyBody')} />
          : <DailyChart daily={stats.daily} goal={daily} />}
      </section>
      <div className="lx-twocol">
        <section className="lx-card">
          <h2>{t('lib.st.topBooks')}</h2>
          <TopList entries={stats.topBooks} onPick={(id) => nav.openBook(id)} />
        </section>
        <section className="lx-card">
          <h2>{t('lib.st.topAuthors')}</h2>
          <TopList entries={stats.topAuthors} />
        </section>
      </div>
    </div>
  );
}
