// The read-aloud bar at the bottom of the reader: the engine's buttons, speed, engine and voice,
// the sleep timer, listening estimates and badges, the offer of a better voice, and the ambient
// sound, options and pronunciation popovers.
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { IconButton, ProgressBar } from '../controls/controls';
import { Icon } from '../controls/icons';
import { showToast } from '../controls/toasts';
import { listen } from '../api/bridge';
import { formatters, useT } from '../i18n';
import { matchesShortcut } from '../frame/shortcuts';
import { updateUiSettings, useUiSettings } from '../stores/settings';
import { cloudProviderTable, lastSpeechStatus, loadCloudProviders, refreshSpeechStatus, speechApi } from './api';
import {
  badgeKind, clockText, errorMessage, fellBack, MAX_SPEAKERS, missingVoiceLang, rateChoices, SLEEP_CHOICES, sleepLabel,
  systemVoiceLabel,
} from './barParts';
import { AmbientPopover, OptionsPopover, PronunciationForm } from './BarPopovers';
import type { ReadAloudEngine, ReadAloudState, SleepSetting } from './engine';
import { langByScript } from './plans';
import type { ReadAloudProvider, SpeechLang, SpeechStatus, VoiceStatus } from './types';
import { cloud_voice_for_lang, listSystemVoices, onSystemVoicesChanged, short_voice_name, systemSpeechAvailable } from './voices';
import { installFailureText } from './installFailure';
import './bar.css';

type PopoverId = 'ambient' | 'options' | 'pron';

interface InstallProgress {
  id: string;
  stage: string;
  received: number;
  total: number;
  error: string | null;
  cause?: string | null;
}

const ESTIMATE_REDRAW_MS = 5000;

export function useEngineState(engine: ReadAloudEngine): ReadAloudState {
  return useSyncExternalStore(
    (l) => {
      const off = engine.subscribe(() => l());
      return () => void off();
    },
    () => engine.state,
    () => engine.state,
  );
}

/** The speech status, fetched again when the bar opens; a failed fetch keeps the last one. */
function useSpeechStatus(): [SpeechStatus | null, () => void] {
  const [status, setStatus] = useState<SpeechStatus | null>(lastSpeechStatus);
  const refresh = () => void refreshSpeechStatus().then((s) => s && setStatus(s));
  useEffect(refresh, []);
  return [status, refresh];
}

/** The language of the book's text at the reading place, by its script; Korean until it is known. */
function useBookLang(provider: ReadAloudProvider | null): SpeechLang {
  const [lang, setLang] = useState<SpeechLang>('ko');
  useEffect(() => {
    let live = true;
    void provider?.peek?.().then((list) => {
      const text = list.slice(0, 8).map((x) => x.text).join(' ');
      if (live && text.trim() !== '') setLang(langByScript(text));
    }).catch(() => {});
    return () => {
      live = false;
    };
  }, [provider]);
  return lang;
}

function useSystemVoices(): SpeechSynthesisVoice[] {
  const [voices, setVoices] = useState(listSystemVoices);
  useEffect(() => onSystemVoicesChanged(() => setVoices(listSystemVoices())), []);
  return voices;
}

export function ReadAloudBar({ engine, provider, onClose, raised = false }: {
  engine: ReadAloudEngine;
  provider: ReadAloudProvider | null;
  onClose: () => void;
  /** The reader's bottom bar is shown: the bar stands above it. */
  raised?: boolean;
}) {
  const t = useT();
  const s = useUiSettings();
  const st = useEngineState(engine);
  const [status, refreshStatus] = useSpeechStatus();
  const systemVoices = useSystemVoices();
  const [popover, setPopover] = useState<PopoverId | null>(null);
  const [install, setInstall] = useState<InstallProgress | null>(null);
  const [, setProviders] = useState(cloudProviderTable);
  const [, redraw] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const ambientBtn = useRef<HTMLButtonElement>(null);
  const optionsBtn = useRef<HTMLButtonElement>(null);
  const unlisten = useRef<(() => void) | null>(null);
  const backend = s.audio.backend;
  const bookLang = useBookLang(provider);

  useEffect(() => {
    // Opened to read at once: reading loads the voice itself, a warm-up would only compete with it.
    if (engine.state.status === 'idle') void engine.warmUp();
    return () => unlisten.current?.();
  }, [engine]);

  useEffect(() => {
    if (backend === 'cloud') void loadCloudProviders().then((list) => setProviders(list));
  }, [backend]);

  // The estimates follow the reading.
  useEffect(() => {
    if (st.status !== 'playing') return;
    const timer = setInterval(() => redraw((n) => n + 1), ESTIMATE_REDRAW_MS);
    return () => clearInterval(timer);
  }, [st.status]);

  const closePopover = (focus = true) => {
    const which = popover;
    setPopover(null);
    if (focus) (which === 'ambient' ? ambientBtn : optionsBtn).current?.focus();
  };
  const closeRef = useRef(closePopover);
  closeRef.current = closePopover;

  // A popover closes on Escape wherever the focus is, and on a press outside the bar.
  useEffect(() => {
    if (!popover) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      closeRef.current(true);
    };
    const onPress = (e: PointerEvent) => {
      if (!root.current?.contains(e.target as Node)) closeRef.current(false);
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('pointerdown', onPress, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('pointerdown', onPress, true);
    };
  }, [popover]);

  const toggleMenu = (id: PopoverId) => setPopover((cur) => (cur === id ? null : id));
  const stop = (e: { stopPropagation(): void }) => e.stopPropagation();
  const shell = (children: ReactNode, extra = '') => (
    <div ref={root} className={`rab${raised ? ' is-raised' : ''}${extra}`} role="region" aria-label={t('reader.tts')}
      data-testid="read-aloud-bar"
      onPointerDown={stop} onPointerUp={stop} onMouseDown={stop} onMouseUp={stop} onClick={stop} onDoubleClick={stop}
      onKeyDown={(e) => {
        // The bar's own keys (Space on a button, arrows in a list) do not turn the page.
        if (e.key !== 'Escape' && !matchesShortcut(e.nativeEvent, 'reader.tts')) e.stopPropagation();
      }}>
      {children}
    </div>
  );

  if (!systemSpeechAvailable() && backend === 'system') {
    return shell(
      <div className="rab-main">
        <span className="rab-message">{t('reader.ttsUnsupported')}</span>
        <IconButton icon="close" label={t('reader.ttsClose')} onClick={onClose} />
      </div>,
      ' is-unsupported',
    );
  }

  const idle = st.status === 'idle';
  const busy = st.status === 'playing' || st.status === 'loading';
  const installed = (status?.voices ?? []).filter((v) => v.installed);
  const kind = badgeKind(st, backend);
  const cloudName = cloudProviderTable()?.find((p) => p.id === s.audio.cloud.provider)?.name;
  const engineName = kind === 'cloud' ? cloudName ?? t('audio.backend.cloud') : t(`audio.backend.${kind}`);
  const warning = fellBack(st, backend);
  const estimates = engine.estimates();
  const error = errorMessage(st.error, t, idle);
  // No voice reads the book's language: the catalogue's offline voice for it is offered.
  const missingLang = missingVoiceLang(st.error);
  const offerVoice = missingLang === null ? undefined : (status?.voices ?? [])
    .filter((v) => !v.installed && v.langs.includes(missingLang))
    .sort((a, b) => Number(b.recommended) - Number(a.recommended))[0];
  const hintVoice = (status?.voices ?? []).find((v) => v.recommended && v.langs.includes('ko'));
  const showHint = !popover && backend === 'system' && !s.audio.installHintDismissed && installed.length === 0 && !!hintVoice;

  const startInstall = async (voice: VoiceStatus) => {
    setInstall({ id: voice.id, stage: 'download', received: 0, total: voice.size, error: null });
    unlisten.current?.();
    unlisten.current = null;
    const off = await listen<InstallProgress>('audio://install', ({ payload: p }) => {
      if (!p || p.id !== voice.id) return;
      if (p.stage === 'done') {
        off();
        setInstall(null);
        updateUiSettings({ audio: { backend: 'neural', neuralVoice: voice.id, neuralSid: 0, installHintDismissed: true } });
        showToast(t('audio.hintDone'), 'success');
        refreshStatus();
        engine.refresh();
      } else if (p.stage === 'error' || p.stage === 'cancelled') {
        off();
        setInstall(null);
        if (p.stage === 'error') showToast(t('audio.installFailed', { error: installFailureText(p) }), 'error');
      } else setInstall(p);
    });
    unlisten.current = off;
    try {
      await speechApi.installVoice(voice.id);
    } catch (e) {
      off();
      unlisten.current = null;
      setInstall(null);
      showToast(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e), 'error');
    }
  };

  const installShare = install ? (install.stage === 'extract' ? 1 : install.total > 0 ? install.received / install.total : null) : null;

  return shell(
    <>
      {showHint && hintVoice ? (
        <div className="rab-card rab-hint" role="status">
          <Icon name="sparkle" size={18} />
          <div className="rab-hint-text">
            <strong>{t('audio.hintTitle')}</strong>
            <p>{t('audio.hintBody', { size: formatters.bytes(hintVoice.size) })}</p>
            {install ? <ProgressBar value={installShare} label={t('audio.hintInstalling')} /> : null}
          </div>
          <div className="rab-hint-actions">
            <button type="button" className="btn btn-ghost" disabled={!!install}
              onClick={() => updateUiSettings({ audio: { installHintDismissed: true } })}>
              {t('audio.hintLater')}
            </button>
            <button type="button" className="btn btn-primary" disabled={!!install} onClick={() => void startInstall(hintVoice)}>
              {install ? t('audio.hintInstalling') : t('audio.hintInstall')}
            </button>
          </div>
        </div>
      ) : null}
      {popover === 'ambient' ? <AmbientPopover /> : null}
      {popover === 'options' ? (
        <OptionsPopover engine={engine} installed={installed} systemVoices={systemVoices}
          canFix={st.sentence !== ''} onFix={() => setPopover('pron')} />
      ) : null}
      {popover === 'pron' ? <PronunciationForm sentence={st.sentence} engine={engine} onDone={() => closePopover(true)} /> : null}

      <div className="rab-main">
        <div className="rab-group rab-transport">
          <IconButton icon="prev" label={t('reader.ttsPrev')} disabled={idle} onClick={() => engine.prevSentence()} />
          <button type="button" className="icon-btn rab-play" disabled={!provider}
            aria-label={t(busy ? 'reader.ttsPause' : 'reader.ttsPlay')} title={t(busy ? 'reader.ttsPause' : 'reader.ttsPlay')}
            onClick={() => engine.toggle(provider)}>
            {st.status === 'loading' ? <span className="spinner rab-spinner" /> : <Icon name={busy ? 'pause' : 'play'} size={20} />}
          </button>
          <IconButton icon="next" label={t('reader.ttsNext')} disabled={idle} onClick={() => engine.nextSentence()} />
          <IconButton icon="stop" label={t('reader.ttsStop')} disabled={idle} onClick={() => engine.stop()} />
          <IconButton icon="locate" label={t('reader.ttsReveal')} disabled={idle} onClick={() => engine.reveal()} />
        </div>

        <div className="rab-group rab-choices">
          <select className="rab-select rab-rate" aria-label={t('reader.ttsRate')} title={t('reader.ttsRate')}
            value={String(s.tts.rate)}
            onChange={(e) => {
              updateUiSettings({ tts: { rate: Number(e.target.value) } });
              engine.refresh();
            }}>
            {rateChoices(s.tts.rate).map((r) => <option key={r} value={String(r)}>{`${formatters.number(r)}×`}</option>)}
          </select>
          <span className={`rab-badge rab-engine${warning ? ' is-warning' : ''}`} title={t('audio.engineNow', { engine: engineName })}>
            {engineName}
          </span>
          <VoiceChoice backend={backend} installed={installed} systemVoices={systemVoices} engine={engine}
            lang={st.lang ?? bookLang} />
          <SleepChoice engine={engine} state={st} />
        </div>

        <div className="rab-group rab-info">
          {estimates ? (
            <span className="rab-est" title={t('audio.estHint')}>
              <span>{t('audio.estChapter', { time: formatters.duration(estimates.chapter) })}</span>
              <span>{t('audio.estBook', { time: formatters.duration(estimates.book) })}</span>
            </span>
          ) : null}
          {st.repeat > 0 ? <span className="rab-badge">{t('audio.repeatBadge', { n: st.repeat, total: s.audio.learning.repeat })}</span> : null}
          {st.translating ? <span className="rab-badge">{t('audio.translatingBadge')}</span> : null}
          {warning ? <span className="rab-badge is-warning" title={t('audio.fallbackHint')}>{t('audio.fallback')}</span> : null}
          {error ? <span className="rab-error" role="alert">{error}</span> : null}
          {offerVoice && !(showHint && hintVoice?.id === offerVoice.id) ? (
            <button type="button" className="btn btn-ghost rab-offer" disabled={!!install} onClick={() => void startInstall(offerVoice)}>
              {install ? t('audio.hintInstalling') : t('audio.install', { size: formatters.bytes(offerVoice.size) })}
            </button>
          ) : null}
        </div>

        <div className="rab-group rab-end">
          <IconButton ref={ambientBtn} icon="volume" label={t('audio.ambient')} pressed={popover === 'ambient'}
            className={s.audio.ambient.kind !== 'off' ? 'is-active' : ''} onClick={() => toggleMenu('ambient')} />
          <IconButton ref={optionsBtn} className="rab-more" icon="more" label={t('audio.more')} pressed={popover === 'options' || popover === 'pron'}
            onClick={() => toggleMenu(popover === 'pron' ? 'pron' : 'options')} />
          <IconButton icon="close" label={t('reader.ttsClose')} onClick={onClose} />
        </div>
      </div>
    </>,
  );
}

function VoiceChoice({ backend, installed, systemVoices, engine, lang }: {
  backend: string; installed: VoiceStatus[]; systemVoices: SpeechSynthesisVoice[]; engine: ReadAloudEngine;
  /** The language being read, or the book's as its first sentences show it. */
  lang: string;
}) {
  const t = useT();
  const s = useUiSettings();
  if (backend === 'cloud') {
    const voice = cloud_voice_for_lang(lang, s);
    return <span className="rab-voice-name" title={t('reader.ttsVoice')}>{voice ? short_voice_name(voice) : t('audio.cloudNoVoice')}</span>;
  }
  if (backend === 'neural' && installed.length > 0) {
    const options = installed.flatMap((v) => {
      const n = Math.max(1, Math.min(v.speakers, MAX_SPEAKERS));
      return Array.from({ length: n }, (_, sid) => ({
        value: `${v.id}#${sid}`,
        label: v.speakers > 1 ? t('audio.voiceSpeaker', { name: v.name, n: sid + 1 }) : v.name,
      }));
    });
    const current = `${s.audio.neuralVoice}#${s.audio.neuralSid}`;
    return (
      <select className="rab-select rab-voice" aria-label={t('reader.ttsVoice')} title={t('reader.ttsVoice')}
        value={options.some((o) => o.value === current) ? current : options[0].value}
        onChange={(e) => {
          const at = e.target.value.lastIndexOf('#');
          updateUiSettings({ audio: { neuralVoice: e.target.value.slice(0, at), neuralSid: Number(e.target.value.slice(at + 1)) } });
          engine.refresh();
        }}>
        {options.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
      </select>
    );
  }
  if (systemVoices.length === 0) return <span className="rab-voice-name">{t('reader.ttsNoVoices')}</span>;
  const chosen = systemVoices.find((v) => v.voiceURI === s.tts.voice)
    ?? systemVoices.find((v) => v.lang.toLowerCase().startsWith('ko')) ?? systemVoices[0];
  return (
    <select className="rab-select rab-voice" aria-label={t('reader.ttsVoice')} title={t('reader.ttsVoice')} value={chosen.voiceURI}
      onChange={(e) => {
        updateUiSettings({ tts: { voice: e.target.value } });
        engine.refresh();
      }}>
      {systemVoices.map((v) => <option key={v.voiceURI} value={v.voiceURI}>{systemVoiceLabel(v)}</option>)}
    </select>
  );
}

function SleepChoice({ engine, state }: { engine: ReadAloudEngine; state: ReadAloudState }) {
  const t = useT();
  const value = String(state.sleep);
  const left = typeof state.sleep === 'number' && state.sleep > 0 && state.sleepEndsAt !== null ? state.sleepEndsAt - Date.now() : null;
  return (
    <span className={`rab-sleep${left !== null || state.sleep === 'chapter' ? ' is-on' : ''}`}>
      <Icon name="timer" size={16} />
      <select className="rab-select" aria-label={t('reader.sleepTimer')} title={t('reader.sleepTimer')} value={value}
        onChange={(e) => engine.setSleep((e.target.value === 'chapter' ? 'chapter' : Number(e.target.value)) as SleepSetting)}>
        {SLEEP_CHOICES.map((c) => <option key={String(c)} value={String(c)}>{sleepLabel(c, t)}</option>)}
      </select>
      {left !== null ? <span className="rab-clock">{clockText(left)}</span> : null}
    </span>
  );
}
