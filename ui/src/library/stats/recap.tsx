// The year recap: a dialog that draws the year as a 1080 × 1350 card, to copy or save as PNG.
import { useEffect, useRef, useState } from 'react';
import { libraryApi } from '../api';
import { saveDialog } from '../../api/shell';
import { Button } from '../../controls/controls';
import { DialogShell, openDialog } from '../../controls/dialogs';
import { showToast } from '../../controls/toasts';
import { formatters, t, useT } from '../../i18n';
import { errorText } from '../flows';
import { cardLine, namedTop, recapHours } from './chart';
import type { YearRecap } from './types';
import './stats.css';

const FONT = "'Pretendard Variable', Pretendard, 'Malgun Gothic', sans-serif";

export function drawRecapCard(canvas: HTMLCanvasElement, r: YearRecap) {
  canvas.width = 1080;
  canvas.height = 1350;
  const g = canvas.getContext('2d');
  if (!g) return;
  const accent = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim() || '#3b6cf6';
  g.textAlign = 'left';
  g.textBaseline = 'alphabetic';
  const text = (s: string, x: number, y: number, color: string, weight: number, size: number) => {
    g.fillStyle = color;
    g.font = `${weight} ${size}px ${FONT}`;
    g.fillText(s, x, y);
  };
  const bg = g.createLinearGradient(0, 0, 1080, 1350);
  bg.addColorStop(0, '#111318');
  bg.addColorStop(1, '#1d2233');
  g.fillStyle = bg;
  g.fillRect(0, 0, 1080, 1350);
  g.globalAlpha = 0.18;
  g.fillStyle = accent;
  g.beginPath();
  g.arc(960, 140, 360, 0, Math.PI * 2);
  g.fill();
  g.globalAlpha = 1;

  text(t('lib.rc.kicker'), 90, 150, '#ffffff', 600, 34);
  text(String(r.year), 84, 280, '#ffffff', 800, 120);
  const figures: [string, string][] = [
    // Under an hour the time reads in minutes, not as a fraction of an hour.
    [t('lib.rc.hours'), r.seconds >= 3600 ? t('lib.rc.hoursVal', { h: recapHours(r.seconds) }) : formatters.duration(r.seconds / 60)],
    [t('lib.rc.books'), t('lib.rc.booksVal', { count: r.finished.length })],
    [t('lib.rc.days'), t('lib.rc.daysVal', { count: r.daysRead })],
    [t('lib.rc.streak'), t('lib.rc.daysVal', { count: r.longestStreak })],
  ];
  figures.forEach(([label, value], i) => {
    const x = i % 2 === 0 ? 90 : 550;
    const y = i < 2 ? 400 : 570;
    text(label, x, y, 'rgba(255,255,255,0.62)', 500, 30);
    text(value, x, y + 78, '#ffffff', 800, 68);
  });

  const most = Math.max(0, ...r.monthly);
  r.monthly.forEach((v, i) => {
    const h = v > 0 ? Math.max(6, (v / Math.max(1, most)) * 170) : 2;
    const x = 90 + 75 * i + 8;
    g.fillStyle = most > 0 && v === most ? accent : 'rgba(255,255,255,0.28)';
    g.beginPath();
    g.roundRect(x, 1070 - h, 59, h, Math.min(8, h / 2));
    g.fill();
  });
  g.textAlign = 'center';
  r.monthly.forEach((_, i) => text(String(i + 1), 90 + 75 * i + 37.5, 1106, 'rgba(255,255,255,0.55)', 500, 22));
  g.textAlign = 'left';

  const lines: string[] = [];
  const [book] = namedTop(r.topBooks);
  const [author] = namedTop(r.topAuthors);
  if (book) lines.push(t('lib.rc.topBook', { title: book.name }));
  if (author) lines.push(t('lib.rc.topAuthor', { name: author.name }));
  lines.forEach((line, i) => text(cardLine(line), 90, 1180 + 50 * i, '#ffffff', 600, 32));
  text('Orvel Reader', 90, 1290, 'rgba(255,255,255,0.45)', 500, 24);
}

function RecapDialog({ year, onClose }: { year: number; onClose: () => void }) {
  const tt = useT();
  const [recap, setRecap] = useState<YearRecap | null>(null);
  const canvas = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    let live = true;
    libraryApi.yearRecap(year).then(
      (r) => live && setRecap(r as YearRecap),
      (e) => live && showToast(errorText(e), 'error'),
    );
    return () => { live = false; };
  }, [year]);

  useEffect(() => {
    if (!recap) return;
    let live = true;
    void document.fonts.ready.then(() => { if (live && canvas.current) drawRecapCard(canvas.current, recap); });
    return () => { live = false; };
  }, [recap]);

  const copy = async () => {
    try {
      const blob = await (await fetch(canvas.current!.toDataURL('image/png'))).blob();
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
      showToast(tt('lib.rc.copied'), 'success');
    } catch {
      showToast(tt('lib.rc.copyFailed'), 'error');
    }
  };
  const save = async () => {
    let path: string | null = null;
    try {
      path = (await saveDialog({ defaultPath: `orvel-${year}.png`, filters: [{ name: 'PNG', extensions: ['png'] }] })) as string | null;
    } catch {
      return;
    }
    if (!path || !canvas.current) return;
    try {
      await libraryApi.savePng(path, canvas.current.toDataURL('image/png'));
      showToast(tt('lib.rc.saved'), 'success');
    } catch (e) {
      showToast(errorText(e), 'error');
    }
  };

  return (
    <DialogShell title={tt('lib.rc.title', { year })} icon="sparkle" width={560} onClose={onClose}
      actions={
        <>
          <Button icon="copy" disabled={!recap} onClick={() => void copy()}>{tt('lib.rc.copy')}</Button>
          <Button variant="primary" icon="download" disabled={!recap} onClick={() => void save()}>{tt('lib.rc.save')}</Button>
        </>
      }>
      {recap && recap.seconds === 0 && recap.finished.length === 0 ? <p className="lx-hint">{tt('lib.rc.empty')}</p> : null}
      <div className="lx-recap">
        {recap ? <canvas ref={canvas} width={1080} height={1350} aria-label={tt('lib.rc.title', { year })} />
          : <div className="lx-recap-placeholder" />}
      </div>
    </DialogShell>
  );
}

export function openRecap(year: number) {
  openDialog((close) => <RecapDialog year={year} onClose={close} />);
}
