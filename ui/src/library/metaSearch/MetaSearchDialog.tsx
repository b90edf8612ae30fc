// "Find info online": searches the online catalogue for a book and applies the parts of the
// picked work that the user ticks.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { libraryApi } from '../api';
import { Button } from '../../controls/controls';
import { DialogShell, openDialog } from '../../controls/dialogs';
import { Icon } from '../../controls/icons';
import { showToast } from '../../controls/toasts';
import { useT } from '../../i18n';
import { nav } from '../../stores/appState';
import { errorMessage } from '../selection/rules';
import { reloadTags } from '../selection/tagCache';
import { bumpCover } from '../store';
import { FIRST_TICKS, buildPick, coverSize, firstQuery, hitLine, tagSubjects, type OlHit, type Ticks } from './rules';
import './metaSearch.css';

type Results = { state: 'searching' } | { state: 'failed' } | { state: 'list'; hits: OlHit[] };

function Cover({ url, size }: { url: string | null; size: number }) {
  const [broken, setBroken] = useState(false);
  const img = useRef<HTMLImageElement>(null);
  useEffect(() => setBroken(false), [url]);
  // A picture refused before the handler saw it (blocked or already failed) counts as missing.
  useEffect(() => {
    const el = img.current;
    if (el && el.complete && el.naturalWidth === 0) setBroken(true);
  });
  return (
    <span className="ol-cover" style={{ width: size, height: Math.round(size * 1.5) }}>
      {url && !broken ? (
        <img ref={img} src={url} alt="" draggable={false} onError={() => setBroken(true)}
          onLoad={(e) => { if (e.currentTarget.naturalWidth === 0) setBroken(true); }} />
      ) : <Icon name="book" size={Math.round(size / 2)} />}
    </span>
  );
}

function SearchBody({ id, title, author, close }: { id: string; title: string; author: string; close: () => void }) {
  const t = useT();
  const [query, setQuery] = useState(() => firstQuery(title, author));
  const [results, setResults] = useState<Results>({ state: 'list', hits: [] });
  const [picked, setPicked] = useState<OlHit | null>(null);
  const [ticks, setTicks] = useState<Ticks>(FIRST_TICKS);
  const [applying, setApplying] = useState(false);
  const searchNo = useRef(0);

  const search = async (text: string) => {
    if (text.trim() === '') return;
    const no = ++searchNo.current;
    setResults({ state: 'searching' });
    try {
      const hits = (await libraryApi.olSearch<OlHit[]>(text)) ?? [];
      if (no !== searchNo.current) return;
      setResults({ state: 'list', hits });
      setPicked(hits[0] ?? null);
    } catch {
      if (no !== searchNo.current) return;
      setResults({ state: 'failed' });
    }
  };
  useEffect(() => {
    void search(query);
  }, []);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    void search(query);
  };

  const apply = async () => {
    if (!picked) return;
    setApplying(true);
    try {
      await libraryApi.olApply(id, buildPick(picked, ticks));
    } catch (e) {
      showToast(errorMessage(e), 'error');
      setApplying(false);
      return;
    }
    if (ticks.cover && picked.coverUrl) bumpCover(id);
    if (ticks.tags) void reloadTags();
    showToast(t('lib.metaApplied'), 'success');
    nav.refresh();
    close();
  };

  const tick = (k: keyof Ticks) => setTicks((v) => ({ ...v, [k]: !v[k] }));
  const row = (k: keyof Ticks, label: string, value: string) => (
    <label className="ol-check" key={k}>
      <input type="checkbox" checked={ticks[k]} onChange={() => tick(k)} />
      <span className="ol-check-label">{label}</span>
      <span className="ol-check-value">{value}</span>
    </label>
  );

  let list;
  if (results.state === 'searching') list = <p className="ol-state" aria-busy="true">{t('lib.searching')}</p>;
  else if (results.state === 'failed') list = <p className="ol-state ol-error">{t('lib.olError')}</p>;
  else if (results.hits.length === 0) list = searchNo.current > 0 ? <p className="ol-state">{t('lib.olNone')}</p> : null;
  else {
    list = (
      <ul className="ol-list" role="listbox" aria-label={t('lib.olResults')}>
        {results.hits.map((h) => (
          <li key={h.key} role="option" aria-selected={picked?.key === h.key} tabIndex={0}
            className={picked?.key === h.key ? 'selected' : undefined}
            onClick={() => setPicked(h)} onKeyDown={(e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); setPicked(h); } }}>
            <Cover url={coverSize(h.coverUrl, 'S')} size={32} />
            <span className="ol-hit-text">
              <b>{h.title}</b>
              <span className="ol-muted">{hitLine(h)}</span>
            </span>
          </li>
        ))}
      </ul>
    );
  }

  return (
    <DialogShell title={t('lib.findOnline')} subtitle={t('lib.olSub')} icon="globe" width={720} onClose={close}
      actions={
        <>
          <span className="dialog-gap" />
          <Button variant="ghost" onClick={close}>{t('lib.cancel')}</Button>
          <Button variant="primary" disabled={!picked || applying} onClick={() => void apply()}>
            {t(applying ? 'lib.applying' : 'lib.apply')}
          </Button>
        </>
      }>
      <form className="ol-search" onSubmit={submit}>
        <label className="field ol-query"><span>{t('lib.olQuery')}</span>
          <input value={query} autoFocus onChange={(e) => setQuery(e.target.value)} /></label>
        <Button type="submit" icon="search">{t('lib.search')}</Button>
      </form>
      <div className="ol-body">
        <div className="ol-results">{list}</div>
        <div className="ol-pick">
          {picked ? (
            <>
              <Cover url={coverSize(picked.coverUrl, 'M')} size={96} />
              <div className="ol-checks">
                {picked.title ? row('title', t('lib.fTitle'), picked.title) : null}
                {picked.author ? row('author', t('lib.fAuthor'), picked.author) : null}
                {picked.coverUrl ? row('cover', t('lib.fCover'), t('lib.yes')) : null}
                {row('description', t('lib.fDescription'), t('lib.olDescHint'))}
                {picked.subjects.length > 0 ? row('tags', t('lib.tags'), tagSubjects(picked).join(', ')) : null}
              </div>
            </>
          ) : <p className="ol-state">{t('lib.olPick')}</p>}
        </div>
      </div>
    </DialogShell>
  );
}

export function openMetadataSearch(id: string, title: string, author: string) {
  openDialog((close) => <SearchBody id={id} title={title} author={author} close={close} />);
}
