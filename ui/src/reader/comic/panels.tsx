// The comic's side panels: "Comic adjustments" and the comic section of the display panel. Both
// start from the book's options, follow the viewer's announcements and send changes to it.
import { useEffect, useState } from 'react';
import { Button, Segmented, Slider, Switch } from '../../controls/controls';
import { showToast } from '../../controls/toasts';
import { useT } from '../../i18n';
import { Row } from '../panels';
import { NEUTRAL_IMAGE, STATE_EVENT, effectiveComicOptions, imageAdjusted, sendComicOptions, type ComicOptions } from './options';

function useComicOptions(bookId: string): ComicOptions {
  const [opts, setOpts] = useState(() => effectiveComicOptions(bookId));
  useEffect(() => {
    const on = (e: Event) => {
      const d = (e as CustomEvent).detail as { bookId?: string; opts?: ComicOptions } | undefined;
      if (d?.bookId === bookId && d.opts) setOpts(d.opts);
    };
    window.addEventListener(STATE_EVENT, on);
    return () => window.removeEventListener(STATE_EVENT, on);
  }, [bookId]);
  return opts;
}

const percent = (v: number) => `${Math.round(v * 100)}%`;

export function ComicToolsPanel({ bookId }: { bookId: string }) {
  const t = useT();
  const o = useComicOptions(bookId);
  const vertical = o.direction === 'vertical';
  return (
    <div className="cx-tools">
      <section>
        <h3>{t('comic.sec.view')}</h3>
        <Row label={`${t('comic.panelView')} (P)`} hint={t(vertical ? 'comic.panelViewPagedOnly' : 'comic.panelViewHint')}>
          <Switch checked={o.panelView && !vertical} label={t('comic.panelView')}
            onChange={(v) => (vertical ? showToast(t('comic.panelViewPagedOnly')) : sendComicOptions({ panelView: v }))} />
        </Row>
        <Row label={`${t('comic.crop')} (C)`}>
          <Switch checked={o.crop} label={t('comic.crop')} onChange={(v) => sendComicOptions({ crop: v })} />
        </Row>
        <Row label={t('comic.split')} hint={t('comic.splitHint')}>
          <Switch checked={o.split} label={t('comic.split')} onChange={(v) => sendComicOptions({ split: v })} />
        </Row>
        {o.spread === 'double' && !vertical ? (
          <Row label={`${t('comic.offset')} (O)`} hint={t('comic.offsetHint')}>
            <Switch checked={o.offset} label={t('comic.offset')} onChange={(v) => sendComicOptions({ offset: v })} />
          </Row>
        ) : null}
      </section>
      <section>
        <h3>{t('comic.sec.image')}</h3>
        <Row label={t('comic.brightness')} stack>
          <Slider value={o.brightness} min={0.5} max={1.5} step={0.02} label={t('comic.brightness')} format={percent}
            onChange={(v) => sendComicOptions({ brightness: v })} />
        </Row>
        <Row label={t('comic.contrast')} stack>
          <Slider value={o.contrast} min={0.5} max={1.8} step={0.02} label={t('comic.contrast')} format={percent}
            onChange={(v) => sendComicOptions({ contrast: v })} />
        </Row>
        <Row label={t('comic.saturation')} stack>
          <Slider value={o.saturation} min={0} max={2} step={0.05} label={t('comic.saturation')} format={percent}
            onChange={(v) => sendComicOptions({ saturation: v })} />
        </Row>
        <Row label={t('comic.sharpness')} stack>
          <Slider value={o.sharpness} min={0} max={1} step={0.05} label={t('comic.sharpness')} format={percent}
            onChange={(v) => sendComicOptions({ sharpness: v })} />
        </Row>
        <Row label={t('comic.grayscale')}>
          <Switch checked={o.grayscale} label={t('comic.grayscale')} onChange={(v) => sendComicOptions({ grayscale: v })} />
        </Row>
        <Row label={t('comic.upscale')} hint={t('comic.upscaleHint')}>
          <Switch checked={o.upscale} label={t('comic.upscale')} onChange={(v) => sendComicOptions({ upscale: v })} />
        </Row>
        {imageAdjusted(o) ? (
          <Button icon="refresh" onClick={() => sendComicOptions({ ...NEUTRAL_IMAGE })}>{t('comic.resetImage')}</Button>
        ) : null}
      </section>
      <section>
        <h3>{t('comic.sec.keys')}</h3>
        <p className="ov-row-hint">{t('comic.keysHint')}</p>
      </section>
    </div>
  );
}

export function ComicDisplaySection({ bookId }: { bookId: string }) {
  const t = useT();
  const o = useComicOptions(bookId);
  return (
    <section className="cx-display">
      <h3>{t('reader.comicView')}</h3>
      <Row label={t('reader.comicDirection')} stack>
        <Segmented value={o.direction} label={t('reader.comicDirection')} onChange={(v) => sendComicOptions({ direction: v })}
          options={[
            { value: 'ltr', label: t('reader.direction.ltr'), icon: 'direction-ltr' },
            { value: 'rtl', label: t('reader.direction.rtl'), icon: 'direction-rtl' },
            { value: 'vertical', label: t('reader.direction.vertical'), icon: 'direction-vertical' },
          ]} />
      </Row>
      <Row label={t('reader.spread')}>
        <Segmented value={o.spread} label={t('reader.spread')} onChange={(v) => sendComicOptions({ spread: v })}
          options={[{ value: 'single', label: t('reader.spread.single') }, { value: 'double', label: t('reader.spread.double') }]} />
      </Row>
      <Row label={t('reader.fit')} stack>
        <Segmented value={o.fit} label={t('reader.fit')} onChange={(v) => sendComicOptions({ fit: v })}
          options={[
            { value: 'screen', label: t('reader.fit.screen') },
            { value: 'width', label: t('reader.fit.width') },
            { value: 'height', label: t('reader.fit.height') },
            { value: 'original', label: t('reader.fit.original') },
          ]} />
      </Row>
      <Row label={t('reader.coverAlone')}>
        <Switch checked={o.coverAlone} label={t('reader.coverAlone')} onChange={(v) => sendComicOptions({ coverAlone: v })} />
      </Row>
      <Row label={t('reader.autoNext')}>
        <Switch checked={o.autoNext} label={t('reader.autoNext')} onChange={(v) => sendComicOptions({ autoNext: v })} />
      </Row>
      {o.direction === 'vertical' ? (
        <Row label={t('reader.gap')} stack>
          <Slider value={o.gap} min={0} max={48} step={2} label={t('reader.gap')} format={(v) => `${v} px`}
            onChange={(v) => sendComicOptions({ gap: v })} />
        </Row>
      ) : null}
      <p className="ov-row-hint">{t('reader.comicKeysHint')}</p>
    </section>
  );
}
