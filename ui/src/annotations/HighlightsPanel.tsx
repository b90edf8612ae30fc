// The reader's highlights panel: the open book's highlights by chapter, a colour filter, and the
// exports of what the filter shows.
import { useState } from 'react';
import { HIGHLIGHT_COLORS, type Highlight, type HighlightColor } from './api';
import { Button, EmptyState, IconButton } from '../controls/controls';
import { Icon } from '../controls/icons';
import { showToast } from '../controls/toasts';
import { formatters, useT } from '../i18n';
import type { ReaderContext } from '../reader/overlays';
import { highlightsToCsv, highlightsToMarkdown, highlightsToQuoteText, saveTextExport } from './export';
import { highlightStore, useHighlights } from './store';
import './layer.css';

/** Consecutive highlights of one chapter in one group, in list order. */
export function groupByChapter<H extends Pick<Highlight, 'chapter'>>(list: H[]): { chapter: number; items: H[] }[] {
  const out: { chapter: number; items: H[] }[] = [];
  for (const h of list) {
    const last = out[out.length - 1];
    if (last && last.chapter === h.chapter) last.items.push(h);
    else out.push({ chapter: h.chapter, items: [h] });
  }
  return out;
}

export function HighlightsPanel({ ctx }: { ctx: ReaderContext }) {
  const t = useT();
  const all = useHighlights(ctx.opened.book.id);
  const [color, setColor] = useState<HighlightColor | null>(null);
  const host = ctx.handle?.annot;
  if (!host || !host.canHighlight) return <p className="an-panel-notice">{t('annotations.pdfNoHighlights')}</p>;
  const book = ctx.opened.book;
  const shown = color ? all.filter((h) => h.color === color) : all;
  const title = (ch: number) => host.chapterTitle(ch) || t('reader.chapterN', { n: ch + 1 });
  const name = `${book.title} - ${t('annotations.highlights')}`;
  const meta = { title: book.title, author: book.author ?? null };
  const exportAs = async (ext: 'md' | 'csv') => {
    const label = (h: Highlight) => title(h.chapter);
    const text = ext === 'md' ? highlightsToMarkdown(meta, shown, label) : highlightsToCsv(meta, shown, label);
    try {
      if (await saveTextExport(name, ext, text)) showToast(t('annotations.exported'), 'success');
    } catch (e) {
      showToast(String(e), 'error');
    }
  };
  const copyAll = async () => {
    try {
      await navigator.clipboard.writeText(highlightsToQuoteText(shown));
      showToast(t('annotations.copiedAll', { count: shown.length }), 'success');
    } catch {
      showToast(t('annotations.copyFailed'), 'error');
    }
  };
  const counts = new Map<string, number>();
  for (const h of all) counts.set(h.color, (counts.get(h.color) ?? 0) + 1);

  return (
    <div className="an-panel">
      <div className="an-filter" role="radiogroup" aria-label={t('annotations.filterByColor')}>
        <button type="button" role="radio" aria-checked={color === null} className={`an-chip${color === null ? ' on' : ''}`}
          onClick={() => setColor(null)}>
          {t('annotations.all')} <span className="an-count">{formatters.number(all.length)}</span>
        </button>
        {HIGHLIGHT_COLORS.filter((c) => counts.has(c)).map((c) => (
          <button key={c} type="button" role="radio" aria-checked={color === c} aria-label={t(`annotations.color.${c}`)}
            title={t(`annotations.color.${c}`)} className={`an-chip${color === c ? ' on' : ''}`}
            onClick={() => setColor(color === c ? null : c)}>
            <span className="an-dot" data-color={c} /> <span className="an-count">{formatters.number(counts.get(c)!)}</span>
          </button>
        ))}
      </div>
      {all.length === 0 ? (
        <EmptyState icon="highlighter" title={t('annotations.emptyTitle')} text={t('annotations.emptyBody')} />
      ) : (
        <div className="an-groups">
          {groupByChapter(shown).map((g, gi) => (
            <section key={`${g.chapter}-${gi}`} className="an-group">
              <h3 className="an-group-title">{title(g.chapter)}</h3>
              <ul className="an-items">
                {g.items.map((h) => (
                  <li key={h.id} className="an-item">
                    <button type="button" className="an-item-main" onClick={() => {
                      ctx.closePanel();
                      void host.reveal(h);
                    }}>
                      <span className="an-bar" data-color={h.color} />
                      <span className="an-item-body">
                        <span className="an-item-text">{h.text}</span>
                        {h.note.trim() ? <span className="an-item-note"><Icon name="note" size={13} />{h.note}</span> : null}
                        <span className="an-item-time">{formatters.relative(h.updatedAt)}</span>
                      </span>
                    </button>
                    <IconButton icon="trash" className="an-item-delete" label={t('annotations.deleteHighlight')}
                      onClick={() => highlightStore.remove(h.id).catch((e) => showToast(String(e), 'error'))} />
                  </li>
                ))}
              </ul>
            </section>
          ))}
        </div>
      )}
      {all.length > 0 ? (
        <footer className="an-panel-foot">
          <Button icon="copy" onClick={() => void copyAll()}>{t('annotations.copyAll')}</Button>
          <Button icon="download" onClick={() => void exportAs('md')}>Markdown</Button>
          <Button icon="download" onClick={() => void exportAs('csv')}>CSV</Button>
        </footer>
      ) : null}
    </div>
  );
}
