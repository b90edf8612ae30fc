// The cloud voice settings: the service, its API key (sealed by the back end, never shown
// again), the Azure region, the model, a voice per language with a paid preview, a rough cost,
// the on-disk voice cache and where the text goes.
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { openUrl } from '../api/shell';
import { Button, FieldRow, IconButton, Segmented } from '../controls/controls';
import { showToast } from '../controls/toasts';
import { formatters, t, useT } from '../i18n';
import { updateUiSettings, useUiSettings, type SettingsPatch } from '../stores/settings';
import { loadCloudProviders, speechApi, type CloudCacheInfo, type CloudKeyState, type CloudVoiceInfo } from './api';
import type { CloudProviderInfo, CloudVoiceChoice, PlayerLike } from './types';
import { cloud_voice_for_lang, cloudPlaybackRequest, preparePreviewText, short_voice_name } from './voices';
import './advanced.css';

/** The languages that get a voice of their own. */
export const CLOUD_LANGS = ['ko', 'en', 'ja', 'zh'] as const;

/** Whether a service's voice speaks the language `code`. */
export function voice_matches_lang(voice: Pick<CloudVoiceInfo, 'lang'>, code: string): boolean {
  const lang = voice.lang.toLowerCase();
  return lang === '*' || lang.startsWith(code) || (code === 'zh' && (lang.startsWith('cmn') || lang.startsWith('yue')));
}

/** An amount in US dollars given in cents; below one cent it shows as "<$0.01". */
export function money(cents: number): string {
  if (!(cents >= 1)) return '<$0.01';
  return `$${(Math.round(cents) / 100).toFixed(2)}`;
}

const BOOK_CHARS = 300_000;

/**
 * The estimate of a service's price: per million characters, per hour of reading at `cpm`
 * characters a minute, and per book. Worked in cents, so that a price such as $0.315 rounds up
 * as written rather than as its nearest binary fraction.
 */
export function costLine(usdPerMChars: number, cpm: number): { perM: string; hour: string; book: string } {
  const centsFor = (chars: number) => (usdPerMChars * chars) / 10_000;
  return { perM: `$${usdPerMChars}`, hour: money(centsFor(cpm * 60)), book: money(centsFor(BOOK_CHARS)) };
}

type CloudPatch = NonNullable<NonNullable<SettingsPatch['audio']>['cloud']>;
const setCloud = (patch: CloudPatch) => updateUiSettings({ audio: { cloud: patch } });

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const voiceChoices = (raw: unknown): CloudVoiceChoice[] =>
  (Array.isArray(raw) ? raw : []).filter(isRecord).filter((e): e is Record<string, unknown> & CloudVoiceChoice =>
    typeof e.lang === 'string' && typeof e.voice === 'string');
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const STORED_KEY_PLACEHOLDER = '•'.repeat(12);

export type PreviewPlayer = Pick<PlayerLike, 'playOnce' | 'stop'>;

export function CloudVoicePanel({ player }: { player: PreviewPlayer }) {
  const tr = useT();
  const settings = useUiSettings();
  const cloud = settings.audio.cloud;
  const provider = typeof cloud.provider === 'string' ? cloud.provider : '';
  const region = typeof cloud.region === 'string' ? cloud.region : '';
  const model = typeof cloud.model === 'string' ? cloud.model : '';

  const [table, setTable] = useState<CloudProviderInfo[]>([]);
  const [keys, setKeys] = useState<Record<string, CloudKeyState>>({});
  const [keyText, setKeyText] = useState('');
  const [regionText, setRegionText] = useState(region);
  const [voices, setVoices] = useState<CloudVoiceInfo[] | null>(null);
  // Listing runs by itself when the section opens, so its failure is shown in place, not as a toast.
  const [listError, setListError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [cache, setCache] = useState<CloudCacheInfo | null>(null);
  const [previewing, setPreviewing] = useState<string | null>(null);
  const previewRun = useRef(0);
  const listRun = useRef(0);
  const playerRef = useRef(player);
  playerRef.current = player;

  const readKeys = async () => {
    try {
      const states = await speechApi.cloudStatus();
      if (Array.isArray(states)) setKeys(Object.fromEntries(states.map((s) => [s.id, s])));
    } catch {
      // the last known states stay
    }
  };
  const readCache = async () => {
    try {
      const info = await speechApi.cloudCacheInfo();
      if (isRecord(info) && typeof info.files === 'number' && typeof info.bytes === 'number') setCache(info);
    } catch {
      // the last known figures stay
    }
  };

  useEffect(() => {
    let live = true;
    void loadCloudProviders().then((list) => {
      if (live) setTable(list);
    });
    void readKeys();
    void readCache();
    return () => {
      live = false;
      playerRef.current.stop();
    };
  }, []);

  useEffect(() => setRegionText(region), [region]);

  const current = table.find((p) => p.id === provider) ?? table[0];
  const hasKey = keys[provider]?.hasKey === true;
  const secure = keys[provider]?.secure === true;
  const needsRegion = current?.needsRegion === true;

  useEffect(() => {
    const run = ++listRun.current;
    setVoices(null);
    setLoading(false);
    setListError(null);
    if (!hasKey || (needsRegion && region.trim() === '')) return;
    setLoading(true);
    const trimmed = region.trim();
    speechApi.cloudVoices(provider, trimmed === '' ? null : trimmed).then(
      (list) => {
        if (run === listRun.current) setVoices(Array.isArray(list) ? list : []);
      },
      (e) => {
        if (run === listRun.current) setListError(errorText(e));
      },
    ).finally(() => {
      if (run === listRun.current) setLoading(false);
    });
  }, [provider, region, hasKey, needsRegion]);

  if (!current) return null;

  const chooseService = (id: string) => {
    player.stop();
    setCloud({ provider: id, model: '' });
  };

  const saveKey = async (key: string | null) => {
    try {
      const sealed = await speechApi.cloudSetKey(provider, key);
      setKeyText('');
      await readKeys();
      if (key === null) showToast(t('audio.cloudKeyRemoved'), 'success');
      else if (sealed === true) showToast(t('audio.cloudKeySaved'), 'success');
      else showToast(t('audio.cloudKeySavedPlain'), 'info');
    } catch (e) {
      showToast(errorText(e), 'error');
    }
  };
  const submitKey = (e: FormEvent) => {
    e.preventDefault();
    const key = keyText.trim();
    if (key !== '') void saveKey(key);
  };

  const leaveRegion = () => {
    const trimmed = regionText.trim();
    if (trimmed !== region) setCloud({ region: trimmed });
  };
  const regionKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') e.currentTarget.blur();
  };

  const choices = voiceChoices(cloud.voices);
  const chosenFor = (code: string) => choices.find((c) => c.lang === `${provider}:${code}`)?.voice ?? '';
  const chooseVoice = (code: string, voice: string) => {
    const lang = `${provider}:${code}`;
    const others = (Array.isArray(cloud.voices) ? cloud.voices : []).filter((e) => !(isRecord(e) && e.lang === lang));
    setCloud({ voices: voice === '' ? others : [...others, { lang, voice }] });
  };

  const preview = async (code: string) => {
    if (previewing === code) {
      previewRun.current++;
      player.stop();
      setPreviewing(null);
      return;
    }
    const voice = cloud_voice_for_lang(code);
    if (!voice) return;
    const run = ++previewRun.current;
    setPreviewing(code);
    try {
      const text = await preparePreviewText(t(code === 'ko' ? 'audio.sample.ko' : 'audio.sample.en'));
      if (run !== previewRun.current) return;
      await player.playOnce(cloudPlaybackRequest({ voice, text, rate: 1, lang: code }));
      await readCache();
    } catch (e) {
      if (run === previewRun.current) showToast(t('audio.previewFailed', { error: errorText(e) }), 'error');
    } finally {
      if (run === previewRun.current) setPreviewing(null);
    }
  };

  const clearCache = async () => {
    try {
      await speechApi.cloudCacheClear();
      await readCache();
      showToast(t('audio.cloudCacheCleared'), 'success');
    } catch (e) {
      showToast(errorText(e), 'error');
    }
  };

  const cpm = typeof settings.audio.cpm === 'number' && settings.audio.cpm > 0 ? settings.audio.cpm : 350;
  const cost = costLine(current.usdPerMChars, cpm);
  const modelHintKey = `audio.cloudModelHint.${current.id}`;
  const modelHint = tr(modelHintKey);

  return (
    <div className="cv-panel">
      <FieldRow label={tr('audio.cloudProvider')} hint={tr('audio.cloudProviderHint')}>
        <Segmented value={current.id} label={tr('audio.cloudProvider')} onChange={chooseService}
          options={table.map((p) => ({ value: p.id, label: p.name }))} />
      </FieldRow>

      <div className="field-block cv-block">
        <div className="field-text">
          <div className="field-label">{tr('audio.cloudKey')}</div>
          <div className="field-hint">
            {tr(hasKey ? (secure ? 'audio.cloudKeyStored' : 'audio.cloudKeyStoredPlain') : 'audio.cloudKeyHint')}
          </div>
        </div>
        <form className="cv-key" onSubmit={submitKey}>
          <input type="password" className="set-input cv-key-input" value={keyText} autoComplete="off" spellCheck={false}
            aria-label={tr('audio.cloudKey')} placeholder={hasKey ? STORED_KEY_PLACEHOLDER : tr('audio.cloudKeyPlaceholder')}
            onChange={(e) => setKeyText(e.target.value)} />
          <Button type="submit" variant="primary" disabled={keyText.trim() === ''}>{tr('audio.cloudKeySave')}</Button>
          {hasKey ? <Button variant="ghost" onClick={() => void saveKey(null)}>{tr('audio.cloudKeyRemove')}</Button> : null}
        </form>
        <button type="button" className="link-btn cv-signup" onClick={() => void openUrl(current.signupUrl).catch(() => {})}>
          {tr('audio.cloudGetKey', { name: current.name })}
        </button>
      </div>

      {needsRegion ? (
        <FieldRow label={tr('audio.cloudRegion')} hint={tr('audio.cloudRegionHint')}>
          <input className="set-input" value={regionText} spellCheck={false} placeholder="koreacentral"
            aria-label={tr('audio.cloudRegion')} onChange={(e) => setRegionText(e.target.value)}
            onBlur={leaveRegion} onKeyDown={regionKey} />
        </FieldRow>
      ) : null}

      {current.models.length > 1 ? (
        <FieldRow label={tr('audio.cloudModel')} hint={modelHint !== modelHintKey ? modelHint : undefined}>
          <select className="set-select" value={model !== '' ? model : current.models[0]} aria-label={tr('audio.cloudModel')}
            onChange={(e) => setCloud({ model: e.target.value })}>
            {current.models.map((m) => <option key={m} value={m}>{m}</option>)}
          </select>
        </FieldRow>
      ) : null}

      {hasKey ? (
        <div className="field-block cv-block">
          <div className="field-text">
            <div className="field-label">{tr('audio.cloudVoices')}</div>
            <div className={`field-hint cv-voices-hint${listError ? ' is-error' : ''}`} aria-live="polite">
              {listError ?? tr(loading ? 'audio.loading' : 'audio.cloudVoicesHint')}
            </div>
          </div>
          <div className="cv-voices">
            {CLOUD_LANGS.map((code) => {
              const langName = tr(`audio.lang.${code}`);
              const chosen = chosenFor(code);
              const suggested = current.suggested.find(([l]) => l === code)?.[1];
              const matching = (voices ?? []).filter((v) => voice_matches_lang(v, code));
              const playing = previewing === code;
              const canPreview = cloud_voice_for_lang(code) !== null && (previewing === null || playing);
              return (
                <div key={code} className="cv-voice">
                  <span className="cv-lang">{langName}</span>
                  <select className="set-select cv-voice-select" value={chosen} aria-label={tr('audio.voiceFor', { lang: langName })}
                    onChange={(e) => chooseVoice(code, e.target.value)}>
                    <option value="">
                      {suggested ? tr('audio.cloudSuggested', { voice: short_voice_name(suggested) }) : tr('audio.auto')}
                    </option>
                    {chosen !== '' && !matching.some((v) => v.id === chosen) ? <option value={chosen}>{chosen}</option> : null}
                    {matching.map((v) => (
                      <option key={v.id} value={v.id}>{v.gender ? `${v.name} · ${v.gender}` : v.name}</option>
                    ))}
                  </select>
                  <IconButton icon={playing ? 'stop' : 'play'} label={tr('audio.preview')} pressed={playing}
                    disabled={!canPreview} onClick={() => void preview(code)} />
                </div>
              );
            })}
          </div>
        </div>
      ) : null}

      <div className="field-block cv-block">
        <div className="field-text">
          <div className="field-label">{tr('audio.cloudCost')}</div>
          <div className="field-hint">{tr('audio.cloudCostHint')}</div>
        </div>
        <p className="cv-note cv-cost">{tr('audio.cloudCostLine', cost)}</p>
      </div>

      <FieldRow label={tr('audio.cloudCache')} hint={tr('audio.cloudCacheHint')}>
        <div className="cv-cache">
          <span className="cv-note">
            {cache ? tr('audio.cloudCacheInfo', { count: cache.files, n: formatters.number(cache.files), size: formatters.bytes(cache.bytes) }) : '—'}
          </span>
          <Button icon="trash" disabled={!cache || cache.files === 0} onClick={() => void clearCache()}>
            {tr('audio.cloudCacheClear')}
          </Button>
        </div>
      </FieldRow>

      <p className="cv-privacy">{tr('audio.cloudPrivacy', { name: current.name })}</p>
    </div>
  );
}

export default CloudVoicePanel;
