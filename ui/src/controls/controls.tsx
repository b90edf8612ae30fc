// Small controls shared by the frame, the settings page and the areas.
import { type ComponentProps, type CSSProperties, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
import { Icon } from './icons';
import { useFocusTrap } from './useFocusTrap';

type ButtonProps = ComponentProps<'button'>;

export function IconButton({ icon, label, pressed, size, className, ...rest }: ButtonProps & {
  icon: string; label: string; pressed?: boolean; size?: number;
}) {
  return (
    <button
      type="button"
      className={`icon-btn${className ? ` ${className}` : ''}`}
      aria-label={label}
      title={label}
      aria-pressed={pressed}
      {...rest}
    >
      <Icon name={icon} size={size} />
    </button>
  );
}

export function Button({ variant = 'default', icon, children, className, ...rest }: ButtonProps & {
  variant?: 'default' | 'primary' | 'ghost' | 'danger'; icon?: string;
}) {
  return (
    <button type="button" className={`btn btn-${variant}${className ? ` ${className}` : ''}`} {...rest}>
      {icon ? <Icon name={icon} size={16} /> : null}
      {children}
    </button>
  );
}

/** Arrow Left/Right wrap, Home/End jump; the newly focused tab is also chosen. */
export function tabListKeys(e: KeyboardEvent<HTMLElement>, count: number, index: number, select: (i: number) => void) {
  let next = -1;
  if (e.key === 'ArrowRight') next = (index + 1) % count;
  else if (e.key === 'ArrowLeft') next = (index - 1 + count) % count;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = count - 1;
  if (next < 0 || count === 0) return;
  e.preventDefault();
  select(next);
  const buttons = (e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('[role=tab],[role=radio]');
  buttons[next]?.focus();
}

export function Segmented<T extends string>({ value, options, onChange, label }: {
  value: T; options: { value: T; label: string; icon?: string }[]; onChange: (v: T) => void; label?: string;
}) {
  const index = Math.max(0, options.findIndex((o) => o.value === value));
  return (
    <div className="segmented" role="radiogroup" aria-label={label}
      onKeyDown={(e) => tabListKeys(e, options.length, index, (i) => onChange(options[i].value))}>
      {options.map((o, i) => (
        <button key={o.value} type="button" role="radio" aria-checked={o.value === value}
          tabIndex={i === index ? 0 : -1} className={o.value === value ? 'on' : ''} onClick={() => onChange(o.value)}>
          {o.icon ? <Icon name={o.icon} size={16} /> : null}
          <span>{o.label}</span>
        </button>
      ))}
    </div>
  );
}

export function Switch({ checked, onChange, label, disabled }: {
  checked: boolean; onChange: (v: boolean) => void; label: string; disabled?: boolean;
}) {
  return (
    <button type="button" role="switch" aria-checked={checked} aria-label={label} disabled={disabled}
      className={`switch${checked ? ' on' : ''}`} onClick={() => onChange(!checked)}>
      <span className="switch-knob" />
    </button>
  );
}

export function Slider({ value, min, max, step = 1, onChange, label, format }: {
  value: number; min: number; max: number; step?: number; onChange: (v: number) => void; label: string;
  format?: (v: number) => string;
}) {
  const share = max > min ? ((value - min) / (max - min)) * 100 : 0;
  return (
    <div className="slider">
      <input type="range" min={min} max={max} step={step} value={value} aria-label={label}
        style={{ '--fill': `${share}%` } as CSSProperties} onChange={(e) => onChange(Number(e.target.value))} />
      <output>{format ? format(value) : String(value)}</output>
    </div>
  );
}

export function FieldRow({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <div className="field-row">
      <div className="field-text">
        <div className="field-label">{label}</div>
        {hint ? <div className="field-hint">{hint}</div> : null}
      </div>
      <div className="field-control">{children}</div>
    </div>
  );
}

export function KeyCap({ children }: { children: ReactNode }) {
  return <kbd className="keycap">{children}</kbd>;
}

export function EmptyState({ icon, title, text, action }: { icon: string; title: string; text?: string; action?: ReactNode }) {
  return (
    <div className="empty-state">
      <div className="empty-icon"><Icon name={icon} size={40} /></div>
      <div className="empty-title">{title}</div>
      {text ? <p className="empty-text">{text}</p> : null}
      {action ?? null}
    </div>
  );
}

export function ProgressBar({ value, label }: { value: number | null; label?: string }) {
  const v = value === null || Number.isNaN(value) ? null : Math.min(1, Math.max(0, value));
  return (
    <div className={`progress${v === null ? ' indeterminate' : ''}`} role="progressbar" aria-label={label}
      aria-valuemin={0} aria-valuemax={100} aria-valuenow={v === null ? undefined : Math.round(v * 100)}>
      <div className="progress-fill" style={v === null ? undefined : { width: `${v * 100}%` }} />
    </div>
  );
}

/** Focus handling of a dialog: initial focus inside, Tab wrapping, focus given back on close. */
export const useDialogFocus = (ref: RefObject<HTMLElement | null>) => useFocusTrap(ref);
