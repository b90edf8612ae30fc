// Read-only stars, and the star picker of the rating controls.
import { Icon } from '../controls/icons';
import { useT } from '../i18n';

export function Stars({ value, size = 14 }: { value: number; size?: number }) {
  return (
    <span className="stars" aria-label={`${value}/5`}>
      {[1, 2, 3, 4, 5].map((n) => (
        <Icon key={n} name={n <= value ? 'star-filled' : 'star'} size={size} className={n <= value ? 'on' : ''} />
      ))}
    </span>
  );
}

export function StarPicker({ value, onChange, size = 22 }: { value: number; onChange: (n: number) => void; size?: number }) {
  const t = useT();
  return (
    <span className="stars picker" role="radiogroup" aria-label={t('lib.rating')}>
      {[1, 2, 3, 4, 5].map((n) => (
        <button key={n} type="button" role="radio" aria-checked={value === n} aria-label={`${n}/5`}
          className={n <= value ? 'on' : ''} onClick={() => onChange(value === n ? 0 : n)}>
          <Icon name={n <= value ? 'star-filled' : 'star'} size={size} />
        </button>
      ))}
    </span>
  );
}
