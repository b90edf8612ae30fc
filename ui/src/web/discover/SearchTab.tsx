// A search tab of the Discover screen: the search field, the facets, the caption and the grid of
// found books.
import { useEffect, useMemo, useRef, useState } from 'react';
import { EmptyState, IconButton, tabListKeys } from '../../controls/controls';
import { Icon } from '../../controls/icons';
import { formatters, useLanguageVersion, useT } from '../../i18n';
import { readTabState, writeTabState } from './cache';
import { filterText, keptChoices, selectedOptions, type CatalogueDescriptor, type Facet } from './catalogues';
import { DiscoverBookCard, SkeletonCard } from './DiscoverBookCard';
import { useCatalogueSearch } from './search';
import { VirtualGrid } from './VirtualGrid';
import { failureText } from '../failure';

const SKELETONS = 6;
// One card's row: room for a two-line title, the author, and a two-line summary or two rows of
// format buttons.
const CARD_ROW = 164;
const CARD_MIN_WIDTH = 300;
const CARD_GAP = 12;

function FacetRow({ facet, value, onChange }: { facet: Facet; value: string; onChange: (id: string) => void }) {
  const index = Math.max(0, facet.options.findIndex((o) => o.id === value));
  return (
    <div className="dc-facet">
      <span className="dc-facet-label" id={`dc-facet-${facet.id}`}>{facet.label}</span>
      <div className="dc-chips" role="radiogroup" aria-labelledby={`dc-facet-${facet.id}`}
        onKeyDown={(e) => tabListKeys(e, facet.options.length, index, (i) => onChange(facet.options[i].id))}>
        {facet.options.map((o, i) => (
          <button key={o.id || '-'} type="button" role="radio" aria-checked={i === index} tabIndex={i === index ? 0 : -1}
            className={`dc-chip${i === index ? ' on' : ''}`} onClick={() => onChange(o.id)}>
            {o.label}
          </button>
        ))}
      </div>
    </div>
  );
}

export function SearchTab({ catalogue }: { catalogue: CatalogueDescriptor }) {
  const t = useT();
  const lang = useLanguageVersion();
  const facets = useMemo(() => catalogue.facets(), [catalogue, lang]);
  const [start] = useState(() => {
    const stored = readTabState(catalogue.source);
    return { q: stored.q, facets: keptChoices(facets, stored.facets) };
  });
  const [query, setQuery] = useState(start.q);
  const [input, setInput] = useState(start.q);
  const [chosen, setChosen] = useState(start.facets);
  const field = useRef<HTMLInputElement>(null);
  const filter = filterText(facets, chosen);
  const s = useCatalogueSearch(catalogue, query, filter);

  useEffect(() => {
    writeTabState(catalogue.source, { q: query, facets: chosen });
  }, [catalogue.source, query, chosen]);

  const rows = s.entry?.results ?? [];
  const submit = () => {
    const next = input.trim();
    if (next === query) s.refresh();
    else setQuery(next);
  };

  const failed = s.error !== null && rows.length === 0 && !s.loading;
  let caption: string;
  if (query) {
    if (s.loading && rows.length === 0) caption = t('discover.searchingFor', { q: query });
    // A failed search found nothing to count: no "0 results" beside its error.
    else if (failed) caption = query;
    else {
      const count = formatters.number(s.entry?.count ?? 0) + (catalogue.countIsLowerBound && s.entry?.hasNext ? '+' : '');
      caption = t('discover.resultsFor', { q: query, count });
    }
  } else {
    const picked = selectedOptions(facets, chosen).filter((o) => o.id).map((o) => o.label);
    caption = picked.length > 0 ? picked.join(' · ') : t(catalogue.startCaption);
  }
  const dated = s.entry && s.entry.at > 0 && rows.length > 0 ? s.entry.at : null;

  let body;
  if (failed) {
    body = (
      <div className="dc-error">
        <EmptyState icon="globe" title={t('discover.errorTitle')} text={failureText(s.error, t)}
          action={<button type="button" className="btn btn-default" onClick={s.refresh}>{t('discover.retry')}</button>} />
      </div>
    );
  } else if (!s.entry || (s.loading && rows.length === 0)) {
    body = <div className="dc-grid" aria-busy="true">{Array.from({ length: SKELETONS }, (_, i) => <SkeletonCard key={i} />)}</div>;
  } else if (rows.length === 0) {
    body = <EmptyState icon="search" title={t('discover.noResults')} />;
  } else {
    body = (
      <>
        <VirtualGrid className="dc-grid dc-vgrid" items={rows} itemKey={(b) => `${b.source}|${b.id}`}
          render={(b) => <DiscoverBookCard book={b} />} minColumn={CARD_MIN_WIDTH} rowHeight={CARD_ROW} gap={CARD_GAP} />
        {s.entry.hasNext ? (
          <div className="dc-more">
            <button type="button" className="btn btn-default" disabled={s.loading} onClick={s.more}>
              {t(s.loading ? 'discover.loading' : 'discover.more')}
            </button>
          </div>
        ) : null}
      </>
    );
  }

  return (
    <div className="dc-search">
      <form className="dc-search-form" role="search" onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}>
        <div className="dc-search-field">
          <Icon name="search" size={16} />
          <input ref={field} type="search" value={input} placeholder={t(catalogue.placeholder)}
            aria-label={t('discover.search')} onChange={(e) => setInput(e.target.value)} />
          {input ? (
            <IconButton icon="x" size={14} label={t('discover.clearSearch')} onClick={() => {
              setInput('');
              setQuery('');
              field.current?.focus();
            }} />
          ) : null}
        </div>
        <button type="submit" className="btn btn-primary">{t('discover.search')}</button>
      </form>
      <div className="dc-facets">
        {facets.map((f) => (
          <FacetRow key={f.id} facet={f} value={chosen[f.id] ?? ''}
            onChange={(id) => setChosen((c) => {
              const next = { ...c };
              if (id) next[f.id] = id;
              else delete next[f.id];
              return next;
            })} />
        ))}
      </div>
      <div className="dc-caption" aria-live="polite">
        <span className="dc-caption-text">{caption} · {t(catalogue.note)}</span>
        {dated !== null ? (
          s.loading ? <span className="dc-caption-fresh">{t('discover.refreshing')}</span> : (
            <span className="dc-caption-fresh">
              {t('discover.savedAt', { time: formatters.relative(dated) })}
              <button type="button" className="link-btn" onClick={s.refresh}>
                <Icon name="refresh" size={13} />{t('discover.refresh')}
              </button>
            </span>
          )
        ) : null}
      </div>
      {body}
    </div>
  );
}
