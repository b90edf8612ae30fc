// The reading sections of the settings page: text books and PDF, comics, and reading aloud with
// the system's voices.
import { useState } from 'react';
import { Button, FieldRow, Segmented, Slider, Switch } from '../controls/controls';
import { formatters, t, useT } from '../i18n';
import { defaultSettings, setUiSettingsKey, updateUiSettings, useUiSettings } from '../stores/settings';
import { FONT_FAMILIES, normalizeReader, pageEffect, pageEffectPatch } from '../reader/settings';
import { useSystemVoices } from '../speech/useSystemVoices';
import { Card } from './general';

export { sortVoices } from '../speech/voices';

export const FONT_CHOICES: readonly { label: string; font: string }[] = [
  { label: 'Pretendard', font: "'Pretendard Variable', Pretendard, 'Malgun Gothic', sans-serif" },
  { label: 'font.malgun', font: FONT_FAMILIES.malgun },
  { label: 'font.batang', font: FONT_FAMILIES.batang },
  { label: 'font.gungsuh', font: FONT_FAMILIES.gungsuh },
  { label: 'Noto Serif KR', font: FONT_FAMILIES.serif },
  { label: 'Georgia', font: FONT_FAMILIES.georgia },
];

const fontLabel = (label: string) => (label.startsWith('font.') ? t(label) : label);

/** The font list for a typed font name, or null for a blank one. */
export function customFontList(name: string): string | null {
  const clean = name.trim().replace(/'/g, '');
  return clean === '' ? null : `'${clean}', sans-serif`;
}

/** The name the custom-font field shows for a stored font list. */
export function customFontName(font: string): string {
  const first = font.split(',')[0]?.trim() ?? '';
  return first.replace(/^['"]|['"]$/g, '');
}

let lastCustomFont: string | null = null;

const round1 = (v: number) => Math.round(v * 10) / 10;

function FontField() {
  const tr = useT();
  const s = useUiSettings();
  const font = normalizeReader(s.reader).fontFamily;
  const chosen = FONT_CHOICES.find((c) => c.font === font);
  const [name, setName] = useState(() => (chosen ? lastCustomFont ?? '' : customFontName(font)));
  return (
    <>
      <FieldRow label={tr('settings.font')}>
        <select className="set-select" value={chosen ? chosen.font : 'custom'} aria-label={tr('settings.font')}
          onChange={(e) => {
            if (e.target.value !== 'custom') {
              updateUiSettings({ reader: { fontFamily: e.target.value } });
              return;
            }
            const list = lastCustomFont ? customFontList(lastCustomFont) : null;
            setName(lastCustomFont ?? 'serif');
            updateUiSettings({ reader: { fontFamily: list ?? 'serif' } });
          }}>
          {FONT_CHOICES.map((c) => <option key={c.font} value={c.font}>{fontLabel(c.label)}</option>)}
          <option value="custom">{tr('settings.fontCustom')}</option>
        </select>
      </FieldRow>
      {chosen ? null : (
        <FieldRow label={tr('settings.fontCustomName')} hint={tr('settings.fontCustomHint')}>
          <input className="set-input" value={name} placeholder={tr('settings.fontCustomPlaceholder')}
            aria-label={tr('settings.fontCustomName')}
            onChange={(e) => {
              setName(e.target.value);
              const list = customFontList(e.target.value);
              if (list === null) return;
              lastCustomFont = e.target.value.trim().replace(/'/g, '');
              updateUiSettings({ reader: { fontFamily: list } });
            }} />
        </FieldRow>
      )}
    </>
  );
}

export function ReadingSection() {
  const tr = useT();
  const s = useUiSettings();
  const r = s.reader;
  const reader = (patch: Partial<typeof r>) => updateUiSettings({ reader: patch });
  const pdf = (patch: Partial<typeof s.pdf>) => updateUiSettings({ pdf: patch });
  return (
    <Card>
      <div className="reading-preview" aria-hidden="true"
        style={{
          fontFamily: normalizeReader(r).fontFamily, fontSize: r.fontSize, lineHeight: r.lineHeight, textAlign: r.align === 'left' ? 'left' : 'justify',
          paddingLeft: Math.min(r.margin, 64), paddingRight: Math.min(r.margin, 64),
        }}>
        <p>{tr('settings.previewP1')}</p>
        <p style={{ marginTop: `${r.paragraphSpacing}em` }}>{tr('settings.previewP2')}</p>
      </div>
      <FontField />
      <FieldRow label={tr('settings.fontSize')}>
        <Slider value={r.fontSize} min={12} max={36} step={1} label={tr('settings.fontSize')} format={(v) => `${v}px`}
          onChange={(v) => reader({ fontSize: v })} />
      </FieldRow>
      <FieldRow label={tr('settings.lineHeight')}>
        <Slider value={r.lineHeight} min={1.2} max={2.6} step={0.1} label={tr('settings.lineHeight')} format={(v) => v.toFixed(1)}
          onChange={(v) => reader({ lineHeight: round1(v) })} />
      </FieldRow>
      <FieldRow label={tr('settings.margin')}>
        <Slider value={r.margin} min={0} max={160} step={4} label={tr('settings.margin')} format={(v) => `${v}px`}
          onChange={(v) => reader({ margin: v })} />
      </FieldRow>
      <FieldRow label={tr('settings.maxWidth')}>
        <Slider value={r.maxWidth} min={480} max={1400} step={20} label={tr('settings.maxWidth')} format={(v) => `${v}px`}
          onChange={(v) => reader({ maxWidth: v })} />
      </FieldRow>
      <FieldRow label={tr('settings.paragraphSpacing')}>
        <Slider value={r.paragraphSpacing} min={0} max={2} step={0.1} label={tr('settings.paragraphSpacing')}
          format={(v) => `${v.toFixed(1)}em`} onChange={(v) => reader({ paragraphSpacing: round1(v) })} />
      </FieldRow>
      <FieldRow label={tr('settings.align')}>
        <Segmented value={r.align === 'left' ? 'left' : 'justify'} label={tr('settings.align')} onChange={(v) => reader({ align: v })}
          options={[{ value: 'left', label: tr('settings.alignLeft') }, { value: 'justify', label: tr('settings.alignJustify') }]} />
      </FieldRow>
      <FieldRow label={tr('settings.layout')}>
        <Segmented value={r.layout === 'scroll' ? 'scroll' : 'paged'} label={tr('settings.layout')} onChange={(v) => reader({ layout: v })}
          options={[{ value: 'paged', label: tr('settings.layoutPaged') }, { value: 'scroll', label: tr('settings.layoutScroll') }]} />
      </FieldRow>
      <FieldRow label={tr('settings.spread')}>
        <Segmented value={r.spread} label={tr('settings.spread')} onChange={(v) => reader({ spread: v })}
          options={[
            { value: 'auto', label: tr('settings.spreadAuto') },
            { value: 'single', label: tr('settings.spreadSingle') },
            { value: 'double', label: tr('settings.spreadDouble') },
          ]} />
      </FieldRow>
      <FieldRow label={tr('settings.transition')}>
        <Segmented value={pageEffect(s, r)} label={tr('settings.transition')} onChange={(v) => updateUiSettings(pageEffectPatch(v))}
          options={[
            { value: 'slide', label: tr('settings.transitionSlide') },
            { value: 'curl', label: tr('reader.effectCurl') },
            { value: 'fade', label: tr('settings.transitionFade') },
            { value: 'none', label: tr('settings.transitionNone') },
          ]} />
      </FieldRow>
      <FieldRow label={tr('settings.pdfFit')}>
        <Segmented value={s.pdf.fit === 'width' ? 'width' : 'page'} label={tr('settings.pdfFit')} onChange={(v) => pdf({ fit: v })}
          options={[{ value: 'page', label: tr('settings.fitPage') }, { value: 'width', label: tr('settings.fitWidth') }]} />
      </FieldRow>
      <FieldRow label={tr('settings.pdfLayout')}>
        <Segmented value={s.pdf.layout === 'paged' ? 'paged' : 'scroll'} label={tr('settings.pdfLayout')}
          onChange={(v) => pdf({ layout: v })}
          options={[{ value: 'paged', label: tr('settings.layoutPaged') }, { value: 'scroll', label: tr('settings.layoutScroll') }]} />
      </FieldRow>
      <div className="settings-actions">
        <Button icon="refresh" onClick={() => {
          const d = defaultSettings();
          setUiSettingsKey('reader', d.reader);
          setUiSettingsKey('pdf', d.pdf);
        }}>{tr('settings.resetReading')}</Button>
      </div>
    </Card>
  );
}

export function ComicSection() {
  const tr = useT();
  const c = useUiSettings().comic;
  const comic = (patch: Partial<typeof c>) => updateUiSettings({ comic: patch });
  return (
    <Card>
      <FieldRow label={tr('settings.comicDirection')}>
        <Segmented value={c.direction} label={tr('settings.comicDirection')} onChange={(v) => comic({ direction: v })}
          options={[
            { value: 'ltr', label: tr('settings.dirLtr'), icon: 'direction-ltr' },
            { value: 'rtl', label: tr('settings.dirRtl'), icon: 'direction-rtl' },
            { value: 'vertical', label: tr('settings.dirVertical'), icon: 'direction-vertical' },
          ]} />
      </FieldRow>
      <FieldRow label={tr('settings.comicSpread')}>
        <Segmented value={c.spread} label={tr('settings.comicSpread')} onChange={(v) => comic({ spread: v })}
          options={[
            { value: 'single', label: tr('settings.spreadSingle'), icon: 'layout-single' },
            { value: 'double', label: tr('settings.spreadDouble'), icon: 'layout-double' },
          ]} />
      </FieldRow>
      <FieldRow label={tr('settings.comicFit')}>
        <Segmented value={c.fit} label={tr('settings.comicFit')} onChange={(v) => comic({ fit: v })}
          options={[
            { value: 'screen', label: tr('settings.fitScreen') },
            { value: 'width', label: tr('settings.fitWidth') },
            { value: 'height', label: tr('settings.fitHeight') },
            { value: 'original', label: tr('settings.fitOriginal') },
          ]} />
      </FieldRow>
      <FieldRow label={tr('settings.coverAlone')} hint={tr('settings.coverAloneHint')}>
        <Switch checked={c.coverAlone} label={tr('settings.coverAlone')} onChange={(v) => comic({ coverAlone: v })} />
      </FieldRow>
      <FieldRow label={tr('settings.autoNext')} hint={tr('settings.autoNextHint')}>
        <Switch checked={c.autoNext} label={tr('settings.autoNext')} onChange={(v) => comic({ autoNext: v })} />
      </FieldRow>
      <FieldRow label={tr('settings.comicGap')}>
        <Slider value={c.gap} min={0} max={40} step={2} label={tr('settings.comicGap')} format={(v) => `${v}px`}
          onChange={(v) => comic({ gap: v })} />
      </FieldRow>
    </Card>
  );
}

const MARKS = ['sweep', 'sentence', 'underline'] as const;

export function TtsSection() {
  const tr = useT();
  const tts = useUiSettings().tts;
  const voices = useSystemVoices();
  const set = (patch: Partial<typeof tts>) => updateUiSettings({ tts: patch });
  const test = () => {
    const synth = window.speechSynthesis;
    if (!synth) return;
    synth.cancel();
    const u = new SpeechSynthesisUtterance(t('settings.ttsSample'));
    const voice = voices.find((v) => v.voiceURI === tts.voice);
    if (voice) u.voice = voice;
    else u.lang = 'ko-KR';
    u.rate = tts.rate;
    u.pitch = tts.pitch;
    u.volume = tts.volume;
    synth.speak(u);
  };
  const mark = (MARKS as readonly string[]).includes(tts.mark) ? tts.mark : 'sweep';
  return (
    <Card>
      <FieldRow label={tr('settings.ttsVoice')} hint={voices.length === 0 ? tr('settings.ttsNoVoices') : undefined}>
        <div className="settings-buttons">
          <select className="set-select" value={tts.voice ?? ''} aria-label={tr('settings.ttsVoice')}
            onChange={(e) => set({ voice: e.target.value === '' ? null : e.target.value })}>
            <option value="">{tr('settings.ttsAuto')}</option>
            {voices.map((v) => <option key={v.voiceURI} value={v.voiceURI}>{`${v.name} (${v.lang})`}</option>)}
          </select>
          <Button icon="play" onClick={test}>{tr('settings.ttsTest')}</Button>
        </div>
      </FieldRow>
      <FieldRow label={tr('settings.ttsRate')}>
        <Slider value={tts.rate} min={0.5} max={3} step={0.1} label={tr('settings.ttsRate')} format={(v) => `${v.toFixed(1)}×`}
          onChange={(v) => set({ rate: round1(v) })} />
      </FieldRow>
      <FieldRow label={tr('settings.ttsPitch')}>
        <Slider value={tts.pitch} min={0} max={2} step={0.1} label={tr('settings.ttsPitch')} format={(v) => v.toFixed(1)}
          onChange={(v) => set({ pitch: round1(v) })} />
      </FieldRow>
      <FieldRow label={tr('settings.ttsVolume')}>
        <Slider value={tts.volume} min={0} max={1} step={0.05} label={tr('settings.ttsVolume')} format={(v) => formatters.percent(v)}
          onChange={(v) => set({ volume: Math.round(v * 100) / 100 })} />
      </FieldRow>
      <FieldRow label={tr('settings.sleep')}>
        <Segmented value={String(tts.sleepMinutes)} label={tr('settings.sleep')} onChange={(v) => set({ sleepMinutes: Number(v) })}
          options={[
            { value: '0', label: tr('settings.sleepOff') },
            ...[15, 30, 60].map((m) => ({ value: String(m), label: tr('time.m', { m }) })),
          ]} />
      </FieldRow>
      <FieldRow label={tr('settings.ttsMark')} hint={tr('settings.ttsMarkHint')}>
        <Segmented value={mark} label={tr('settings.ttsMark')} onChange={(v) => set({ mark: v })}
          options={MARKS.map((m) => ({ value: m, label: tr(`settings.ttsMark.${m}`) }))} />
      </FieldRow>
    </Card>
  );
}
