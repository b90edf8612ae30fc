// The tag field of the tags dialog and the details dialog: chips, a text input with suggestions
// from the tags in use, and a palette of every existing tag.
import { useId, useState } from 'react';
import { Icon } from '../../controls/icons';
import { useT } from '../../i18n';
import { useTagCache } from './tagCache';
import { commitTag, enterText, paletteTags, splitAtCommas, suggestTags } from './rules';

export function TagField({ tags, onChange }: { tags: readonly string[]; onChange: (tags: string[]) => void }) {
  const t = useT();
  const cache = useTagCache();
  const listId = useId();
  const [text, setText] = useState('');
  const [highlight, setHighlight] = useState<number | null>(null);
  const suggestions = suggestTags(cache, tags, text);
  const palette = paletteTags(cache, text);

  const commit = (value: string, rest = '') => {
    const next = commitTag(tags, value);
    if (next !== tags) onChange([...next]);
    setText(rest);
    setHighlight(null);
  };
  const onInput = (value: string) => {
    const { done, rest } = splitAtCommas(value);
    if (done.length === 0) {
      setText(value);
      setHighlight(null);
      return;
    }
    let next: readonly string[] = tags;
    for (const piece of done) next = commitTag(next, piece);
    if (next !== tags) onChange([...next]);
    setText(rest);
    setHighlight(null);
  };
  const toggle = (tag: string) => {
    if (tags.includes(tag)) onChange(tags.filter((x) => x !== tag));
    else commit(tag);
  };

  return (
    <div className="tag-field">
      <div className="tag-input">
        {tags.map((x) => (
          <span key={x} className="tag-chip">#{x}
            <button type="button" aria-label={t('lib.removeTag', { tag: x })} title={t('lib.removeTag', { tag: x })}
              onClick={() => onChange(tags.filter((y) => y !== x))}>
              <Icon name="x" size={12} />
            </button>
          </span>
        ))}
        <input value={text} placeholder={tags.length === 0 ? t('lib.tagPlaceholder') : undefined} aria-label={t('lib.tags')}
          role="combobox" aria-expanded={suggestions.length > 0} aria-controls={listId} aria-autocomplete="list"
          aria-activedescendant={highlight !== null && suggestions[highlight] ? `${listId}-${highlight}` : undefined}
          spellCheck={false} onChange={(e) => onInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.nativeEvent.isComposing) return;
            if (e.key === 'Enter') {
              e.preventDefault();
              commit(enterText(text, suggestions, highlight, cache, tags));
            } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
              if (suggestions.length === 0) return;
              e.preventDefault();
              const last = suggestions.length - 1;
              setHighlight((h) => (e.key === 'ArrowDown' ? (h === null ? 0 : Math.min(last, h + 1)) : h === null ? last : Math.max(0, h - 1)));
            } else if (e.key === 'Backspace' && text === '' && tags.length > 0) {
              e.preventDefault();
              onChange(tags.slice(0, -1));
            }
          }} />
      </div>
      {suggestions.length > 0 ? (
        <ul id={listId} role="listbox" className="tag-suggest" aria-label={t('lib.tagExisting')}>
          {suggestions.map((s, i) => (
            <li key={s.tag} id={`${listId}-${i}`} role="option" aria-selected={i === highlight}
              className={i === highlight ? 'on' : ''} onMouseDown={(e) => { e.preventDefault(); commit(s.tag); }}>
              <span>#{s.tag}</span><span className="tag-count">{s.count}</span>
            </li>
          ))}
        </ul>
      ) : null}
      {cache.length > 0 ? (
        <div className="tag-palette" role="group" aria-label={t('lib.tagExisting')}>
          <span className="tag-palette-title">{t('lib.tagExisting')}</span>
          {palette.length === 0 ? <p className="tag-nomatch">{t('lib.tagNoMatch')}</p> : (
            <div className="tag-palette-list">
              {palette.map((p) => {
                const on = tags.includes(p.tag);
                const tip = t(on ? 'lib.removeTag' : 'lib.tagAdd', { tag: p.tag });
                return (
                  <button key={p.tag} type="button" className={`tag-pill${on ? ' on' : ''}`} aria-pressed={on} title={tip}
                    onClick={() => toggle(p.tag)}>
                    #{p.tag}<span className="tag-count">{p.count}</span>
                  </button>
                );
              })}
            </div>
          )}
        </div>
      ) : null}
    </div>
  );
}
