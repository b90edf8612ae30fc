// The Voices section of the settings page: which engine reads aloud, the pauses, the offline
// voices with their download, cancel, delete and preview, the voice per language, the cloud
// service when it is chosen, and a side-by-side comparison of every voice.
import { useEffect, useMemo, useRef, useState } from 'react';
import { listen, type Unlisten } from '../api/bridge';
import { Button, FieldRow, IconButton, ProgressBar, Segmented, Slider, Switch } from '../controls/controls';
import { showToast } from '../controls/toasts';
import { formatters, t, useT } from '../i18n';
import { updateUiSettings, useUiSettings } from '../stores/settings';
import { lastSpeechStatus, refreshSpeechStatus, speechApi } from './api';
import { CloudVoicePanel } from './CloudVoicePanel';
import { LangVoiceTable, speakerOptions, splitVoiceValue } from './LangVoiceTable';
import { SpeechPlayer } from './player';
import type { NeuralRequest, SpeechStatus, VoiceStatus } from './types';
import { installFailureText } from './installFailure';
import { useSystemVoices } from './useSystemVoices';
import { previewSteps, VoiceComparePanel } from './VoiceComparePanel';
import './voices.css';

export const INSTALL_EVENT = 'audio://install';

/** What an install reports as it runs and once when it ends. */
export interface InstallProgress {
  id: string;
  stage: 'runtime' | 'download' | 'extract' | 'done' | 'error' | 'cancelled';
  received: number;
  total: number;
  error: string | null;
  /** With stage "error": what happened (offline, unreachable, server, interrupted, damaged, disk). */
  cause?: string | null;
  /** Set by the card itself when the download was asked for, until the install's first report. */
  connecting?: boolean;
}

const RUNNING_STAGES: readonly string[] = ['runtime', 'download', 'extract'];

const BACKENDS = ['system', 'neural', 'cloud'] as const;
const PAUSES = ['short', 'normal', 'long'] as const;

const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

/** The key of the quality slider's label. */
export const qualityLabelKey = (q: number) => (q <= 4 ? 'audio.qFast' : q >= 8 ? 'audio.qBest' : 'audio.qBalanced');

/** Language codes as their first two names, with the rest counted. */
export function langsText(codes: readonly string[]): string {
  const list = codes.slice(0, 2).map((c) => t(`audio.lang.${c}`)).join('·');
  return codes.length > 2 ? t('audio.langsMore', { list, n: codes.length - 2 }) : list;
}

export interface InstallView {
  installing: boolean;
  /** The progress bar's share, or null when there is nothing to show. */
  bar: number | null;
  label: string;
  /** The last install failed: what happened, and the back end's detail. */
  failure?: { text: string; detail: string };
}

/** What a voice card shows of its install. */
export function installView(v: Pick<VoiceStatus, 'installing'>, p: InstallProgress | undefined): InstallView {
  const installing = v.installing || (p !== undefined && RUNNING_STAGES.includes(p.stage));
  if (!installing && p?.stage === 'error') {
    return { installing, bar: null, label: '', failure: { text: installFailureText(p), detail: p.error ?? '' } };
  }
  if (!installing || !p) return { installing, bar: null, label: '' };
  // Nothing has come back yet: the address is being looked up and the server reached.
  if (p.connecting) return { installing, bar: null, label: t('audio.stage.connect') };
  if (p.stage === 'extract') return { installing, bar: 1, label: t('audio.stage.extract') };
  const bar = p.total > 0 ? Math.min(1, p.received / p.total) : 0;
  if (p.stage === 'runtime') return { installing, bar, label: t('audio.stage.runtime') };
  const label = p.total !== 0 ? `${formatters.bytes(p.received)} / ${formatters.bytes(p.total)}` : t('audio.stage.download');
  return { installing, bar, label };
}

const isProgress = (v: unknown): v is InstallProgress =>
  typeof v === 'object' && v !== null && typeof (v as InstallProgress).id === 'string' && typeof (v as InstallProgress).stage === 'string';

/** The language a voice previews in: Korean when it speaks it, else its first language. */
const previewLang = (v: VoiceStatus) => (v.langs.includes('ko') ? 'ko' : v.langs[0] ?? 'en');

function VoiceCard({ voice, progress, playing, onInstall, onCancel, onDelete, onPreview }: {
  voice: VoiceStatus;
  progress: InstallProgress | undefined;
  playing: boolean;
  onInstall: () => void;
  onCancel: () => void;
  onDelete: () => void;
  onPreview: () => void;
}) {
  const tr = useT();
  const view = installView(voice, progress);
  const size = voice.installed ? voice.diskSize : voice.size;
  const failure = voice.installed ? undefined : view.failure;
  let actions;
  if (voice.installed) {
    actions = (
      <>
        <IconButton icon={playing ? 'stop' : 'play'} label={tr('audio.preview')} pressed={playing} onClick={onPreview} />
        <IconButton icon="trash" label={tr('audio.delete')} onClick={onDelete} />
      </>
    );
  } else if (view.installing) {
    actions = <Button onClick={onCancel}>{tr('audio.cancel')}</Button>;
  } else if (failure) {
    actions = <Button variant="primary" icon="refresh" onClick={onInstall}>{tr('audio.retry')}</Button>;
  } else {
    actions = (
      <Button variant={voice.recommended ? 'primary' : 'default'} icon="download" onClick={onInstall}>
        {tr('audio.install', { size: formatters.bytes(voice.size) })}
      </Button>
    );
  }
  return (
    <li className={`vs-card${voice.installed ? ' installed' : ''}${failure ? ' failed' : ''}`} data-voice={voice.id}>
      <div className="vs-card-main">
        <div className="vs-card-head">
          <span className="vs-card-name">{voice.name}</span>
          {voice.recommended ? <span className="vs-tag vs-tag-accent">{tr('audio.recommended')}</span> : null}
          {voice.installed ? <span className="vs-tag vs-tag-ok">{tr('audio.installedTag')}</span> : null}
          <span className="vs-tag">{langsText(voice.langs)}</span>
        </div>
        <p className="vs-card-desc">
          {tr(`audio.note.${voice.note}`)}
          <br />
          {tr('audio.meta', {
            count: voice.speakers, size: formatters.bytes(size), speakers: formatters.number(voice.speakers), license: voice.license,
          })}
        </p>
        {view.installing && progress ? (
          <div className="vs-card-progress">
            <ProgressBar value={view.bar} label={voice.name} />
            <span className="vs-card-stage">{view.label}</span>
          </div>
        ) : null}
        {failure ? (
          <div className="vs-card-failure" role="alert">
            <span className="vs-card-failure-text">{failure.text}</span>
            {failure.detail ? <span className="vs-card-failure-detail">{failure.detail}</span> : null}
          </div>
        ) : null}
      </div>
      <div className="vs-card-actions">{actions}</div>
    </li>
  );
}

export function VoicesSection() {
  const tr = useT();
  const settings = useUiSettings();
  const a = settings.audio;
  const [status, setStatus] = useState<SpeechStatus | null>(lastSpeechStatus);
  const [progress, setProgress] = useState<Record<string, InstallProgress>>({});
  const [previewing, setPreviewing] = useState<string | null>(null);
  const previewRun = useRef(0);
  const systemVoices = useSystemVoices();
  const player = useMemo(() => new SpeechPlayer(), []);

  const fetchStatus = async () => {
    const answer = await refreshSpeechStatus();
    if (answer) setStatus(answer);
  };

  useEffect(() => {
    let live = true;
    let stop: Unlisten | undefined;
    void fetchStatus();
    listen<unknown>(INSTALL_EVENT, ({ payload }) => {
      if (!live || !isProgress(payload)) return;
      setProgress((m) => ({ ...m, [payload.id]: payload }));
      if (payload.stage === 'done') {
        showToast(t('audio.installed'), 'success');
        void fetchStatus();
      } else if (payload.stage === 'error') {
        showToast(t('audio.installFailed', { error: installFailureText(payload) }), 'error');
        void fetchStatus();
      } else if (payload.stage === 'cancelled') {
        void fetchStatus();
      }
    }).then(
      (u) => (live ? (stop = u) : u()),
      () => {},
    );
    return () => {
      live = false;
      stop?.();
      previewRun.current++;
      player.destroy();
    };
  }, [player]);

  const voices = status?.voices ?? [];
  const installed = voices.filter((v) => v.installed);
  const quality = previewSteps(settings);

  const install = async (v: VoiceStatus) => {
    setProgress((m) => ({ ...m, [v.id]: { id: v.id, stage: 'download', received: 0, total: v.size, error: null, connecting: true } }));
    try {
      await speechApi.installVoice(v.id);
    } catch (e) {
      // Nothing started, so the card goes back to its download button.
      setProgress(({ [v.id]: _, ...rest }) => rest);
      showToast(errorText(e), 'error');
    }
  };

  const cancel = (v: VoiceStatus) => {
    speechApi.cancelInstall(v.id).catch((e) => showToast(errorText(e), 'error'));
  };

  const remove = async (v: VoiceStatus) => {
    try {
      await speechApi.deleteVoice(v.id);
      await fetchStatus();
      showToast(t('audio.deleted'), 'info');
    } catch (e) {
      showToast(errorText(e), 'error');
    }
  };

  const preview = async (v: VoiceStatus) => {
    player.stop();
    const run = ++previewRun.current;
    if (previewing === v.id) {
      setPreviewing(null);
      return;
    }
    setPreviewing(v.id);
    const lang = previewLang(v);
    const req: NeuralRequest = {
      kind: 'neural',
      voice: v.id,
      sid: a.neuralVoice === v.id ? a.neuralSid : 0,
      speed: 1,
      lang: v.multilingual ? lang : null,
      steps: quality,
      text: t(lang === 'ko' ? 'audio.sample.ko' : 'audio.sample.en'),
    };
    try {
      await player.playOnce(req);
    } catch (e) {
      if (run === previewRun.current) showToast(t('audio.previewFailed', { error: errorText(e) }), 'error');
    } finally {
      if (run === previewRun.current) setPreviewing(null);
    }
  };

  const backend = (BACKENDS as readonly string[]).includes(a.backend) ? a.backend : 'system';
  const pauses = (PAUSES as readonly string[]).includes(a.pauses) ? a.pauses : 'normal';

  return (
    <div className="vs-section">
      <FieldRow label={tr('audio.engine')} hint={tr('audio.engineHint')}>
        <Segmented value={backend} label={tr('audio.engine')} onChange={(v) => updateUiSettings({ audio: { backend: v } })}
          options={BACKENDS.map((b) => ({ value: b, label: tr(`audio.backend.${b}`) }))} />
      </FieldRow>
      <FieldRow label={tr('audio.pauses')} hint={tr('audio.pausesHint')}>
        <Segmented value={pauses} label={tr('audio.pauses')} onChange={(v) => updateUiSettings({ audio: { pauses: v } })}
          options={PAUSES.map((p) => ({ value: p, label: tr(`audio.pause.${p}`) }))} />
      </FieldRow>

      {backend === 'cloud' ? <CloudVoicePanel player={player} /> : null}

      {installed.length > 0 ? (
        <>
          <FieldRow label={tr('audio.defaultVoice')}>
            <select className="set-select" aria-label={tr('audio.defaultVoice')} value={`${a.neuralVoice}|${a.neuralSid}`}
              onChange={(e) => {
                const { voice, sid } = splitVoiceValue(e.target.value);
                updateUiSettings({ audio: { neuralVoice: voice, neuralSid: sid } });
              }}>
              {installed.flatMap(speakerOptions).map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
            </select>
          </FieldRow>
          <FieldRow label={tr('audio.quality')} hint={tr('audio.qualityHint')}>
            <Slider value={quality} min={3} max={10} step={1} label={tr('audio.quality')} format={(q) => tr(qualityLabelKey(q))}
              onChange={(q) => updateUiSettings({ audio: { quality: q } })} />
          </FieldRow>
          <FieldRow label={tr('audio.priority')} hint={tr('audio.priorityHint')}>
            <Segmented value={a.priority === 'smooth' ? 'smooth' : 'quality'} label={tr('audio.priority')}
              onChange={(v) => updateUiSettings({ audio: { priority: v } })}
              options={(['quality', 'smooth'] as const).map((p) => ({ value: p, label: tr(`audio.priority.${p}`) }))} />
          </FieldRow>
        </>
      ) : null}

      {status && !status.runtimeInstalled ? (
        <p className="vs-note vs-runtime">{tr('audio.runtimeNote', { v: status.runtimeVersion })}</p>
      ) : null}

      {voices.length > 0 ? (
        <ul className="vs-cards">
          {voices.map((v) => (
            <VoiceCard key={v.id} voice={v} progress={progress[v.id]} playing={previewing === v.id}
              onInstall={() => void install(v)} onCancel={() => cancel(v)} onDelete={() => void remove(v)}
              onPreview={() => void preview(v)} />
          ))}
        </ul>
      ) : null}

      <FieldRow label={tr('audio.perLang')} hint={tr('audio.perLangHint')}>
        <label className="vs-switch-label">
          <span>{tr('audio.autoLang')}</span>
          <Switch checked={a.autoLang !== false} label={tr('audio.autoLang')}
            onChange={(v) => updateUiSettings({ audio: { autoLang: v } })} />
        </label>
      </FieldRow>
      {a.autoLang !== false ? <LangVoiceTable installed={installed} systemVoices={systemVoices} /> : null}

      <div className="field-block vs-compare-block">
        <div className="field-text">
          <div className="field-label">{tr('audio.compare')}</div>
          <div className="field-hint">{tr('audio.compareHint')}</div>
        </div>
        <VoiceComparePanel player={player} installed={installed} systemVoices={systemVoices} />
      </div>
    </div>
  );
}
