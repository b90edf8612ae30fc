// The reader's "Export audiobook" panel: a range of chapters of the open text book written as
// one audio file each by an installed offline voice, on a back-end job the panel follows and can
// cancel. Closing the panel leaves the job running.
import { useEffect, useRef, useState } from 'react';
import { openDialog } from '../api/shell';
import type { Unlisten } from '../api/bridge';
import { Button, ProgressBar, Segmented } from '../controls/controls';
import { Icon } from '../controls/icons';
import { PathText } from '../controls/PathText';
import { showToast } from '../controls/toasts';
import { t, useT } from '../i18n';
import type { ReaderContext } from '../reader/overlays';
import { chapterTitles, type TocEntry } from '../reader/positions';
import { uiSettings, type UiSettings } from '../stores/settings';
import { refreshSpeechStatus } from './api';
import { exportApi, type ExportProgress, type ExportRequest, type LangVoice } from './exportApi';
import type { PronunciationRule, VoiceStatus } from './types';
import './ExportDialog.css';

type Format = ExportRequest['format'];

const AUTO_LANGS = ['ko', 'en', 'ja', 'zh'];
const PAUSE_SCALES: Record<string, number> = { short: 0.6, normal: 1, long: 1.5 };

/** The chapter a reading position "c:<chapter>:<ratio>" is in, within 0 … count − 1; 0 for any other position. */
export function currentChapter(position: string | null | undefined, count: number): number {
  const m = /^c:(\d+):\d+(?:\.\d+)?$/.exec(position ?? '');
  return m ? Math.min(Math.max(1, count) - 1, Number(m[1])) : 0;
}

/**
 * One title per chapter: its first titled contents entry, else the nearest earlier chapter's; the
 * untitled chapters before the first titled one all take the text for chapter 1.
 */
export const exportTitles = (toc: TocEntry[], count: number): string[] =>
  chapterTitles(toc, Math.max(1, count), () => t('audio.chapterN', { n: 1 }));

/** The installed voice the settings chose, else the first installed one. */
export const mainVoice = (installed: VoiceStatus[], settings: UiSettings): VoiceStatus | null =>
  installed.find((v) => v.id === settings.audio.neuralVoice) ?? installed[0] ?? null;

interface LangVoiceRow {
  lang: string;
  neural: string;
  sid: number;
}

const langVoiceRows = (rows: unknown[]): LangVoiceRow[] =>
  rows.flatMap((r) => {
    const row = r as Partial<Record<keyof LangVoiceRow, unknown>> | null;
    if (typeof row !== 'object' || row === null || typeof row.lang !== 'string' || typeof row.neural !== 'string') return [];
    return [{ lang: row.lang, neural: row.neural, sid: typeof row.sid === 'number' ? row.sid : 0 }];
  });

/** The voice per segment language: the settings' per-language voices, then any installed voice for the main languages the main voice lacks. */
export function voiceByLang(installed: VoiceStatus[], main: VoiceStatus, settings: UiSettings): Record<string, LangVoice> {
  const out: Record<string, LangVoice> = {};
  if (!settings.audio.autoLang) return out;
  for (const row of langVoiceRows(settings.audio.langVoices)) {
    const voice = installed.find((v) => v.id === row.neural);
    if (voice && voice.langs.includes(row.lang)) out[row.lang] = { voice: row.neural, sid: row.sid };
  }
  for (const lang of AUTO_LANGS) {
    if (out[lang] || main.langs.includes(lang)) continue;
    const voice = installed.find((v) => v.langs.includes(lang));
    if (voice) out[lang] = { voice: voice.id, sid: 0 };
  }
  return out;
}

export interface ExportChoices {
  bookId: string;
  from: number;
  to: number;
  dir: string;
  format: Format;
  titles: string[];
}

/** The request for the chosen range, with the voices and reading settings of read-aloud. */
export function buildExportRequest(choices: ExportChoices, installed: VoiceStatus[], main: VoiceStatus,
  settings: UiSettings): ExportRequest {
  const { audio } = settings;
  const req: ExportRequest = {
    bookId: choices.bookId,
    from: Math.min(choices.from, choices.to),
    to: Math.max(choices.from, choices.to),
    dir: choices.dir,
    voice: main.id,
    sid: main.id === audio.neuralVoice ? audio.neuralSid : 0,
    speed: Math.min(2.5, Math.max(0.5, settings.tts.rate)),
    voiceByLang: voiceByLang(installed, main, settings),
    format: choices.format,
    titles: choices.titles,
    pronunciations: audio.pronunciations as PronunciationRule[],
    dialogueSid: audio.dialogue.enabled ? audio.dialogue.neuralSid : null,
  };
  const pause = PAUSE_SCALES[audio.pauses];
  if (pause !== undefined) req.pauseScale = pause;
  return req;
}

/** The part of a path after its last slash or backslash. */
export const fileName = (path: string) => path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);

// The job being started or running. Events may arrive before `audio_export` has answered with
// the id, so they wait here until it is known.
interface Job {
  id: string | null;
  early: ExportProgress[];
  stop: Unlisten | null;
}

export function ExportDialog({ ctx }: { ctx: ReaderContext }) {
  const tr = useT();
  const { opened } = ctx;
  const count = Math.max(1, opened.chapterCount);
  const [voices, setVoices] = useState<VoiceStatus[] | null>(null);
  const [from, setFrom] = useState(() => currentChapter(ctx.location?.position ?? opened.book.position, count));
  const [to, setTo] = useState(from);
  const [format, setFormat] = useState<Format>('mp3');
  const [folder, setFolder] = useState<string | null>(null);
  const [jobId, setJobId] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [last, setLast] = useState<ExportProgress | null>(null);
  const [files, setFiles] = useState<string[]>([]);
  const job = useRef<Job | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    refreshSpeechStatus().then((status) => {
      if (mounted.current) setVoices((status?.voices ?? []).filter((v) => v.installed));
    });
    return () => {
      mounted.current = false;
      job.current?.stop?.();
      job.current = null;
    };
  }, []);

  if (voices === null) return <p className="ax-status">{tr('audio.loading')}</p>;
  const main = mainVoice(voices, uiSettings());
  if (!main) {
    return (
      <div className="ax-needs-voice">
        <Icon name="download" size={28} />
        <p>{tr('audio.exportNeedsVoice')}</p>
      </div>
    );
  }

  const titles = exportTitles(opened.toc, count);
  const running = jobId !== null;
  const chapters = Math.abs(to - from) + 1;

  const finish = (j: Job) => {
    j.stop?.();
    if (job.current !== j) return;
    job.current = null;
    setJobId(null);
  };

  const apply = (j: Job, p: ExportProgress) => {
    if (p.jobId !== j.id || job.current !== j) return;
    setLast(p);
    if (p.file) setFiles((list) => [...list, p.file as string]);
    if (p.status === 'done') {
      showToast(t('audio.exportDone'), 'success');
      finish(j);
    } else if (p.status === 'error') {
      showToast(t('audio.exportFailed', { error: p.error ?? '' }), 'error');
      finish(j);
    } else if (p.status === 'cancelled') {
      finish(j);
    }
  };

  const start = async () => {
    if (!folder || running || starting) return;
    const req = buildExportRequest({ bookId: opened.book.id, from, to, dir: folder, format, titles }, voices, main, uiSettings());
    setFiles([]);
    setLast(null);
    setStarting(true);
    const j: Job = { id: null, early: [], stop: null };
    job.current = j;
    try {
      j.stop = await exportApi.listen((p) => (j.id === null ? j.early.push(p) : apply(j, p)));
      if (job.current !== j) {
        j.stop();
        return;
      }
      j.id = await exportApi.start(req);
    } catch (e) {
      j.stop?.();
      if (job.current === j) job.current = null;
      if (mounted.current) {
        setStarting(false);
        showToast(String(e), 'error');
      }
      return;
    }
    if (job.current !== j) return;
    setStarting(false);
    setJobId(j.id);
    for (const p of j.early.splice(0)) apply(j, p);
  };

  const cancel = () => {
    if (jobId) exportApi.cancel(jobId).catch((e) => showToast(String(e), 'error'));
  };

  const choose = async () => {
    let picked: string | string[] | null = null;
    try {
      picked = await openDialog({ directory: true, multiple: false, title: t('audio.folder') });
    } catch {
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (path && mounted.current) setFolder(path);
  };

  const chapterSelect = (label: string, value: number, onChange: (v: number) => void) => (
    <label className="ax-range-end">
      <span>{label}</span>
      <select className="ax-select" value={value} disabled={running || starting} onChange={(e) => onChange(Number(e.target.value))}>
        {titles.map((title, i) => <option key={i} value={i}>{`${i + 1}. ${title}`}</option>)}
      </select>
    </label>
  );

  return (
    <div className="ax-export">
      <p className="ax-intro">{tr('audio.exportIntro', { voice: main.name })}</p>

      <section className="ax-field">
        <h3>{tr('audio.range')}</h3>
        <div className="ax-range">
          {chapterSelect(tr('audio.rangeFrom'), from, setFrom)}
          <span className="ax-tilde" aria-hidden="true">~</span>
          {chapterSelect(tr('audio.rangeTo'), to, setTo)}
        </div>
      </section>

      <section className="ax-field">
        <h3>{tr('audio.format')}</h3>
        <Segmented<Format> value={format} label={tr('audio.format')} onChange={setFormat}
          options={[{ value: 'mp3', label: 'MP3' }, { value: 'wav', label: 'WAV' }]} />
      </section>

      <section className="ax-field">
        <h3>{tr('audio.folder')}</h3>
        <div className="ax-folder">
          <Icon name="folder" size={16} />
          {folder ? <PathText path={folder} className="ax-folder-path" /> : <span className="ax-folder-path is-empty">{tr('audio.noFolder')}</span>}
          <Button onClick={() => void choose()} disabled={running || starting}>{tr('audio.choose')}</Button>
        </div>
      </section>

      {running ? (
        <div className="ax-progress">
          <ProgressBar value={last?.fraction ?? 0} label={tr('audio.export.title')} />
          <div className="ax-progress-line">
            <span>{tr('audio.exporting', { done: last?.doneChapters ?? 0, total: last?.totalChapters ?? chapters })}</span>
            <Button onClick={cancel}>{tr('audio.cancel')}</Button>
          </div>
        </div>
      ) : (
        <Button variant="primary" icon="download" className="ax-start" disabled={!folder || starting} onClick={() => void start()}>
          {tr('audio.exportStart', { n: chapters })}
        </Button>
      )}

      {files.length > 0 ? (
        <ul className="ax-files">
          {files.map((f, i) => (
            <li key={`${i}:${f}`} title={f}>
              <Icon name="check" size={14} />
              <span>{fileName(f)}</span>
            </li>
          ))}
        </ul>
      ) : null}

      <p className="ax-note">{tr('audio.exportNote')}</p>
    </div>
  );
}
