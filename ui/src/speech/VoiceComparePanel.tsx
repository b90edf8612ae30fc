// One sentence read by every engine that can read its language here (Korean, or the language the
// sentence is written in), timed from the press to the end of playback, so that the user can hear
// the voices side by side and pick one.
import { useEffect, useRef, useState } from 'react';
import { Button, IconButton } from '../controls/controls';
import { showToast } from '../controls/toasts';
import { t, uiLanguage, useT } from '../i18n';
import { uiSettings, updateUiSettings, useUiSettings, type SettingsPatch, type UiSettings } from '../stores/settings';
import { loadCloudProviders, speechApi } from './api';
import { clamp, langByScript } from './plans';
import type { CloudProviderInfo, EngineKind, PlayerLike, VoiceStatus } from './types';
import { chooseSystemVoice, cloud_voice_for_lang, cloudPlaybackRequest, preparePreviewText, short_voice_name } from './voices';

export type ComparePlayer = Pick<PlayerLike, 'playOnce' | 'stop'>;

export interface CompareCandidate {
  id: string;
  engine: EngineKind;
  name: string;
  /** Plays the prepared text; answers whether it played to its end. */
  play(text: string, settings: UiSettings): Promise<boolean>;
  use(settings: UiSettings): SettingsPatch;
  inUse(settings: UiSettings): boolean;
}

const MAX_SYSTEM = 3;

/** A system voice's short name: no "Microsoft " before it, no " - Korean (Korean)" after it. */
export const shortWindowsName = (name: string) => name.replace(/^Microsoft\s+/, '').replace(/\s-\s.*$/, '');

const speedOf = (s: UiSettings) => clamp(s.tts.rate, 0.5, 2.5);
/** Generation steps of an offline preview: the quality setting, a whole number from 3 to 10. */
export const previewSteps = (s: UiSettings) => Math.round(clamp(s.audio.quality, 3, 10));
const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

/** Speaks a text once with a system voice; answers true at its end, false when it was cut off. */
function speakOnce(voice: SpeechSynthesisVoice, text: string, rate: number): Promise<boolean> {
  const synth = window.speechSynthesis;
  const Utterance = window.SpeechSynthesisUtterance;
  if (!synth || !Utterance) return Promise.resolve(false);
  return new Promise((resolve, reject) => {
    const u = new Utterance(text);
    u.voice = voice;
    u.lang = voice.lang;
    u.rate = rate;
    u.onend = () => resolve(true);
    u.onerror = (ev) => (ev.error === 'interrupted' || ev.error === 'canceled' ? resolve(false) : reject(ev.error));
    synth.speak(u);
  });
}

export interface CandidateSources {
  systemVoices: readonly SpeechSynthesisVoice[];
  installed: readonly VoiceStatus[];
  /** The current service's row, when it has a key. */
  cloud: CloudProviderInfo | null;
  player: ComparePlayer;
  settings: UiSettings;
  /** The language the comparison's sentence is written in. */
  lang?: string;
}

/**
 * The voices that can read the comparison: system voices, offline voices, the cloud voice. Korean
 * ones, the comparison's own; without any, those of the language the sentence is written in.
 */
export function compareCandidates(sources: CandidateSources): CompareCandidate[] {
  const korean = candidatesFor(sources, 'ko');
  const lang = sources.lang ?? 'ko';
  return korean.length > 0 || lang === 'ko' ? korean : candidatesFor(sources, lang);
}

function candidatesFor({ systemVoices, installed, cloud, player, settings }: CandidateSources, lang: string): CompareCandidate[] {
  const out: CompareCandidate[] = [];
  let system = systemVoices.filter((v) => v.lang.toLowerCase().startsWith(lang));
  if (system.length === 0) {
    const chosen = chooseSystemVoice(lang, settings);
    system = chosen ? [chosen] : [];
  }
  for (const v of system.slice(0, MAX_SYSTEM)) {
    out.push({
      id: `s:${v.voiceURI}`,
      engine: 'system',
      name: shortWindowsName(v.name),
      play: (text, s) => speakOnce(v, text, s.tts.rate),
      use: () => ({ audio: { backend: 'system' }, tts: { voice: v.voiceURI } }),
      inUse: (s) => s.audio.backend === 'system' && s.tts.voice === v.voiceURI,
    });
  }
  for (const v of installed.filter((x) => x.installed && x.langs.includes(lang))) {
    const sidOf = (s: UiSettings) => (s.audio.neuralVoice === v.id ? s.audio.neuralSid : 0);
    out.push({
      id: `n:${v.id}`,
      engine: 'neural',
      name: v.name,
      play: async (text, s) =>
        (await player.playOnce({
          kind: 'neural', voice: v.id, sid: sidOf(s), speed: speedOf(s), lang: v.multilingual ? lang : null,
          steps: previewSteps(s), text,
        })) === 'ended',
      use: (s) => ({ audio: { backend: 'neural', neuralVoice: v.id, neuralSid: sidOf(s) } }),
      inUse: (s) => s.audio.backend === 'neural' && s.audio.neuralVoice === v.id,
    });
  }
  const voice = cloud ? cloud_voice_for_lang(lang, settings) : null;
  if (cloud && voice) {
    out.push({
      id: `c:${cloud.id}:${voice}`,
      engine: 'cloud',
      name: `${cloud.name} · ${short_voice_name(voice)}`,
      play: async (text, s) =>
        (await player.playOnce(cloudPlaybackRequest({ voice, text, rate: speedOf(s), lang }, s))) === 'ended',
      use: () => ({ audio: { backend: 'cloud' } }),
      inUse: (s) => s.audio.backend === 'cloud',
    });
  }
  return out;
}

/** Seconds with one decimal in the interface language. */
const seconds = (ms: number) =>
  new Intl.NumberFormat(uiLanguage(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(ms / 1000);

export function VoiceComparePanel({ player, installed, systemVoices }: {
  player: ComparePlayer;
  installed: readonly VoiceStatus[];
  systemVoices: readonly SpeechSynthesisVoice[];
}) {
  const tr = useT();
  const settings = useUiSettings();
  const provider = settings.audio.cloud.provider;
  const [text, setText] = useState(() => t('audio.compareSample'));
  const [cloud, setCloud] = useState<CloudProviderInfo | null>(null);
  const [playing, setPlaying] = useState<string | null>(null);
  const [times, setTimes] = useState<Record<string, number>>({});
  const playingRef = useRef<string | null>(null);

  const stopAll = () => {
    player.stop();
    try {
      window.speechSynthesis?.cancel();
    } catch {
      // no speech synthesis here
    }
  };

  // Whether the chosen service has a key decides whether it joins the comparison.
  useEffect(() => {
    let live = true;
    setCloud(null);
    void (async () => {
      const table = await loadCloudProviders();
      let hasKey = false;
      try {
        const states = await speechApi.cloudStatus();
        hasKey = Array.isArray(states) && states.some((k) => k.id === provider && k.hasKey);
      } catch {
        hasKey = false;
      }
      if (live) setCloud(hasKey ? table.find((p) => p.id === provider) ?? null : null);
    })();
    return () => {
      live = false;
      stopAll();
      playingRef.current = null;
      setPlaying(null);
    };
  }, [provider]);

  const candidates = compareCandidates({ systemVoices, installed, cloud, player, settings, lang: langByScript(text) });

  const press = async (c: CompareCandidate) => {
    if (playingRef.current === c.id) {
      stopAll();
      playingRef.current = null;
      setPlaying(null);
      return;
    }
    stopAll();
    playingRef.current = c.id;
    setPlaying(c.id);
    const started = performance.now();
    try {
      const prepared = await preparePreviewText(text);
      if (playingRef.current !== c.id) return;
      const ended = await c.play(prepared, uiSettings());
      if (ended) setTimes((m) => ({ ...m, [c.id]: performance.now() - started }));
    } catch (e) {
      if (playingRef.current === c.id) showToast(t('audio.previewFailed', { error: errorText(e) }), 'error');
    } finally {
      if (playingRef.current === c.id) {
        playingRef.current = null;
        setPlaying(null);
      }
    }
  };

  return (
    <div className="vs-compare">
      <textarea className="set-input vs-compare-text" rows={2} value={text} aria-label={tr('audio.compareText')}
        onChange={(e) => setText(e.target.value)} />
      {candidates.length === 0 ? (
        <p className="vs-note">{tr('audio.compareEmpty')}</p>
      ) : (
        <ul className="vs-compare-rows">
          {candidates.map((c) => {
            const on = playing === c.id;
            const time = times[c.id];
            return (
              <li key={c.id} className={`vs-compare-row${on ? ' on' : ''}`} data-candidate={c.id}>
                <IconButton icon={on ? 'stop' : 'play'} label={tr('audio.preview')} pressed={on} onClick={() => void press(c)} />
                <span className="vs-tag">{tr(`audio.backend.${c.engine}`)}</span>
                <span className="vs-compare-name" title={c.name}>{c.name}</span>
                {time === undefined ? null : <span className="vs-compare-time">{tr('audio.seconds', { s: seconds(time) })}</span>}
                {c.inUse(settings) ? (
                  <span className="vs-tag vs-tag-accent">{tr('audio.compareInUse')}</span>
                ) : (
                  <Button variant="ghost" onClick={() => updateUiSettings(c.use(uiSettings()))}>{tr('audio.compareUse')}</Button>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <p className="vs-note">{tr('audio.compareNote')}</p>
    </div>
  );
}
