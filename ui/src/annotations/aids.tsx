// Reading aids over an open text book or PDF: the reading ruler, auto-scroll with its floating
// bar, eye-rest reminders, and the reading-aids section of the reader's display panel.
import { useEffect, useRef, useState } from 'react';
import { libraryApi } from '../library/api';
import { annotationsApi } from './api';
import { Button, IconButton, Switch } from '../controls/controls';
import { showToast } from '../controls/toasts';
import { useT } from '../i18n';
import { Row } from '../reader/panels';
import type { ReaderContext } from '../reader/overlays';
import { TXT_RELOAD_EVENT } from '../reader/settings';
import { isTypingTarget } from '../frame/shortcuts';
import { isReflowOn, REFLOW_EVENT } from '../reader/pdf/PdfView';
import { updateUiSettings, useUiSettings } from '../stores/settings';
import './aids.css';

export const AUTOSCROLL_EVENT = 'ov:autoscroll';
export const MIN_SPEED = 5;
export const MAX_SPEED = 300;

/** The element that scrolls in the reader now, if any. */
export function scrollContainer(stage: HTMLElement | null): HTMLElement | null {
  return stage?.querySelector<HTMLElement>('.ov-text.is-scroll, .ov-pdf:not(.is-paged), .ov-pdf.is-reflow') ?? null;
}

/** The reading line height in pixels: the text's own, 1.7 × its font size for "normal", else 30. */
export function lineHeightOf(stage: HTMLElement | null): number {
  const el = stage?.querySelector('.ov-text-content, .ov-pdf-reflow');
  if (!el) return 30;
  const cs = getComputedStyle(el);
  const lh = parseFloat(cs.lineHeight);
  if (Number.isFinite(lh)) return lh;
  const fs = parseFloat(cs.fontSize);
  return Number.isFinite(fs) ? fs * 1.7 : 30;
}

/** The clear band of the ruler around its centre. */
export function rulerBand(centre: number, lineHeight: number, lines: number) {
  const height = lineHeight * Math.max(1, lines) + 8;
  return { top: Math.max(0, centre - height / 2), height };
}

export const clampSpeed = (v: number) => Math.max(MIN_SPEED, Math.min(MAX_SPEED, Math.round(v)));

/** One frame of auto-scroll: whole pixels to move now and the fraction carried on. */
export function scrollStep(carry: number, speed: number, elapsedMs: number): { move: number; carry: number } {
  const acc = carry + (speed * Math.min(100, Math.max(0, elapsedMs))) / 1000;
  const move = Math.floor(acc);
  return move >= 1 ? { move, carry: acc - move } : { move: 0, carry: acc };
}

export function useEyeRestReminder() {
  const t = useT();
  const minutes = Number(useUiSettings().annotations.eyeRestMinutes) || 0;
  useEffect(() => {
    if (minutes <= 0) return;
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') showToast(t('annotations.eyeRest'), 'info');
    }, minutes * 60000);
    return () => clearInterval(timer);
  }, [minutes, t]);
}

export function ReadingAidsOverlay({ ctx }: { ctx: ReaderContext }) {
  const t = useT();
  const settings = useUiSettings();
  const [running, setRunning] = useState(false);
  const stageRef = useRef(ctx.stage);
  stageRef.current = ctx.stage;
  useEyeRestReminder();
  useEffect(() => {
    const toggle = () => {
      if (!scrollContainer(stageRef.current)) {
        showToast(t('annotations.autoScrollNeedsScroll'), 'info');
        setRunning(false);
        return;
      }
      setRunning((r) => !r);
    };
    window.addEventListener(AUTOSCROLL_EVENT, toggle);
    return () => window.removeEventListener(AUTOSCROLL_EVENT, toggle);
  }, [t]);
  if (ctx.opened.book.kind === 'comic') return null;
  return (
    <>
      {settings.annotations.ruler ? <ReadingRuler ctx={ctx} /> : null}
      {running ? <AutoScrollBar ctx={ctx} onStop={() => setRunning(false)} /> : null}
    </>
  );
}

export function ReadingRuler({ ctx }: { ctx: ReaderContext }) {
  const lines = Number(useUiSettings().annotations.rulerLines) || 2;
  const [centre, setCentre] = useState(() => window.innerHeight * 0.4);
  const [lineHeight, setLineHeight] = useState(30);
  const lh = useRef(lineHeight);
  lh.current = lineHeight;
  useEffect(() => {
    const measure = () => setLineHeight(lineHeightOf(ctx.stage));
    measure();
    const timer = setInterval(measure, 1000);
    return () => clearInterval(timer);
  }, [ctx.stage]);
  useEffect(() => {
    const stage = ctx.stage;
    const onMove = (e: PointerEvent) => setCentre(e.clientY);
    const onKey = (e: KeyboardEvent) => {
      if (!e.altKey || (e.key !== 'ArrowDown' && e.key !== 'ArrowUp')) return;
      e.preventDefault();
      e.stopPropagation();
      const d = e.key === 'ArrowDown' ? lh.current : -lh.current;
      setCentre((c) => Math.max(0, Math.min(window.innerHeight, c + d)));
    };
    stage?.addEventListener('pointermove', onMove);
    window.addEventListener('keydown', onKey, true);
    return () => {
      stage?.removeEventListener('pointermove', onMove);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [ctx.stage]);
  const band = rulerBand(centre, lineHeight, lines);
  return (
    <div className="an-ruler" aria-hidden="true">
      <div className="an-ruler-dim" style={{ top: 0, height: band.top }} />
      <div className="an-ruler-band" style={{ top: band.top, height: band.height }} />
      <div className="an-ruler-dim" style={{ top: band.top + band.height, bottom: 0 }} />
    </div>
  );
}

export function AutoScrollBar({ ctx, onStop }: { ctx: ReaderContext; onStop: () => void }) {
  const t = useT();
  const speed = clampSpeed(Number(useUiSettings().annotations.autoScrollSpeed) || 40);
  const [paused, setPaused] = useState(false);
  const live = useRef({ speed, paused, stage: ctx.stage, onStop });
  live.current = { speed, paused, stage: ctx.stage, onStop };

  useEffect(() => {
    let carry = 0;
    let last = performance.now();
    let frame = requestAnimationFrame(function tick(now) {
      const elapsed = Math.min(100, now - last);
      last = now;
      const box = scrollContainer(live.current.stage);
      if (box && !live.current.paused) {
        const step = scrollStep(carry, live.current.speed, elapsed);
        carry = step.carry;
        if (step.move > 0) box.scrollTop += step.move;
      }
      frame = requestAnimationFrame(tick);
    });
    const onKey = (e: KeyboardEvent) => {
      if (e.key === ' ' && !e.ctrlKey && !isTypingTarget(e.target)) {
        e.preventDefault();
        e.stopPropagation();
        setPaused((p) => !p);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        live.current.onStop();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('keydown', onKey, true);
    };
  }, []);

  const setSpeed = (v: number) => updateUiSettings({ annotations: { autoScrollSpeed: clampSpeed(v) } });
  const pauseLabel = t(paused ? 'annotations.resume' : 'annotations.pause');
  const stopLabel = t('annotations.stopAutoScroll');
  return (
    <div className={`an-autoscroll${ctx.barsVisible ? ' is-raised' : ''}`} role="toolbar" aria-label={t('annotations.autoScroll')}
      onClick={(e) => e.stopPropagation()} onPointerDown={(e) => e.stopPropagation()}>
      <IconButton icon={paused ? 'play' : 'pause'} label={pauseLabel} title={`${pauseLabel} (Space)`} onClick={() => setPaused((p) => !p)} />
      <Button variant="ghost" onClick={() => setSpeed(speed / 1.25)}>{t('annotations.slower')}</Button>
      <span className="an-speed" aria-live="polite">{t('annotations.speedValue', { v: speed })}</span>
      <Button variant="ghost" onClick={() => setSpeed(speed * 1.25)}>{t('annotations.faster')}</Button>
      <IconButton icon="x" label={stopLabel} title={`${stopLabel} (Esc)`} onClick={onStop} />
    </div>
  );
}

export function ReadingAidsSection({ bookId, scroll, pdf = false }: { bookId: string; scroll: boolean; pdf?: boolean }) {
  const t = useT();
  const settings = useUiSettings();
  const [reflow, setReflow] = useState(() => pdf && isReflowOn(bookId));
  const [txt, setTxt] = useState(false);
  const [cleanup, setCleanup] = useState(false);
  useEffect(() => {
    if (!pdf) return;
    const sync = () => setReflow(isReflowOn(bookId));
    window.addEventListener(REFLOW_EVENT, sync);
    return () => window.removeEventListener(REFLOW_EVENT, sync);
  }, [bookId, pdf]);
  useEffect(() => {
    if (pdf) return;
    let live = true;
    libraryApi.getBook(bookId).then((b) => {
      if (!live || (b as { format?: string } | null)?.format !== 'txt') return;
      setTxt(true);
      annotationsApi.getTxtCleanup(bookId).then((v) => live && setCleanup(v === true), () => {});
    }, () => live && setTxt(false));
    return () => {
      live = false;
    };
  }, [bookId, pdf]);
  const canScroll = scroll || (pdf && reflow);
  return (
    <section className="an-aids-section">
      <h3>{t('annotations.readingAids')}</h3>
      <Row label={t('annotations.ruler')}>
        <Switch checked={!!settings.annotations.ruler} label={t('annotations.ruler')}
          onChange={(v) => updateUiSettings({ annotations: { ruler: v } })} />
      </Row>
      <Row label={t('annotations.autoScroll')}>
        <Button icon="play" disabled={!canScroll} title={canScroll ? undefined : t('annotations.autoScrollNeedsScroll')}
          onClick={() => window.dispatchEvent(new Event(AUTOSCROLL_EVENT))}>{t('annotations.autoScrollToggle')}</Button>
      </Row>
      {txt ? (
        <Row label={t('annotations.txtCleanup')} hint={t('annotations.txtCleanupHint')}>
          <Switch checked={cleanup} label={t('annotations.txtCleanup')} onChange={(v) => {
            setCleanup(v);
            annotationsApi.setTxtCleanup(bookId, v).then(() => window.dispatchEvent(new Event(TXT_RELOAD_EVENT)), () => setCleanup(!v));
          }} />
        </Row>
      ) : null}
      {!canScroll ? <p className="ov-row-hint an-aids-hint">{t('annotations.autoScrollNeedsScroll')}</p> : null}
    </section>
  );
}

