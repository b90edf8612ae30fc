// The book details dialog: a book's facts, and its metadata, rating, tags, shelf and cover.
import { useEffect, useState } from 'react';
import { invoke } from '../api/bridge';
import { coverUrl } from '../api/content';
import { Button } from '../controls/controls';
import { DialogShell, openDialog } from '../controls/dialogs';
import { Icon } from '../controls/icons';
import { showToast } from '../controls/toasts';
import { formatters, useT } from '../i18n';
import { nav } from '../stores/appState';
import { actions, setBookDialogs, type BookDialogs } from './actions';
import { errorText } from './flows';
import { tagDiff, volumePatch, volumeText } from './logic';
import { StarPicker } from './Stars';
import { bumpCover } from './store';
import type { BookDetails } from './types';

const SHELVES = [
  { value: 'auto', label: 'lib.shelf.auto' },
  { value: 'text', label: 'nav.text' },
  { value: 'comic', label: 'nav.comic' },
  { value: 'pdf', label: 'nav.pdf' },
];

let findOnline: BookDialogs['findOnline'];
export function setFindOnline(fn: BookDialogs['findOnline']) {
  findOnline = fn;
  setBookDialogs({ findOnline: fn });
}

const freshStamp = () => Date.now() % 100000 || 1;

function TagInput({ tags, onChange }: { tags: string[]; onChange: (tags: string[]) => void }) {
  const t = useT();
  const [text, setText] = useState('');
  const add = () => {
    const v = text.trim().replace(/^#/, '');
    if (v && !tags.includes(v)) onChange([...tags, v]);
    setText('');
  };
  return (
    <div className="tag-input">
      {tags.map((x) => (
        <span key={x} className="tag-chip">#{x}
          <button type="button" aria-label={`${t('lib.removeTag')} ${x}`} onClick={() => onChange(tags.filter((y) => y !== x))}>
            <Icon name="x" size={12} />
          </button>
        </span>
      ))}
      <input value={text} placeholder={t('lib.addTag')} aria-label={t('lib.tags')}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' || e.key === ',') {
            e.preventDefault();
            add();
          } else if (e.key === 'Backspace' && !text && tags.length > 0) onChange(tags.slice(0, -1));
        }}
        onBlur={add} />
    </div>
  );
}

function DetailsBody({ id, close }: { id: string; close: () => void }) {
  const t = useT();
  const [d, setD] = useState<BookDetails | null>(null);
  const [form, setForm] = useState({ title: '', author: '', series: '', volume: '', description: '', rating: 0, shelf: 'auto', tags: [] as string[] });
  const [saving, setSaving] = useState(false);
  const [stamp, setStamp] = useState(freshStamp);
  const [coverBroken, setCoverBroken] = useState(false);
  const [custom, setCustom] = useState(false);

  useEffect(() => {
    let live = true;
    invoke<BookDetails>('lib_book_details', { id }).then(
      (r) => {
        if (!live) return;
        setD(r);
        setCustom(!!r.customCover);
        const b = r.book;
        setForm({
          title: b.title ?? '', author: b.author ?? '', series: b.series ?? '',
          volume: b.volume === null || b.volume === undefined ? '' : String(b.volume), description: r.description ?? '',
          rating: b.rating ?? 0, shelf: b.shelf ?? 'auto', tags: [...(b.tags ?? [])],
        });
      },
      (e) => {
        if (!live) return;
        showToast(errorText(e), 'error');
        close();
      },
    );
    return () => {
      live = false;
    };
  }, [id]);

  const set = <K extends keyof typeof form>(k: K, v: (typeof form)[K]) => setForm((f) => ({ ...f, [k]: v }));

  const save = async () => {
    if (!d) return;
    setSaving(true);
    const b = d.book;
    try {
      await invoke('lib_update_meta', {
        id,
        patch: {
          title: form.title.trim(), author: form.author.trim(), series: form.series.trim(), description: form.description,
          ...volumePatch(form.volume, b.volume !== null && b.volume !== undefined),
        },
      });
      if (form.rating !== (b.rating ?? 0)) await invoke('lib_set_rating', { bookIds: [id], rating: form.rating });
      if (form.shelf !== (b.shelf ?? 'auto')) await invoke('lib_set_shelf', { bookIds: [id], shelf: form.shelf === 'auto' ? null : form.shelf });
      const diff = tagDiff(b.tags ?? [], form.tags);
      if (diff.add.length > 0 || diff.remove.length > 0) await invoke('lib_set_tags', { bookIds: [id], ...diff });
      showToast(t('lib.saved'), 'success');
      nav.refresh();
      close();
    } catch (e) {
      showToast(errorText(e), 'error');
      setSaving(false);
    }
  };

  const resetMeta = async () => {
    try {
      await invoke('lib_reset_meta', { id });
      bumpCover(id);
      nav.refresh();
      close();
    } catch (e) {
      showToast(errorText(e), 'error');
    }
  };

  const book = d?.book;
  return (
    <DialogShell title={t('lib.editInfo')} icon="info" subtitle={book?.title} width={620} onClose={close}
      actions={
        <>
          {d?.metaLocked ? <Button variant="ghost" icon="refresh" onClick={() => void resetMeta()}>{t('lib.resetMeta')}</Button> : null}
          {findOnline && book ? (
            <Button variant="ghost" icon="globe" onClick={() => { close(); findOnline?.(id, form.title, form.author); }}>
              {t('lib.findOnline')}
            </Button>
          ) : null}
          <span className="dialog-gap" />
          <Button variant="ghost" onClick={close}>{t('lib.cancel')}</Button>
          <Button variant="primary" disabled={!d || saving || !form.title.trim()} onClick={() => void save()}>{t('lib.save')}</Button>
        </>
      }>
      {!d || !book ? (
        <div className="details-wait" aria-busy="true"><span className="spinner" /></div>
      ) : (
        <div className="details">
          <div className="details-cover">
            <div className="details-cover-img">
              {coverBroken ? <Icon name="book" size={48} /> : (
                <img src={coverUrl(id, stamp)} alt="" draggable={false} onError={() => setCoverBroken(true)} />
              )}
            </div>
            <Button variant="default" icon="image" onClick={async () => {
              if (await actions.changeCover(id)) {
                setCoverBroken(false);
                setStamp(freshStamp());
                setCustom(true);
              }
            }}>{`${t('lib.changeCover')}…`}</Button>
            {custom ? (
              <Button variant="ghost" icon="refresh" onClick={async () => {
                if (await actions.resetCover(id)) {
                  setCustom(false);
                  setCoverBroken(false);
                  setStamp(freshStamp());
                }
              }}>{t('lib.resetCover')}</Button>
            ) : null}
            <div className="details-facts">
              <span>{book.format.toUpperCase()}</span>
              <span>{formatters.bytes(book.size)}</span>
              {d.readSeconds > 60 ? <span>{t('lib.readTime', { time: formatters.duration(d.readSeconds / 60) })}</span> : null}
              {d.finishedAt ? <span>{t('lib.finishedOn', { date: formatters.date(d.finishedAt) })}</span> : null}
            </div>
          </div>
          <div className="details-fields">
            <label className="field"><span>{t('lib.field.title')}</span>
              <input value={form.title} onChange={(e) => set('title', e.target.value)} /></label>
            <label className="field"><span>{t('lib.field.author')}</span>
              <input value={form.author} onChange={(e) => set('author', e.target.value)} /></label>
            <div className="field-pair">
              <label className="field"><span>{t('lib.field.series')}</span>
                <input value={form.series} onChange={(e) => set('series', e.target.value)} /></label>
              <label className="field narrow"><span>{t('lib.field.volume')}</span>
                <input value={form.volume} inputMode="decimal" onChange={(e) => set('volume', volumeText(e.target.value))} /></label>
            </div>
            <div className="field"><span>{t('lib.rating')}</span>
              <StarPicker value={form.rating} onChange={(n) => set('rating', n)} size={20} /></div>
            <div className="field"><span>{t('lib.tags')}</span><TagInput tags={form.tags} onChange={(v) => set('tags', v)} /></div>
            <label className="field"><span>{t('lib.shelf.label')}</span>
              <select value={form.shelf} onChange={(e) => set('shelf', e.target.value)}>
                {SHELVES.map((s) => <option key={s.value} value={s.value}>{t(s.label)}</option>)}
              </select></label>
            <label className="field"><span>{t('lib.field.description')}</span>
              <textarea rows={4} value={form.description} onChange={(e) => set('description', e.target.value)} /></label>
            <p className="details-hint">{t('lib.lockHint')}</p>
          </div>
        </div>
      )}
    </DialogShell>
  );
}

export function openBookDetails(id: string) {
  openDialog((close) => <DetailsBody id={id} close={close} />);
}

