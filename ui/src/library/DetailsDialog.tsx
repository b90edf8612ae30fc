// The book details dialog: a book's cover and facts, and its info, rating, tags, shelf and cover.
import { useEffect, useRef, useState } from 'react';
import { libraryApi } from './api';
import { coverUrl } from '../api/content';
import { Button, Segmented } from '../controls/controls';
import { DialogShell, openDialog } from '../controls/dialogs';
import { Icon } from '../controls/icons';
import { showToast } from '../controls/toasts';
import { formatters, useT } from '../i18n';
import { nav } from '../stores/appState';
import { actions, setBookDialogs, type BookDialogs } from './actions';
import { tagDiff, volumeText } from './logic';
import { reloadTags } from './selection/tagCache';
import { TagField } from './selection/TagField';
import { SHELF_CHOICES, errorMessage, metaPatch, shelfArg, type ShelfChoice } from './selection/rules';
import { StarPicker } from './Stars';
import { bumpCover } from './store';
import type { BookDetails } from './types';
// The tags and shelf dialogs of the book and selection menus load with the details dialog.
import './selection/dialogs';
import './details.css';

let findOnline: BookDialogs['findOnline'];
export function setFindOnline(fn: BookDialogs['findOnline']) {
  findOnline = fn;
  setBookDialogs({ findOnline: fn });
}

const freshStamp = () => Date.now() % 100000;

interface Form {
  title: string;
  author: string;
  series: string;
  volume: string;
  description: string;
  rating: number;
  shelf: ShelfChoice;
  tags: string[];
}

function DetailsBody({ id, close }: { id: string; close: () => void }) {
  const t = useT();
  const [d, setD] = useState<BookDetails | null>(null);
  const [form, setForm] = useState<Form>({ title: '', author: '', series: '', volume: '', description: '', rating: 0, shelf: 'auto', tags: [] });
  const [saving, setSaving] = useState(false);
  const [stamp, setStamp] = useState(freshStamp);
  const [coverShown, setCoverShown] = useState(true);
  const [custom, setCustom] = useState(false);
  const titleInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let live = true;
    libraryApi.details<BookDetails>(id).then(
      (r) => {
        if (!live) return;
        setD(r);
        setCustom(!!r.customCover);
        const b = r.book;
        setForm({
          title: b.title ?? '', author: b.author ?? '', series: b.series ?? '',
          volume: b.volume === null || b.volume === undefined ? '' : String(b.volume), description: r.description ?? '',
          rating: b.rating ?? 0, shelf: (b.shelf as ShelfChoice | null) ?? 'auto', tags: [...(b.tags ?? [])],
        });
      },
      (e) => {
        if (!live) return;
        showToast(errorMessage(e), 'error');
        close();
      },
    );
    return () => {
      live = false;
    };
  }, [id]);
  useEffect(() => {
    if (d) titleInput.current?.focus();
  }, [d]);

  const set = <K extends keyof Form>(k: K, v: Form[K]) => setForm((f) => ({ ...f, [k]: v }));

  const save = async () => {
    if (!d) return;
    setSaving(true);
    const b = d.book;
    try {
      await libraryApi.updateMeta(id, metaPatch(form, b.volume !== null && b.volume !== undefined));
      if (form.rating !== (b.rating ?? 0)) await libraryApi.setRating([id], form.rating);
      if (form.shelf !== (b.shelf ?? 'auto')) await libraryApi.setShelf([id], shelfArg(form.shelf));
      const diff = tagDiff(b.tags ?? [], form.tags);
      if (diff.add.length > 0 || diff.remove.length > 0) await libraryApi.setTags([id], diff.add, diff.remove);
    } catch (e) {
      showToast(errorMessage(e), 'error');
      setSaving(false);
      return;
    }
    void reloadTags();
    showToast(t('lib.saved'), 'success');
    nav.refresh();
    close();
  };

  const resetMeta = async () => {
    try {
      await libraryApi.resetMeta(id);
    } catch (e) {
      showToast(errorMessage(e), 'error');
    }
    bumpCover(id);
    nav.refresh();
    close();
  };

  const coverChanged = (isCustom: boolean) => {
    setCustom(isCustom);
    setCoverShown(true);
    setStamp(freshStamp());
  };

  const book = d?.book;
  return (
    <DialogShell title={t('lib.editInfo')} icon="note" width={620} onClose={close}
      actions={
        <>
          {d?.metaLocked ? (
            <Button variant="ghost" icon="refresh" className="details-reset" onClick={() => void resetMeta()}>{t('lib.resetMeta')}</Button>
          ) : null}
          <span className="dialog-gap" />
          {findOnline && book ? (
            <Button variant="ghost" icon="globe" onClick={() => { close(); findOnline?.(id, form.title, form.author); }}>
              {t('lib.findOnline')}
            </Button>
          ) : null}
          <Button variant="primary" disabled={!d || saving || !form.title.trim()} onClick={() => void save()}>{t('lib.save')}</Button>
        </>
      }>
      {!d || !book ? (
        <div className="details-wait" aria-busy="true" />
      ) : (
        <div className="details">
          <div className="details-cover">
            <div className="details-cover-img">
              {coverShown ? (
                <img src={coverUrl(id, stamp)} alt="" draggable={false} onError={() => setCoverShown(false)} />
              ) : <Icon name="book" size={40} />}
            </div>
            <Button variant="default" icon="image" onClick={async () => {
              if (await actions.changeCover(id)) coverChanged(true);
            }}>{`${t('lib.changeCover')}…`}</Button>
            {custom ? (
              <button type="button" className="link-btn" onClick={async () => {
                if (await actions.resetCover(id)) coverChanged(false);
              }}>{t('lib.resetCover')}</button>
            ) : null}
            <div className="details-facts">
              <span>{book.format.toUpperCase()}</span>
              <span>{formatters.bytes(book.size)}</span>
              {d.readSeconds > 60 ? <span>{t('lib.readTime', { time: formatters.duration(d.readSeconds / 60) })}</span> : null}
              {d.finishedAt ? <span>{t('lib.finishedOn', { date: formatters.date(d.finishedAt) })}</span> : null}
            </div>
          </div>
          <div className="details-fields">
            <label className="field"><span>{t('lib.fTitle')}</span>
              <input ref={titleInput} value={form.title} onChange={(e) => set('title', e.target.value)} /></label>
            <label className="field"><span>{t('lib.fAuthor')}</span>
              <input value={form.author} onChange={(e) => set('author', e.target.value)} /></label>
            <div className="field-pair">
              <label className="field"><span>{t('lib.fSeries')}</span>
                <input value={form.series} onChange={(e) => set('series', e.target.value)} /></label>
              <label className="field narrow"><span>{t('lib.fVolume')}</span>
                <input value={form.volume} inputMode="decimal" onChange={(e) => set('volume', volumeText(e.target.value))} /></label>
            </div>
            <div className="field"><span>{t('lib.rating')}</span>
              <StarPicker value={form.rating} onChange={(n) => set('rating', n)} size={20} /></div>
            <div className="field"><span>{t('lib.tags')}</span><TagField tags={form.tags} onChange={(v) => set('tags', v)} /></div>
            <div className="field"><span>{t('lib.shelf')}</span>
              <Segmented value={form.shelf} label={t('lib.shelf')} onChange={(v) => set('shelf', v)}
                options={SHELF_CHOICES.map((c) => ({ value: c.value, label: t(c.label) }))} /></div>
            <label className="field"><span>{t('lib.fDescription')}</span>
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
