// The conversion jobs' cards in the window's bottom corner, on every page and in the reader.
import { useEffect, useState } from 'react';
import { listen, type Unlisten } from '../../api/bridge';
import { Button, IconButton } from '../../controls/controls';
import { formatters, useT } from '../../i18n';
import {
  applyConvertEvent, cancelJob, CONVERT_EVENT, dismissJob, keepBoth, replaceOriginal, useConvertJobs,
  type ComicConvertProgress, type ConvertJob,
} from './jobs';
import './convert.css';

function JobCard({ job }: { job: ConvertJob }) {
  const t = useT();
  const running = job.status === 'progress';
  const ratio = job.total !== 0 ? job.done / job.total : 0;
  let line: string;
  if (running) {
    const mode = t(job.mode === 'webp' ? 'comic.convert.titleWebp' : 'comic.convert.titleCbz');
    const pages = t('comic.convert.pages', { done: formatters.number(job.done), total: formatters.number(job.total) });
    line = `${mode} · ${pages}`;
  } else if (job.status === 'done') {
    line = t('comic.convert.doneSize', { before: formatters.bytes(job.oldSize), after: formatters.bytes(job.newSize) });
  } else {
    line = t('comic.convert.failedShort');
  }
  return (
    <div className={`cx-job is-${job.status}`}>
      <div className="cx-job-head">
        <div className="cx-job-title">
          <strong title={job.title}>{job.title}</strong>
          <span className="cx-job-line">{line}</span>
        </div>
        {running ? (
          <IconButton icon="x" size={16} label={t('comic.convert.cancel')} onClick={() => cancelJob(job.jobId)} />
        ) : (
          <IconButton icon="x" size={16} label={t('comic.convert.dismiss')} onClick={() => dismissJob(job.jobId)} />
        )}
      </div>
      {running ? (
        <div className="cx-bar" role="progressbar" aria-valuenow={Math.round(ratio * 100)} aria-valuemin={0}
          aria-valuemax={100} aria-label={job.title}>
          <div className="cx-bar-fill" style={{ width: `${ratio * 100}%` }} />
        </div>
      ) : null}
      {job.status === 'done' && job.output ? (
        <>
          <p className="cx-job-text">{t('comic.convert.ask')}</p>
          <div className="cx-job-actions">
            <Button variant="ghost" disabled={job.busy} onClick={() => void keepBoth(job)}>
              {t('comic.convert.keepBoth')}
            </Button>
            <Button variant="primary" disabled={job.busy} onClick={() => void replaceOriginal(job)}>
              {t('comic.convert.replace')}
            </Button>
          </div>
        </>
      ) : null}
      {job.status === 'error' ? <p className="cx-job-text">{job.error}</p> : null}
    </div>
  );
}

// The toasts share the corner: while any show, the cards stand above them instead of under them.
function useToastLift() {
  const [lift, setLift] = useState(0);
  useEffect(() => {
    const host = document.querySelector('.toast-host');
    if (!host || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setLift(host.getBoundingClientRect().height));
    observer.observe(host);
    return () => observer.disconnect();
  }, []);
  return lift;
}

export function ConvertJobsPanel() {
  const jobs = useConvertJobs();
  const lift = useToastLift();
  useEffect(() => {
    let stopped = false;
    let unlisten: Unlisten | null = null;
    listen<ComicConvertProgress>(CONVERT_EVENT, (e) => {
      if (e.payload && typeof e.payload.jobId === 'string') applyConvertEvent(e.payload);
    }).then(
      (u) => {
        if (stopped) {
          try { u(); } catch { /* already gone */ }
        } else unlisten = u;
      },
      () => {},
    );
    return () => {
      stopped = true;
      try { unlisten?.(); } catch { /* already gone */ }
    };
  }, []);
  if (jobs.length === 0) return null;
  return (
    <div className="cx-jobs" role="status" aria-live="polite" style={lift > 0 ? { bottom: 24 + lift + 8 } : undefined}>
      {jobs.map((j) => <JobCard key={j.jobId} job={j} />)}
    </div>
  );
}

export default ConvertJobsPanel;
