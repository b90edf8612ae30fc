// The open books as tabs above the reader: a click opens one, a middle click or its x closes it,
// the arrows move among them without opening.
import { useEffect, useRef, useState, type KeyboardEvent, type SyntheticEvent } from 'react';
import { coverUrl } from '../api/content';
import { Icon } from '../controls/icons';
import { useT } from '../i18n';
import { nav } from '../stores/appState';
import { useTabTitles } from './tabs';

export function TabsBar({ tabs, current, visible }: { tabs: readonly string[]; current: string | null; visible: boolean }) {
  const t = useT();
  const titles = useTabTitles(tabs);
  const [focus, setFocus] = useState(() => Math.max(0, current === null ? 0 : tabs.indexOf(current)));
  const list = useRef<HTMLDivElement>(null);
  const [brokenCovers, setBrokenCovers] = useState<ReadonlySet<string>>(() => new Set());

  useEffect(() => {
    const at = current === null ? -1 : tabs.indexOf(current);
    if (at < 0) return;
    setFocus(at);
    // Many tabs scroll sideways: the current one is kept in view.
    list.current?.querySelectorAll<HTMLElement>('[role=tab]')[at]?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }, [current, tabs]);

  const focusAt = (i: number) => {
    setFocus(i);
    list.current?.querySelectorAll<HTMLElement>('[role=tab]')[i]?.focus();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLElement>, i: number) => {
    const n = tabs.length;
    let next = -1;
    if (e.key === 'ArrowRight') next = (i + 1) % n;
    else if (e.key === 'ArrowLeft') next = (i - 1 + n) % n;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = n - 1;
    if (next < 0) return;
    e.preventDefault();
    e.stopPropagation();
    focusAt(next);
  };
  // The reader turns pages on taps and keys: nothing done on the bar may reach it.
  const stop = (e: SyntheticEvent) => e.stopPropagation();

  return (
    <div ref={list} className={`ct-tabs${visible ? '' : ' is-hidden'}`} role="tablist" aria-label={t('connect.tabs.aria')} data-holds-bars
      onClick={stop} onPointerDown={stop} onPointerUp={stop} onMouseDown={stop} onDoubleClick={stop} onContextMenu={stop}>
      {tabs.map((id, i) => {
        const title = titles[id];
        const shown = title === undefined ? '…' : title;
        const selected = id === current;
        return (
          <div key={id} className={`ct-tab${selected ? ' is-current' : ''}`} role="presentation"
            onAuxClick={(e) => {
              if (e.button === 1) {
                e.preventDefault();
                nav.closeTab(id);
              }
            }}
            onMouseDown={(e) => {
              // A middle press would start the browser's autoscroll.
              if (e.button === 1) e.preventDefault();
            }}>
            <button type="button" role="tab" className="ct-tab-open" aria-selected={selected} title={title ?? ''}
              tabIndex={i === focus ? 0 : -1} data-book-id={id}
              onClick={() => nav.openBook(id)} onKeyDown={(e) => onKeyDown(e, i)} onFocus={() => setFocus(i)}>
              {brokenCovers.has(id) ? null : (
                <img className="ct-tab-cover" src={coverUrl(id)} alt="" draggable={false} loading="lazy"
                  onError={() => setBrokenCovers((s) => new Set(s).add(id))} />
              )}
              <span className="ct-tab-title">{shown}</span>
            </button>
            <button type="button" className="ct-tab-close" tabIndex={i === focus ? 0 : -1}
              aria-label={t('connect.tabs.close', { title: title ?? '' })} title={`${t('connect.tabs.closeShort')} (Ctrl+W)`}
              onClick={() => nav.closeTab(id)}>
              <Icon name="x" size={14} />
            </button>
          </div>
        );
      })}
    </div>
  );
}
