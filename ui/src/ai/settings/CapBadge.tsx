// One ability of the chosen model as a small badge; an ability it lacks is drawn struck through.
export function CapBadge({ label, on, free = false }: { label: string; on: boolean; free?: boolean }) {
  return (
    <span className={`ai-cap${on ? ' on' : ' off'}${free ? ' free' : ''}`} data-on={on ? 'true' : 'false'}>
      {on ? label : <s>{label}</s>}
    </span>
  );
}
