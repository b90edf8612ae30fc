// A file-system path on one line: when it is too long, its first folders give way to "…", so
// that the end of the path, the part that tells folders apart, stays readable.
import { useLayoutEffect, useRef } from 'react';

/**
 * The longest tail of `path` that `fits`, cut at a separator and led by "…"; the whole path when
 * it fits, and "…" and the last segment when nothing shorter does.
 */
export function shortenPath(path: string, fits: (text: string) => boolean): string {
  if (fits(path)) return path;
  const cuts: number[] = [];
  for (let i = 1; i < path.length - 1; i++) if (path[i] === '/' || path[i] === '\\') cuts.push(i);
  let last = path;
  for (const cut of cuts) {
    last = `…${path.slice(cut)}`;
    if (fits(last)) return last;
  }
  return last;
}

export function PathText({ path, className }: { path: string; className?: string }) {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const fit = () => {
      el.textContent = shortenPath(path, (text) => {
        el.textContent = text;
        return el.scrollWidth <= el.clientWidth;
      });
    };
    fit();
    const obs = new ResizeObserver(fit);
    obs.observe(el);
    return () => obs.disconnect();
  }, [path]);
  return <span ref={ref} className={className} title={path}>{path}</span>;
}
