// The quote card dialog: a preview of the card, its look, and copying or saving the picture.
import { useEffect, useRef, useState } from 'react';
import { Button, IconButton, Segmented } from '../controls/controls';
import { showToast } from '../controls/toasts';
import { useT } from '../i18n';
import { Modal } from '../popover';
import { updateUiSettings, useUiSettings } from '../stores/settings';
import { saveImageExport } from './export';
import { lookOf, renderQuoteCard, type QuoteTemplate } from './quoteCard';
import './layer.css';

export function QuoteCardDialog({ text, title, author, onClose }: {
  text: string; title: string; author: string | null; onClose: () => void;
}) {
  const t = useT();
  const template = lookOf(String(useUiSettings().annotations.quoteTemplate ?? 'paper'));
  const canvas = useRef<HTMLCanvasElement>(null);
  const [ready, setReady] = useState(false);
  const drawing = useRef(0);

  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    const mine = ++drawing.current;
    setReady(false);
    void renderQuoteCard(el, { text, title, author, template, brand: t('app.name') }).then(() => {
      if (mine === drawing.current && el.getContext('2d')) setReady(true);
    });
  }, [text, title, author, template, t]);

  const save = async () => {
    try {
      if (await saveImageExport(`${title} - quote`, canvas.current!.toDataURL('image/png'))) {
        showToast(t('annotations.quoteSaved'), 'success');
      }
    } catch (e) {
      showToast(String(e), 'error');
    }
  };
  const copy = async () => {
    try {
      const blob = await new Promise<Blob | null>((res) => canvas.current!.toBlob(res, 'image/png'));
      if (!blob) throw new Error('no image');
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
      showToast(t('annotations.quoteCopied'), 'success');
    } catch {
      showToast(t('annotations.quoteCopyFailed'), 'error');
    }
  };

  return (
    <Modal label={t('annotations.quoteCard')} className="an-quote-modal" onClose={onClose}>
      <header className="an-pop-head">
        <h2 className="an-pop-title">{t('annotations.quoteCard')}</h2>
        <IconButton icon="close" label={t('annotations.close')} onClick={onClose} />
      </header>
      <div className="an-quote-preview">
        <canvas ref={canvas} className={ready ? 'is-ready' : ''} aria-label={t('annotations.quotePreview')} role="img" />
      </div>
      <div className="an-quote-looks">
        <Segmented<QuoteTemplate> value={template} label={t('annotations.quoteTemplate')}
          onChange={(v) => updateUiSettings({ annotations: { quoteTemplate: v } })}
          options={[
            { value: 'paper', label: t('annotations.quote.paper') },
            { value: 'night', label: t('annotations.quote.night') },
            { value: 'accent', label: t('annotations.quote.accent') },
          ]} />
      </div>
      <footer className="an-pop-foot">
        <Button icon="copy" disabled={!ready} onClick={() => void copy()}>{t('annotations.copyImage')}</Button>
        <Button variant="primary" icon="download" disabled={!ready} onClick={() => void save()}>{t('annotations.saveImage')}</Button>
      </footer>
    </Modal>
  );
}
