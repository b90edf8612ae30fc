// The connect area in each reader pane: the tabs bar, phone commands and reading-state reports,
// progress coupling between two books side by side, and gamepad and swipe paging.
import { useEffect, useMemo, useRef } from 'react';
import { useAppState } from '../stores/appState';
import { uiSettings } from '../stores/settings';
import type { ReaderContext } from '../reader/overlays';
import { onRemoteCommand } from './api';
import { paneSide, readerReversed, useGamepadPaging, useSwipePaging } from './paging';
import { buildRemoteState, createStateReporter, isActivePane, runRemoteCommand, type RemoteTarget } from './remote';
import { createProgressCoupler, otherPane, paneReader, registerPaneReader } from './split';
import { connectStore } from './store';
import { TabsBar } from './TabsBar';
import './reading.css';

const remoteTarget = (ctx: ReaderContext): RemoteTarget => ({
  handle: ctx.handle,
  tts: ctx.tts ?? null,
  toggleTts: ctx.toggleTts,
  toggleBars: ctx.toggleBars,
});

export function ConnectOverlay({ ctx }: { ctx: ReaderContext }) {
  const { tabs, bookId, split } = useAppState();
  const { remote, activePane } = connectStore.use();
  const side = paneSide(ctx.stage);
  const splitOn = split !== null && side !== null;
  const active = isActivePane(side, splitOn, activePane);
  const ref = useRef({ ctx, active, splitOn, remote });
  ref.current = { ctx, active, splitOn, remote };

  // Phone commands reach the active pane only.
  useEffect(() => {
    let live = true;
    let stop: (() => void) | undefined;
    onRemoteCommand((cmd) => {
      if (ref.current.active) runRemoteCommand(remoteTarget(ref.current.ctx), cmd);
    }).then(
      (un) => (live ? (stop = un) : un()),
      () => {},
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  // Reading state for the phone page, at most every 400 ms, the newest state winning.
  const reporter = useMemo(() => createStateReporter(() => {
    const c = ref.current.ctx;
    return buildRemoteState({
      bookId: c.opened.book.id,
      title: c.opened.book.title,
      label: c.location?.label,
      progress: c.location?.progress,
      storedProgress: c.opened.book.progress,
      tts: c.tts?.state.status,
    });
  }), []);
  useEffect(() => () => reporter.cancel(), [reporter]);
  const reportNow = () => reporter.schedule(ref.current.remote !== null && ref.current.active);
  const tts = ctx.tts;
  useEffect(() => {
    if (!tts) return;
    let status = tts.state.status;
    return tts.subscribe((s) => {
      if (s.status === status) return;
      status = s.status;
      reportNow();
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tts]);
  const position = ctx.location?.position;
  const progress = ctx.location?.progress;
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(reportNow, [position, progress, tts, remote?.url, active]);

  // Side by side: the other pane follows the active one's progress.
  useEffect(() => {
    if (side === null) return;
    return registerPaneReader(side, {
      seek: (f) => ref.current.ctx.handle?.seek(f),
      progress: () => (typeof ref.current.ctx.location?.progress === 'number' ? ref.current.ctx.location.progress : null),
    });
  }, [side]);
  const coupler = useMemo(() => createProgressCoupler(() => (side === null ? null : paneReader(otherPane(side)))), [side]);
  useEffect(() => () => coupler.cancel(), [coupler]);
  useEffect(() => {
    if (typeof progress !== 'number') return;
    coupler.changed(progress, splitOn && active && uiSettings().connect.splitSync);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [progress]);

  const reversed = () => readerReversed(ref.current.ctx, uiSettings().comic.direction);
  useGamepadPaging({
    enabled: () => uiSettings().connect.gamepad && ref.current.active,
    reversed,
    fire: (action) => {
      const c = ref.current.ctx;
      if (action === 'back') c.closeReader?.();
      else runRemoteCommand(remoteTarget(c), action);
    },
  }, ctx.location !== null);
  useSwipePaging(ctx.stage, {
    turn: (dir) => (dir === 'next' ? ref.current.ctx.handle?.next() : ref.current.ctx.handle?.prev()),
    reversed,
  });

  if (side === 'right' || tabs.length < 2) return null;
  return <TabsBar tabs={tabs} current={bookId} visible={ctx.barsVisible} />;
}
