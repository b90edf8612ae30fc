// The duplicates page: the groups the finder reports, each resolved by keeping one book and
// moving the others to the trash (with undo), or by ignoring it while the page is open.
import { useEffect, useRef, useState } from 'react';
import { libraryApi } from '../api';
import { coverUrl } from '../../api/content';
import { Button, EmptyState } from '../../controls/controls';
import { Icon } from '../../controls/icons';
import { showToast } from '../../controls/toasts';
import { formatters, t, useT } from '../../i18n';
import { nav, useAppState } from '../../stores/appState';
import { showSnack } from '../actions';
import { errorText } from '../flows';
import { clearSelection } from '../store';
import type { BookListItem } from '../types';
import { detailParts, groupKey, othersOf, readGroups, shownGroups, type DuplicateGroup } from './logic';
import './duplicates.css';

function Thumb({ id }: { id: string }) {
  const [broken, setBroken] = useState(false);
  return (
    <div className="du-thumb">
      {broken ? null : <img src={coverUrl(id)} alt="" loading="lazy" draggable={false} onError={() => setBroken(true)} />}
    </div>
  );
}

function Row({ book, onKeep }: { book: BookListItem; onKeep: () => void }) {
  const tr = useT();
  return (
    <li className="du-row">
      <Thumb id={book.id} />
      <div className="du-info">
        <div className="du-name">
          <span className="du-title">{book.title}</span>
          <span className="du-format">{book.format.toUpperCase()}</span>
        </div>
        <div className="du-path" title={book.path}>{book.path}</div>
        <div className="du-meta">
          {detailParts(book, formatters, (pct) => tr('lib.du.read', { pct }))}
        </div>
      </div>
      <Button className="btn-small" onClick={onKeep}>{tr('lib.du.keepThis')}</Button>
    </li>
  );
}

export function DuplicatesPage() {
  const tr = useT();
  const { libraryVersion } = useAppState();
  const [groups, setGroups] = useState<DuplicateGroup[] | null>(null);
  const [dismissed, setDismissed] = useState<ReadonlySet<string>>(() => new Set());
  const [busy, setBusy] = useState(false);
  const [again, setAgain] = useState(0);
  const live = useRef(true);
  useEffect(() => () => {
    live.current = false;
  }, []);

  useEffect(() => {
    let current = true;
    setBusy(true);
    libraryApi.findDuplicates().then(
      (answer) => {
        if (current && live.current) setGroups(readGroups(answer));
      },
      (e) => {
        if (!current || !live.current) return;
        showToast(errorText(e), 'error');
        setGroups([]);
      },
    ).finally(() => {
      if (current && live.current) setBusy(false);
    });
    return () => {
      current = false;
    };
  }, [libraryVersion, again]);

  const dismiss = (g: DuplicateGroup) => setDismissed((s) => new Set(s).add(groupKey(g)));

  async function keep(g: DuplicateGroup, id: string) {
    const ids = othersOf(g, id);
    dismiss(g);
    try {
      await libraryApi.trash(ids);
    } catch (e) {
      showToast(errorText(e), 'error');
      return;
    }
    clearSelection();
    nav.refresh();
    showSnack(t('lib.trashedN', { count: ids.length }), {
      label: t('lib.undo'),
      run: () => void libraryApi.restore(ids).catch(() => {}).finally(() => nav.refresh()),
    });
  }

  const shown = shownGroups(groups, dismissed);
  return (
    <div className="page du-page">
      <header className="du-head">
        <div>
          <h1>{tr('lib.du.title')}</h1>
          <p className="home-sub">{groups === null ? tr('lib.du.scanning') : tr('lib.du.sub', { count: shown.length })}</p>
        </div>
        <Button icon="refresh" disabled={busy} onClick={() => setAgain((n) => n + 1)}>
          {tr(busy ? 'lib.du.scanning' : 'lib.du.rescan')}
        </Button>
      </header>
      {groups === null ? (
        <div className="du-placeholder" aria-busy="true" />
      ) : shown.length === 0 ? (
        <div className="lib-empty"><EmptyState icon="check" title={tr('lib.du.none')} text={tr('lib.du.noneBody')} /></div>
      ) : (
        <div className="du-groups">
          {shown.map((g) => (
            <section key={groupKey(g)} className="du-card" aria-label={g.books[0].title}>
              <div className="du-card-head">
                <span className={`du-pill${g.reason === 'content' ? ' strong' : ''}`}>
                  {tr(g.reason === 'content' ? 'lib.du.reason.content' : 'lib.du.reason.title')}
                </span>
                <strong className="du-card-title">{g.books[0].title}</strong>
                <button type="button" className="du-ignore" onClick={() => dismiss(g)}>{tr('lib.du.ignore')}</button>
              </div>
              <ul className="du-rows">
                {g.books.map((b) => <Row key={b.id} book={b} onKeep={() => void keep(g, b.id)} />)}
              </ul>
            </section>
          ))}
        </div>
      )}
    </div>
  );
}
