// The fixed-layout view: owns the engine, hands the screen its handle and contents list, and
// passes the page-layout setting on.
import { useEffect, useRef } from 'react';
import { t, uiLanguage } from '../../i18n';
import { uiSettings, useUiSettings } from '../../stores/settings';
import type { ContentsItem } from '../positions';
import { chapterTitles } from '../positions';
import { engineHandle } from '../handle';
import { normalizeReader } from '../settings';
import { openExternal, type ViewProps } from '../text/TextView';
import { FixedLayoutEngine } from './engine';
import { pageOfPosition } from './spreads';
import './fixed.css';

export function FixedView({ opened, initialPosition, onLocation, onToc, onToggleBars, onRequestNextBook, registerHandle }: ViewProps) {
  const viewport = useRef<HTMLDivElement>(null);
  const stage = useRef<HTMLDivElement>(null);
  const engineRef = useRef<FixedLayoutEngine | null>(null);
  const settings = useUiSettings();
  const reader = normalizeReader(settings.reader);
  const callbacks = useRef({ onLocation, onToggleBars, onRequestNextBook });
  callbacks.current = { onLocation, onToggleBars, onRequestNextBook };
  const layout = (opened.layout ?? {}) as { rtl?: boolean; spread?: string; pageSpreads?: string[]; language?: string | null; imageOnly?: boolean };

  useEffect(() => {
    const count = Math.max(1, opened.chapterCount);
    const titles = chapterTitles(opened.toc, count, (n) => t('reader.fxlPageN', { n }));
    const engine = new FixedLayoutEngine({
      viewport: viewport.current!,
      stage: stage.current!,
      bookId: opened.book.id,
      pageCount: count,
      pageSides: Array.isArray(layout.pageSpreads) ? layout.pageSpreads : [],
      rtl: !!layout.rtl,
      bookSpread: typeof layout.spread === 'string' ? layout.spread : 'auto',
      userSpread: reader.spread,
      titles,
      locale: layout.language || uiLanguage(),
      rubyTts: () => normalizeReader(uiSettings().reader).rubyTts,
      onReport: () => callbacks.current.onLocation(engine.location()),
      onToggleBars: () => callbacks.current.onToggleBars(),
      onEnd: () => callbacks.current.onRequestNextBook?.(),
      onExternalLink: openExternal,
      texts: {
        chapterError: t('reader.chapterError'),
        pageText: (page, total) => t('reader.fxlPage', { page, total }),
      },
    });
    engineRef.current = engine;
    const items: ContentsItem[] = opened.toc.map((e) => ({ title: e.title, level: e.level, target: `c:${e.chapter}:0`, order: e.chapter }));
    onToc(items);
    registerHandle(engineHandle(engine, opened.book.id, (ch) => titles[ch] ?? t('reader.fxlPageN', { n: ch + 1 })));
    void engine.goToPage(pageOfPosition(initialPosition, count));
    return () => {
      registerHandle(null);
      engine.destroy();
      engineRef.current = null;
    };
    // The engine lives as long as the view; the page-layout setting reaches it below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [opened]);

  useEffect(() => {
    engineRef.current?.setUserSpread(reader.spread);
  }, [reader.spread]);

  return (
    <div className={`ov-fxl${layout.imageOnly ? ' is-images' : ''}`} ref={viewport} data-testid="reader-viewport">
      <div className="ov-fxl-stage" ref={stage} />
    </div>
  );
}
