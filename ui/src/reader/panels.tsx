// The reader's side panels: contents (as a panel or docked), search in the book, bookmarks and
// the display settings.
import { useEffect, useMemo, useRef, useState, type ComponentType, type ReactNode } from 'react';
import { IconButton, Segmented, Slider, Switch } from '../controls/controls';
import { Icon } from '../controls/icons';
import { formatters, uiLanguage, useT } from '../i18n';
import { updateUiSettings, useUiSettings } from '../stores/settings';
import { normalizePdf } from './pdf/layout';
import type { ReaderLocation } from './text/engine';
import { currentEntry, type ContentsItem } from './positions';
import {
  bookCssOn, FONT_CHOICES, FONT_FAMILIES, lastSearch, normalizeReader, pageEffectPatch, RANGES, saveLastSearch, setBookCss, updateReader,
} from './settings';
import type { ReaderHandle, SearchHit } from './text/TextView';

export interface Bookmark {
  id: number;
  bookId: string;
  position: string;
  label: string;
  createdAt: number;
}

export function Panel({ title, onClose, children, actions, className }: {
  title: string; onClose: () => void; children: ReactNode; actions?: ReactNode; className?: string;
}) {
  const t = useT();
  return (
    <aside className={`ov-panel${className ? ` ${className}` : ''}`} role="dialog" aria-label={title}>
      <header className="ov-panel-head">
        <h2>{title}</h2>
        {actions}
        <IconButton icon="close" label={t('reader.closePanel')} onClick={onClose} />
      </header>
      <div className="ov-panel-body">{children}</div>
    </aside>
  );
}

function Empty({ icon, text }: { icon: string; text: string }) {
  return (
    <div className="ov-empty">
      <Icon name={icon} size={28} />
      <p>{text}</p>
    </div>
  );
}

export function ContentsList({ items, location, onPick, docked }: {
  items: ContentsItem[]; location: ReaderLocation | null; onPick: (item: ContentsItem) => void; docked: boolean;
}) {
  const t = useT();
  const list = useRef<HTMLDivElement>(null);
  const current = currentEntry(items, location ? location.order : null);
  useEffect(() => {
    const el = list.current?.querySelector<HTMLElement>('[aria-current]');
    if (!el) return;
    if (docked) el.scrollIntoView({ block: 'nearest' });
    else el.scrollIntoView({ block: 'center' });
    // Opening centres the entry; the dock follows the reader only as far as needed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [docked ? current : -1]);
  if (items.length === 0) return <Empty icon="toc" text={t('reader.tocEmpty')} />;
  return (
    <div className="ov-toc" ref={list}>
      {items.map((item, i) => (
        <button key={i} type="button" className={`ov-toc-item${i === current ? ' is-current' : ''}`}
          style={{ paddingInlineStart: 12 + Math.min(item.level, 5) * 16 }}
          aria-current={i === current ? 'location' : undefined} onClick={() => onPick(item)}>
          {item.title}
        </button>
      ))}
    </div>
  );
}

function Marked({ text, query }: { text: string; query: string }) {
  const lang = uiLanguage();
  const at = query ? text.toLocaleLowerCase(lang).indexOf(query.toLocaleLowerCase(lang)) : -1;
  if (at < 0) return <>{text}</>;
  return (
    <>
      {text.slice(0, at)}
      <mark>{text.slice(at, at + query.length)}</mark>
      {text.slice(at + query.length)}
    </>
  );
}

export function SearchPanel({ handle, onClose }: { handle: ReaderHandle | null; onClose: () => void }) {
  const t = useT();
  const [query, setQuery] = useState(lastSearch);
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [chosen, setChosen] = useState(-1);
  const [ran, setRan] = useState('');
  const input = useRef<HTMLInputElement>(null);
  const abort = useRef<AbortController | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => {
    input.current?.focus();
    input.current?.select();
    return () => {
      clearTimeout(timer.current);
      abort.current?.abort();
      handle?.clearSearch();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const run = (text: string) => {
    const q = text.trim();
    if (!q || !handle) return;
    saveLastSearch(q);
    abort.current?.abort();
    const ctl = new AbortController();
    abort.current = ctl;
    setBusy(true);
    setRan(q);
    setChosen(-1);
    handle.search(q, (partial) => !ctl.signal.aborted && setHits(partial), ctl.signal).then(
      (list) => {
        if (ctl.signal.aborted) return;
        setHits(list);
        setBusy(false);
      },
      () => {
        if (ctl.signal.aborted) return;
        setHits([]);
        setBusy(false);
      },
    );
  };

  const change = (text: string) => {
    setQuery(text);
    clearTimeout(timer.current);
    if (text.trim()) timer.current = setTimeout(() => run(text), 300);
  };

  return (
    <Panel title={t('reader.searchTitle')} onClose={onClose}>
      <form className="ov-search-form" onSubmit={(e) => {
        e.preventDefault();
        run(query);
      }}>
        <Icon name="search" size={16} />
        <input ref={input} type="search" value={query} placeholder={t('reader.searchPlaceholder')}
          aria-label={t('reader.searchPlaceholder')} spellCheck={false} data-reader-search
          onChange={(e) => change(e.target.value)} />
      </form>
      {ran ? (
        <div className="ov-search-status" aria-live="polite">
          {busy ? (
            <><span className="spinner small" /> {t('reader.searching')}</>
          ) : hits && hits.length > 0 ? t('reader.searchCount', { count: hits.length }) : t('reader.searchNone')}
        </div>
      ) : null}
      <div className="ov-hits">
        {(hits ?? []).map((hit, i) => (
          <button key={`${hit.chapter}:${hit.occurrence}`} type="button" className={`ov-hit${i === chosen ? ' is-chosen' : ''}`}
            onClick={() => {
              setChosen(i);
              handle?.openHit(hit, ran);
            }}>
            <span className="ov-hit-label">{hit.label}</span>
            <span className="ov-hit-snippet"><Marked text={hit.snippet} query={ran} /></span>
          </button>
        ))}
      </div>
    </Panel>
  );
}

export function BookmarksPanel({ list, currentPosition, onToggle, onGo, onDelete, onClose }: {
  list: Bookmark[]; currentPosition: string | null; onToggle: () => void; onGo: (b: Bookmark) => void;
  onDelete: (b: Bookmark) => void; onClose: () => void;
}) {
  const t = useT();
  return (
    <Panel title={t('reader.bookmarks')} onClose={onClose}>
      <button type="button" className="btn btn-primary ov-add-bookmark" onClick={onToggle}>
        <Icon name="bookmark" size={16} />
        {t('reader.addBookmarkHere')}
      </button>
      {list.length === 0 ? <Empty icon="bookmark" text={t('reader.bookmarksEmpty')} /> : null}
      <div className="ov-bookmarks">
        {list.map((b) => (
          <div key={b.id} className={`ov-bookmark${b.position === currentPosition ? ' is-current' : ''}`}>
            <button type="button" className="ov-bookmark-go" onClick={() => onGo(b)}>
              <span className="ov-bookmark-label">{b.label || t('reader.bookmark')}</span>
              <span className="ov-bookmark-time">{formatters.relative(b.createdAt)}</span>
            </button>
            <IconButton icon="trash" label={t('reader.deleteBookmark')} onClick={() => onDelete(b)} />
          </div>
        ))}
      </div>
    </Panel>
  );
}

export function Row({ label, hint, children, stack }: { label: string; hint?: string; children: ReactNode; stack?: boolean }) {
  return (
    <div className={`ov-row${stack ? ' is-stacked' : ''}`}>
      <div className="ov-row-text">
        <span className="ov-row-label">{label}</span>
        {hint ? <span className="ov-row-hint">{hint}</span> : null}
      </div>
      <div className="ov-row-control">{children}</div>
    </div>
  );
}

const THEMES = ['light', 'sepia', 'dark', 'black'] as const;

/** One page or two side by side: the same choice for reflowable and fixed-layout books. */
function SpreadRow({ spread }: { spread: string }) {
  const t = useT();
  return (
    <Row label={t('reader.spread')} stack>
      <Segmented value={spread} label={t('reader.spread')} onChange={(v) => updateReader({ spread: v })}
        options={[
          { value: 'auto', label: t('reader.spreadAuto') },
          { value: 'single', label: t('reader.spreadSingle') },
          { value: 'double', label: t('reader.spreadDouble') },
        ]} />
    </Row>
  );
}

/** Sections the viewers of other kinds (PDF, comics) and the reading aids add to the settings panel. */
type SectionView = ComponentType<{ bookId: string }>;
const kindSections: Record<string, SectionView> = {};
type AidsView = ComponentType<{ bookId: string; scroll: boolean; pdf?: boolean }>;
let readingAids: AidsView | null = null;
export function setDisplaySection(kind: 'pdf' | 'comic', view: SectionView) {
  kindSections[kind] = view;
}
export function setReadingAidsSection(view: AidsView) {
  readingAids = view;
}

/**
 * The display settings by the book's kind: "text" (reflowable), "fixed" (pre-paginated pages,
 * where only the theme and the page layout apply), "pdf" and "comic".
 */
export function DisplayPanel({ bookId, kind = 'text', onClose }: { bookId: string; kind?: string; onClose: () => void }) {
  const t = useT();
  const settings = useUiSettings();
  const r = normalizeReader(settings.reader);
  const theme = useMemo(() => (THEMES as readonly string[]).includes(settings.theme) ? settings.theme : document.documentElement.dataset.theme, [settings.theme]);
  return (
    <Panel title={t('reader.display')} onClose={onClose} className="ov-display">
      <section>
        <h3>{t('reader.theme')}</h3>
        <div className="ov-themes" role="radiogroup" aria-label={t('reader.theme')}>
          {THEMES.map((th) => (
            <button key={th} type="button" role="radio" aria-checked={theme === th} data-swatch={th}
              className={`ov-swatch${theme === th ? ' on' : ''}`} onClick={() => updateUiSettings({ theme: th })}>
              <span className="ov-swatch-sample">{t('reader.fontSample')}</span>
              <span>{t(`reader.theme.${th}`)}</span>
            </button>
          ))}
        </div>
      </section>
      {kind === 'fixed' ? (
        <section>
          <h3>{t('reader.layoutSection')}</h3>
          <SpreadRow spread={r.spread} />
        </section>
      ) : null}
      {kind === 'pdf' || kind === 'comic' ? <KindSections bookId={bookId} kind={kind} /> : null}
      {kind === 'text' ? <TextSections bookId={bookId} /> : null}
    </Panel>
  );
}

function KindSections({ bookId, kind }: { bookId: string; kind: string }) {
  const Own = kindSections[kind];
  const Aids = readingAids;
  const pdfScroll = normalizePdf(useUiSettings().pdf).layout === 'scroll';
  return (
    <>
      {Own ? <Own bookId={bookId} /> : null}
      {kind === 'pdf' && Aids ? <Aids bookId={bookId} scroll={pdfScroll} pdf /> : null}
    </>
  );
}

function TextSections({ bookId }: { bookId: string }) {
  const t = useT();
  const settings = useUiSettings();
  const r = normalizeReader(settings.reader);
  const choice = FONT_CHOICES.find((f) => f.family === r.fontFamily);
  const [custom, setCustom] = useState(() => (choice ? '' : r.fontFamily.split(',')[0].replace(/'/g, '').trim()));
  const [customOpen, setCustomOpen] = useState(!choice);
  const [bookCss, setBookCssState] = useState(() => bookCssOn(bookId));
  const effect = settings.annotations.pageEffect === 'curl' ? 'curl' : r.transition;
  const px = (v: number) => `${v}px`;
  const applyCustom = (name: string) => {
    const n = name.replace(/'/g, '').trim();
    updateReader({ fontFamily: n ? `'${n}', sans-serif` : FONT_FAMILIES.malgun });
  };
  const Aids = readingAids;
  return (
    <>
      <section>
        <h3>{t('reader.typography')}</h3>
        <Row label={t('reader.fontFamily')}>
          <select className="ov-select" value={customOpen ? 'custom' : choice?.key ?? 'custom'} aria-label={t('reader.fontFamily')}
            onChange={(e) => {
              const picked = FONT_CHOICES.find((f) => f.key === e.target.value);
              if (picked) {
                setCustomOpen(false);
                updateReader({ fontFamily: picked.family });
              } else {
                setCustomOpen(true);
                applyCustom(custom);
              }
            }}>
            {FONT_CHOICES.map((f) => <option key={f.key} value={f.key}>{t(f.key)}</option>)}
            <option value="custom">{t('reader.font.custom')}</option>
          </select>
        </Row>
        {customOpen ? (
          <Row label={t('reader.fontName')} hint={t('reader.fontNameHint')}>
            <input className="ov-input" value={custom} aria-label={t('reader.fontName')}
              onChange={(e) => {
                setCustom(e.target.value);
                applyCustom(e.target.value);
              }} />
          </Row>
        ) : null}
        <Row label={t('reader.fontSize')}>
          <Slider {...RANGES.fontSize} value={r.fontSize} label={t('reader.fontSize')} format={px} onChange={(v) => updateReader({ fontSize: v })} />
        </Row>
        <Row label={t('reader.lineHeight')}>
          <Slider {...RANGES.lineHeight} value={r.lineHeight} label={t('reader.lineHeight')} format={(v) => v.toFixed(2)}
            onChange={(v) => updateReader({ lineHeight: v })} />
        </Row>
        <Row label={t('reader.paragraphSpacing')}>
          <Slider {...RANGES.paragraphSpacing} value={r.paragraphSpacing} label={t('reader.paragraphSpacing')}
            format={(v) => `${v.toFixed(1)}em`} onChange={(v) => updateReader({ paragraphSpacing: v })} />
        </Row>
        <Row label={t('reader.margin')}>
          <Slider {...RANGES.margin} value={r.margin} label={t('reader.margin')} format={px} onChange={(v) => updateReader({ margin: v })} />
        </Row>
        <Row label={t('reader.maxWidth')}>
          <Slider {...RANGES.maxWidth} value={r.maxWidth} label={t('reader.maxWidth')} format={px} onChange={(v) => updateReader({ maxWidth: v })} />
        </Row>
        <Row label={t('reader.align')}>
          <Segmented value={r.align} label={t('reader.align')} onChange={(v) => updateReader({ align: v })}
            options={[{ value: 'left', label: t('reader.alignLeft') }, { value: 'justify', label: t('reader.alignJustify') }]} />
        </Row>
      </section>
      <section>
        <h3>{t('reader.layoutSection')}</h3>
        <Row label={t('reader.pageTurning')}>
          <Segmented value={r.layout} label={t('reader.pageTurning')} onChange={(v) => updateReader({ layout: v })}
            options={[{ value: 'paged', label: t('reader.pages') }, { value: 'scroll', label: t('reader.scroll') }]} />
        </Row>
        {r.layout === 'paged' ? (
          <>
            <SpreadRow spread={r.spread} />
            <Row label={t('reader.effect')}>
              <select className="ov-select" value={effect} aria-label={t('reader.effect')} onChange={(e) => {
                updateUiSettings(pageEffectPatch(e.target.value));
              }}>
                <option value="slide">{t('reader.effectSlide')}</option>
                <option value="curl">{t('reader.effectCurl')}</option>
                <option value="fade">{t('reader.effectFade')}</option>
                <option value="none">{t('reader.effectNone')}</option>
              </select>
            </Row>
          </>
        ) : null}
      </section>
      <section>
        <h3>{t('reader.bookText')}</h3>
        <Row label={t('reader.direction')} hint={t('reader.directionHint')} stack>
          <Segmented value={r.writingMode} label={t('reader.direction')} onChange={(v) => updateReader({ writingMode: v })}
            options={[
              { value: 'auto', label: t('reader.dirAuto') },
              { value: 'horizontal', label: t('reader.dirHorizontal') },
              { value: 'vertical', label: t('reader.dirVertical') },
            ]} />
        </Row>
        <Row label={t('reader.showRuby')}>
          <Switch checked={r.showRuby} label={t('reader.showRuby')} onChange={(v) => updateReader({ showRuby: v })} />
        </Row>
        <Row label={t('reader.rubyTts')}>
          <Switch checked={r.rubyTts} label={t('reader.rubyTts')} onChange={(v) => updateReader({ rubyTts: v })} />
        </Row>
        <Row label={t('reader.bookCss')} hint={t('reader.bookCssHint')}>
          <Switch checked={bookCss} label={t('reader.bookCss')} onChange={(v) => {
            setBookCssState(v);
            setBookCss(bookId, v);
          }} />
        </Row>
      </section>
      {Aids ? <Aids bookId={bookId} scroll={r.layout === 'scroll'} /> : null}
      <p className="ov-preview" style={{
        fontFamily: r.fontFamily, fontSize: r.fontSize, lineHeight: r.lineHeight,
        textAlign: r.align === 'justify' ? 'justify' : 'left',
      }}>{t('reader.previewText')}</p>
    </>
  );
}
