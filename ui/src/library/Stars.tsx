// Read-only stars, and the star control of the rating popover and the details dialog.
import { useState } from 'react';
import { Icon } from '../controls/icons';
import { useT } from '../i18n';

export function Stars({ value, size = 14 }: { value: number; size?: number }) {
  const t = useT();
  if (value <= 0) return null;
  return (
    <span className="stars" role="img" aria-label={t('lib.ratingAria', { n: value })}>
      {[1, 2, 3, 4, 5].map((n) => (
        <Icon key={n} name={n <= value ? 'star-filled' : 'star'} size={size} className={n <= value ? 'on' : ''} />
      ))}
    </span>
  );
}

/** Five star buttons; pointing at star n lights 1 to n, clicking the current star clears. */
export function StarPicker({ value, onChange, size = 22 }: { value: number; onChange: (n: number) => void; size?: number }) {
  const t = useT();
  const [hover, setHover] = useState(0);
  const lit = hover || value;
  return (
    <span className="stars picker" role="group" aria-label={t('lib.rating')} onMouseLeave={() => setHover(0)}>
      {[1, 2, 3, 4, 5].map((n) => (
        <button key={n} type="button" aria-label={t('lib.ratingAria', { n })} aria-pressed={n <= value}
          className={n <= lit ? 'on' : ''} onMouseEnter={() => setHover(n)} onFocus={() => setHover(n)} onBlur={() => setHover(0)}
          onClick={() => onChange(value === n ? 0 : n)}>
          <Icon name={n <= lit ? 'star-filled' : 'star'} size={size} />
        </button>
      ))}
    </span>
  );
}
