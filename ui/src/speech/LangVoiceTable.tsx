// The voice that reads each language when the language is switched automatically: an installed
// offline voice and speaker for the offline engine, a Windows voice otherwise.
import { t, useT } from '../i18n';
import { updateUiSettings, useUiSettings } from '../stores/settings';
import type { LangVoiceRow, VoiceStatus } from './types';
import { langVoiceRows } from './voices';

/** The languages that get a voice of their own. */
export const TABLE_LANGS = ['ko', 'en', 'ja', 'zh'] as const;

/** How many speakers of one voice are offered. */
export const MAX_SPEAKERS_LISTED = 10;

export interface VoiceOption {
  value: string;
  label: string;
}

/** The entries of an installed voice in a voice drop-down: "id|speaker", one per listed speaker. */
export function speakerOptions(voice: Pick<VoiceStatus, 'id' | 'name' | 'speakers'>): VoiceOption[] {
  const count = Math.min(voice.speakers, MAX_SPEAKERS_LISTED);
  return Array.from({ length: count }, (_, n) => ({
    value: `${voice.id}|${n}`,
    label: voice.speakers > 1 ? t('audio.voiceSpeaker', { name: voice.name, n: n + 1 }) : voice.name,
  }));
}

/** A drop-down value "id|speaker" split into its voice id and speaker number (0 when not a number). */
export function splitVoiceValue(value: string): { voice: string; sid: number } {
  const at = value.indexOf('|');
  const voice = at < 0 ? value : value.slice(0, at);
  const n = at < 0 ? NaN : Number(value.slice(at + 1));
  return { voice, sid: Number.isInteger(n) && n >= 0 ? n : 0 };
}

/** A Windows voice's name without its "Microsoft " prefix. */
export const windowsVoiceName = (name: string) => name.replace(/^Microsoft\s+/, '');

/** The row of a language, or an empty one. */
export const langVoiceEntry = (rows: readonly LangVoiceRow[], lang: string): LangVoiceRow =>
  rows.find((r) => r.lang === lang) ?? { lang, system: null, neural: null, sid: 0 };

/** The rows after changing one language's: the others in their order, then the changed one. */
export function writeLangVoice(rows: readonly LangVoiceRow[], lang: string, patch: Partial<Omit<LangVoiceRow, 'lang'>>): LangVoiceRow[] {
  const entry = { ...langVoiceEntry(rows, lang), ...patch, lang };
  return [...rows.filter((r) => r.lang !== lang), entry];
}

export function LangVoiceTable({ installed, systemVoices }: {
  installed: readonly VoiceStatus[];
  systemVoices: readonly SpeechSynthesisVoice[];
}) {
  const tr = useT();
  const settings = useUiSettings();
  const rows = langVoiceRows(settings);
  const neural = settings.audio.backend === 'neural';
  const write = (lang: string, patch: Partial<Omit<LangVoiceRow, 'lang'>>) =>
    updateUiSettings({ audio: { langVoices: writeLangVoice(rows, lang, patch) } });

  return (
    <div className="vs-lang-table">
      {TABLE_LANGS.map((code) => {
        const name = tr(`audio.lang.${code}`);
        const entry = langVoiceEntry(rows, code);
        const label = tr('audio.voiceFor', { lang: name });
        let select;
        if (neural) {
          const options = installed.filter((v) => v.langs.includes(code)).flatMap(speakerOptions);
          select = (
            <select className="set-select vs-lang-select" aria-label={label}
              value={entry.neural ? `${entry.neural}|${entry.sid}` : '|0'}
              onChange={(e) => {
                const { voice, sid } = splitVoiceValue(e.target.value);
                write(code, { neural: voice === '' ? null : voice, sid });
              }}>
              <option value="|0">{tr('audio.auto')}</option>
              {options.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
            </select>
          );
        } else {
          const options = systemVoices.filter((v) => v.lang.toLowerCase().startsWith(code));
          select = (
            <select className="set-select vs-lang-select" aria-label={label} value={entry.system ?? ''}
              onChange={(e) => write(code, { system: e.target.value === '' ? null : e.target.value })}>
              <option value="">{tr('audio.auto')}</option>
              {options.map((v) => <option key={v.voiceURI} value={v.voiceURI}>{windowsVoiceName(v.name)}</option>)}
            </select>
          );
        }
        return (
          <div key={code} className="vs-lang-row">
            <span className="vs-lang-name">{name}</span>
            {select}
          </div>
        );
      })}
    </div>
  );
}
