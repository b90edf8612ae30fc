// The PDF part of the reader's display panel: fit, page turning, spreads, inversion and the
// reflowed view.
import { useEffect, useState } from 'react';
import { Segmented, Switch } from '../../controls/controls';
import { useT } from '../../i18n';
import { updateUiSettings, useUiSettings } from '../../stores/settings';
import { Row } from '../panels';
import { normalizePdf, type PdfSettings } from './layout';
import { INVERT_EVENT, isInverted, isReflowOn, setReflow, toggleInvert } from './PdfView';

const update = (patch: Partial<PdfSettings>) => updateUiSettings({ pdf: patch });

export function PdfDisplaySection({ bookId }: { bookId: string }) {
  const t = useT();
  const pdf = normalizePdf(useUiSettings().pdf);
  const [inverted, setInverted] = useState(isInverted);
  const [reflow, setReflowState] = useState(() => isReflowOn(bookId));
  useEffect(() => {
    const sync = () => setInverted(isInverted());
    window.addEventListener(INVERT_EVENT, sync);
    return () => window.removeEventListener(INVERT_EVENT, sync);
  }, []);
  return (
    <section className="ov-pdf-display">
      <h3>{t('reader.pdfView')}</h3>
      <Row label={t('reader.fit')}>
        <Segmented value={pdf.fit} label={t('reader.fit')} onChange={(v) => update({ fit: v })}
          options={[{ value: 'page', label: t('reader.fit.page') }, { value: 'width', label: t('reader.fit.width') }]} />
      </Row>
      <Row label={t('reader.layoutMode')}>
        <Segmented value={pdf.layout} label={t('reader.layoutMode')} onChange={(v) => update({ layout: v })}
          options={[{ value: 'scroll', label: t('reader.layout.scroll') }, { value: 'paged', label: t('reader.layout.paged') }]} />
      </Row>
      {pdf.layout === 'paged' ? (
        <Row label={t('reader.spread')}>
          <Segmented value={pdf.spread} label={t('reader.spread')} onChange={(v) => update({ spread: v })}
            options={[{ value: 'single', label: t('reader.spread.single') }, { value: 'double', label: t('reader.spread.double') }]} />
        </Row>
      ) : null}
      {pdf.layout === 'paged' && pdf.spread === 'double' ? (
        <Row label={t('reader.coverAlone')}>
          <Switch checked={pdf.coverAlone} label={t('reader.coverAlone')} onChange={(v) => update({ coverAlone: v })} />
        </Row>
      ) : null}
      <Row label={t('reader.invert')}>
        <Switch checked={inverted} label={t('reader.invert')} onChange={() => toggleInvert()} />
      </Row>
      <Row label={t('annotations.reflow')} hint={t('annotations.reflowHint')}>
        <Switch checked={reflow} label={t('annotations.reflow')} onChange={(v) => {
          setReflowState(v);
          setReflow(bookId, v);
        }} />
      </Row>
      <p className="ov-row-hint ov-pdf-zoom-hint">{t('reader.zoomHint')}</p>
    </section>
  );
}
