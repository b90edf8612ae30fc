// The dialog that creates and edits manual and smart collections, with the live count of the
// books a smart collection's rules match.
import { useEffect, useRef, useState } from 'react';
import { libraryApi } from '../api';
import { Button, IconButton, Segmented, Switch } from '../../controls/controls';
import { DialogShell, openDialog } from '../../controls/dialogs';
import { showToast } from '../../controls/toasts';
import { useT } from '../../i18n';
import { nav } from '../../stores/appState';
import { errorText } from '../flows';
import type { BookListItem } from '../types';
import {
  CHOICES, FIELDS, OPS, countingRules, defaultRules, isField, newRule, rulesMatch, withField,
  type CollectionInfo, type SmartRule, type SmartRules,
} from './rules';
import { reloadCollections, useSecretStatus } from './store';

export const PREVIEW_DELAY_MS = 250;

const opLabel = (field: string, op: string) =>
  field === 'addedDays' ? `lib.op.days.${op}` : field === 'folder' ? `lib.op.folder.${op}` : `lib.op.${op}`;

function RuleRow({ rule, index, onlyOne, onChange, onRemove }: {
  rule: SmartRule; index: number; onlyOne: boolean; onChange: (r: SmartRule) => void; onRemove: () => void;
}) {
  const t = useT();
  const field = isField(rule.field) ? rule.field : 'title';
  const choices = CHOICES[field];
  const ops = OPS[field].includes(rule.op) ? OPS[field] : [rule.op, ...OPS[field]];
  return (
    <div className="lx-rule" data-rule={index}>
      <select className="lx-select lx-rule-field" aria-label={t('lib.ruleField')} value={field}
        onChange={(e) => onChange(withField(rule, e.target.value))}>
        {FIELDS.map((f) => <option key={f} value={f}>{t(`lib.field.${f}`)}</option>)}
      </select>
      <select className="lx-select lx-rule-op" aria-label={t('lib.ruleOp')} value={rule.op}
        onChange={(e) => onChange({ ...rule, op: e.target.value })}>
        {ops.map((op) => <option key={op} value={op}>{t(opLabel(field, op))}</option>)}
      </select>
      {choices ? (
        <select className="lx-select lx-rule-value" aria-label={t('lib.ruleValue')} value={rule.value}
          onChange={(e) => onChange({ ...rule, value: e.target.value })}>
          {(choices.includes(rule.value) ? choices : [rule.value, ...choices]).map((v) => (
            <option key={v} value={v}>
              {field === 'rating' ? '★'.repeat(Math.max(0, Math.min(5, Number(v) || 0))) || v : t(`lib.choice.${v}`)}
            </option>
          ))}
        </select>
      ) : (
        <input className="lx-input lx-rule-value" aria-label={t('lib.ruleValue')} value={rule.value}
          type={field === 'addedDays' ? 'number' : 'text'} inputMode={field === 'addedDays' ? 'numeric' : undefined}
          min={field === 'addedDays' ? 0 : undefined}
          placeholder={field === 'addedDays' ? t('lib.daysPh') : field === 'folder' ? t('lib.folderPh') : undefined}
          onChange={(e) => onChange({ ...rule, value: e.target.value })} />
      )}
      <IconButton icon="x" size={15} label={t('lib.removeRule')} disabled={onlyOne} onClick={onRemove} />
    </div>
  );
}

/** Counts the books of the library that the rules match, 250 ms after the last change. */
function useMatchCount(active: boolean, rules: SmartRules): number | null {
  const [count, setCount] = useState<number | null>(null);
  const key = JSON.stringify(rules);
  useEffect(() => {
    if (!active || rules.rules.length === 0) return;
    let live = true;
    const timer = setTimeout(() => {
      libraryApi.list<BookListItem[]>({ query: '', filter: 'all', sort: 'title' }).then(
        (books) => {
          if (!live || !Array.isArray(books)) return;
          const now = Date.now();
          setCount(books.filter((b) => rulesMatch(rules, b, now)).length);
        },
        () => {},
      );
    }, PREVIEW_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, key]);
  return active && rules.rules.length > 0 ? count : null;
}

function CollectionDialog({ collection, smart: startSmart, close }: {
  collection?: CollectionInfo; smart?: boolean; close: () => void;
}) {
  const t = useT();
  const { hasPassword } = useSecretStatus();
  const [name, setName] = useState(collection?.name ?? '');
  const [smart, setSmart] = useState(collection ? !!collection.smart : !!startSmart);
  const [rules, setRules] = useState<SmartRules>(() =>
    collection?.smart && collection.smart.rules.length > 0
      ? { match: collection.smart.match, rules: collection.smart.rules.map((r) => ({ ...r })) }
      : collection?.smart ? { match: collection.smart.match, rules: defaultRules().rules } : defaultRules());
  const [secret, setSecret] = useState(collection?.secret ?? false);
  const [busy, setBusy] = useState(false);
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => nameRef.current?.focus(), []);

  const counting = countingRules(rules);
  const count = useMatchCount(smart, counting);
  const trimmed = name.trim();
  const canSave = !busy && trimmed !== '' && (!smart || counting.rules.length > 0);

  const setRule = (i: number, r: SmartRule) => setRules((s) => ({ ...s, rules: s.rules.map((x, j) => (j === i ? r : x)) }));
  const removeRule = (i: number) => setRules((s) => (s.rules.length <= 1 ? s : { ...s, rules: s.rules.filter((_, j) => j !== i) }));

  async function save() {
    if (!canSave) return;
    setBusy(true);
    const smartArg = smart ? counting : null;
    try {
      if (collection) {
        await libraryApi.updateCollection(collection.id, { name: trimmed, smart: smartArg, secret });
      } else {
        const id = await libraryApi.createCollection(trimmed, smartArg, null);
        if (secret) await libraryApi.updateCollection(id, { secret: true });
      }
    } catch (e) {
      showToast(errorText(e), 'error');
      setBusy(false);
      return;
    }
    await reloadCollections();
    nav.refresh();
    close();
  }

  return (
    <DialogShell title={t(collection ? 'lib.editCollection' : 'lib.newCollection')} icon={smart ? 'sparkle' : 'folder'}
      width={640} onClose={close}
      actions={
        <>
          <Button variant="ghost" onClick={close}>{t('lib.cancel')}</Button>
          <Button variant="primary" disabled={!canSave} onClick={() => void save()}>{t('lib.save')}</Button>
        </>
      }>
      <form className="lx-coldlg" onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <label className="lx-coldlg-field">
          <span className="lx-coldlg-label">{t('lib.collectionName')}</span>
          <input ref={nameRef} className="lx-input" value={name} placeholder={t('lib.collectionNamePh')}
            onChange={(e) => setName(e.target.value)} />
        </label>
        <div className="lx-coldlg-field">
          <span className="lx-coldlg-label">{t('lib.collectionType')}</span>
          <Segmented label={t('lib.collectionType')} value={smart ? 'smart' : 'manual'}
            onChange={(v) => setSmart(v === 'smart')}
            options={[
              { value: 'manual', label: t('lib.manual'), icon: 'folder' },
              { value: 'smart', label: t('lib.smart'), icon: 'sparkle' },
            ]} />
        </div>
        {smart ? (
          <div className="lx-coldlg-rules">
            <div className="lx-coldlg-match">
              <span>{t('lib.matchPrefix')}</span>
              <select className="lx-select" aria-label={t('lib.match')} value={rules.match === 'any' ? 'any' : 'all'}
                onChange={(e) => setRules((s) => ({ ...s, match: e.target.value }))}>
                <option value="all">{t('lib.matchAll')}</option>
                <option value="any">{t('lib.matchAny')}</option>
              </select>
              <span>{t('lib.matchSuffix')}</span>
              {count !== null ? <span className="lx-pill" data-testid="match-count">{t('lib.matches', { count })}</span> : null}
            </div>
            {rules.rules.map((r, i) => (
              <RuleRow key={i} rule={r} index={i} onlyOne={rules.rules.length <= 1}
                onChange={(next) => setRule(i, next)} onRemove={() => removeRule(i)} />
            ))}
            <Button variant="ghost" icon="plus" className="lx-coldlg-add"
              onClick={() => setRules((s) => ({ ...s, rules: [...s.rules, newRule()] }))}>
              {t('lib.addRule')}
            </Button>
          </div>
        ) : null}
        {hasPassword ? (
          <div className="lx-coldlg-secret">
            <span>{t('lib.secretCollection')}</span>
            <Switch checked={secret} onChange={setSecret} label={t('lib.secretCollection')} />
          </div>
        ) : null}
        <button type="submit" hidden tabIndex={-1} />
      </form>
    </DialogShell>
  );
}

export function openCollectionDialog(opts: { collection?: CollectionInfo; smart?: boolean }) {
  openDialog((close) => <CollectionDialog collection={opts.collection} smart={opts.smart} close={close} />);
}
