// The sidebar's tag entry: a menu of the tags in use that filters the library by one of them.
import { openContextMenu, type MenuEntry } from '../../controls/contextMenu';
import { Icon } from '../../controls/icons';
import { t as translate, useT } from '../../i18n';
import { useAppState } from '../../stores/appState';
import { openScope, useLibraryScope } from '../store';
import { reloadTags } from './tagCache';
import type { TagCount } from './rules';

export const TAG_MENU_LIMIT = 30;

export function tagMenuEntries(tags: readonly TagCount[], current: string | null, choose: (tag: string) => void): MenuEntry[] {
  if (tags.length === 0) return [{ label: translate('lib.noTags'), onSelect: () => {} }];
  return tags.slice(0, TAG_MENU_LIMIT).map((c) => ({
    label: `#${c.tag}  ·  ${c.count}`,
    icon: c.tag === current ? 'check' : undefined,
    onSelect: () => choose(c.tag),
  }));
}

export function TagEntry() {
  const t = useT();
  const scope = useLibraryScope();
  const { page } = useAppState();
  const current = page === 'library' ? scope.tag : null;
  const open = async (button: HTMLElement) => {
    const tags = await reloadTags();
    const r = button.getBoundingClientRect();
    openContextMenu({ preventDefault() {}, clientX: r.right + 4, clientY: r.top } as unknown as MouseEvent,
      tagMenuEntries(tags, current, (tag) => openScope({ tag })));
  };
  // Marked as part of the collections section, so that pressing it keeps the library's scope.
  return (
    <ul className="nav-group tag-entry" data-collections="">
      <li>
        <button type="button" className={`nav-item${current !== null ? ' current' : ''}`} aria-haspopup="menu"
          onClick={(e) => void open(e.currentTarget)}>
          <Icon name="tag" size={18} />
          <span className="nav-label">{current !== null ? `#${current}` : t('lib.tags')}</span>
        </button>
      </li>
    </ul>
  );
}
