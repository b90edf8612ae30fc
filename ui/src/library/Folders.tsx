// The sidebar's folder area with the folder tree, and the folder list of the settings page.
import { useEffect, useState } from 'react';
import { libraryApi } from './api';
import { openContextMenu } from '../controls/contextMenu';
import { Button, IconButton } from '../controls/controls';
import { Icon } from '../controls/icons';
import { useT } from '../i18n';
import { useAppState } from '../stores/appState';
import { addFilesFlow, addFolderFlow, removeFolderFlow, rescanFlow } from './flows';
import { folderName } from './logic';
import { openScope, useLibraryScope } from './store';
import type { FolderNode } from './types';

const OPEN_KEY = 'orvel.folderTree.open';
const WIDE_KEY = 'orvel.sidebar.foldersWide';

function readOpen(): Set<string> {
  try {
    const v = JSON.parse(localStorage.getItem(OPEN_KEY) ?? '[]');
    return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
  } catch {
    return new Set();
  }
}

export function useFolders() {
  const { libraryVersion } = useAppState();
  const [folders, setFolders] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    libraryApi.listFolders().then(
      (r) => live && setFolders(Array.isArray(r) ? r : []),
      () => live && setFolders([]),
    );
    return () => {
      live = false;
    };
  }, [libraryVersion]);
  return folders;
}

/** Roots in the order of the folder list; a folder the tree does not know stands alone. */
export function treeRoots(folders: string[], tree: FolderNode[] | null): FolderNode[] {
  return folders.map((path) => tree?.find((n) => n.path === path) ?? { path, name: folderName(path), children: [] });
}

function Node({ node, depth, open, toggle, current }: {
  node: FolderNode; depth: number; open: Set<string>; toggle: (p: string) => void; current: string | null;
}) {
  const t = useT();
  const kids = node.children ?? [];
  const expanded = open.has(node.path);
  const menu = (e: React.MouseEvent) =>
    openContextMenu(e, [
      { label: t('lib.open'), icon: 'folder', onSelect: () => openScope({ folder: node.path }) },
      ...(kids.length > 0 ? [{ label: t(expanded ? 'folders.collapse' : 'folders.expand'), icon: expanded ? 'chevron-up' : 'chevron-down',
        onSelect: () => toggle(node.path) }] : []),
      { label: t('folders.rescan'), icon: 'refresh', onSelect: () => void rescanFlow() },
    ]);
  return (
    <li>
      <div className={`tree-node${current === node.path ? ' current' : ''}`} style={{ paddingInlineStart: 6 + depth * 14 }}
        title={node.path} data-path={node.path}>
        {kids.length > 0 ? (
          <button type="button" className="twisty" aria-label={t(expanded ? 'folders.collapse' : 'folders.expand')}
            aria-expanded={expanded} onClick={() => toggle(node.path)}>
            <Icon name={expanded ? 'chevron-down' : 'chevron-right'} size={13} />
          </button>
        ) : <span className="twisty-space" />}
        <button type="button" className="tree-label" aria-current={current === node.path ? 'page' : undefined}
          onClick={() => openScope({ folder: node.path })} onDoubleClick={() => kids.length > 0 && toggle(node.path)}
          onContextMenu={menu}>
          <Icon name="folder" size={15} />
          <span className="tree-name">{node.name}</span>
          {typeof node.count === 'number' ? <span className="tree-count">{node.count}</span> : null}
        </button>
      </div>
      {expanded && kids.length > 0 ? (
        <ul>{kids.map((c) => <Node key={c.path} node={c} depth={depth + 1} open={open} toggle={toggle} current={current} />)}</ul>
      ) : null}
    </li>
  );
}

export function FolderTree({ folders }: { folders: string[] }) {
  const t = useT();
  const { libraryVersion, page } = useAppState();
  const scope = useLibraryScope();
  const [tree, setTree] = useState<FolderNode[] | null>(null);
  const [open, setOpen] = useState(readOpen);
  const key = folders.join('\n');
  useEffect(() => {
    let live = true;
    libraryApi.folderTree<FolderNode[]>().then(
      (r) => live && setTree(Array.isArray(r) ? r : []),
      () => live && setTree(null),
    );
    return () => {
      live = false;
    };
  }, [libraryVersion, key]);
  const toggle = (path: string) => {
    setOpen((cur) => {
      const next = new Set(cur);
      if (next.has(path)) next.delete(path);
      else {
        next.add(path);
        requestAnimationFrame(() =>
          document.querySelector(`.folder-tree [data-path="${CSS.escape(path)}"]`)?.scrollIntoView({ block: 'nearest' }));
      }
      try {
        localStorage.setItem(OPEN_KEY, JSON.stringify([...next]));
      } catch {
        /* storage unavailable */
      }
      return next;
    });
  };
  const current = page === 'library' ? scope.folder : null;
  return (
    <ul className="folder-tree" aria-label={t('folders.treeAria')}>
      {treeRoots(folders, tree).map((n) => <Node key={n.path} node={n} depth={0} open={open} toggle={toggle} current={current} />)}
    </ul>
  );
}

export function SidebarFolders() {
  const t = useT();
  const folders = useFolders();
  const [wide, setWide] = useState(() => {
    try {
      return localStorage.getItem(WIDE_KEY) === '1';
    } catch {
      return false;
    }
  });
  const setWideStored = (v: boolean) => {
    setWide(v);
    try {
      localStorage.setItem(WIDE_KEY, v ? '1' : '0');
    } catch {
      /* storage unavailable */
    }
  };
  return (
    <div className={`sidebar-folders${wide && folders.length > 0 ? ' wide' : ''}`}>
      <div className="folders-head">
        <span className="nav-heading">{t('nav.folders')}</span>
        {folders.length > 0 ? (
          <IconButton icon={wide ? 'chevron-down' : 'chevron-up'} size={14} label={t(wide ? 'folders.shrinkArea' : 'folders.expandArea')}
            onClick={() => setWideStored(!wide)} />
        ) : null}
        <IconButton icon="refresh" size={14} label={t('folders.rescan')} onClick={() => void rescanFlow()} />
        <IconButton icon="plus" size={14} label={t('imp.addMenu')} onClick={(e) => {
          const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
          openContextMenu({ preventDefault() {}, clientX: r.left, clientY: r.bottom + 4 } as unknown as MouseEvent, [
            { label: t('folders.add'), icon: 'folder', onSelect: () => void addFolderFlow() },
            { label: t('imp.addFiles'), icon: 'file-plus', onSelect: () => void addFilesFlow() },
          ]);
        }} />
      </div>
      {folders.length === 0 ? (
        <button type="button" className="btn btn-ghost folders-first" onClick={() => void addFolderFlow()}>
          <Icon name="plus" size={15} />{t('folders.addFirst')}
        </button>
      ) : (
        <div className="folders-scroll"><FolderTree folders={folders} /></div>
      )}
    </div>
  );
}

export function FolderManager() {
  const t = useT();
  const folders = useFolders();
  return (
    <div className="folder-manager">
      {folders.length === 0 ? <p className="muted">{t('settings.noFolders')}</p> : (
        <ul>
          {folders.map((p) => (
            <li key={p}>
              <Icon name="folder" size={16} />
              <span className="fm-path" title={p}>{p}</span>
              <IconButton icon="trash" size={15} label={t('settings.removeFolder')} onClick={() => void removeFolderFlow(p)} />
            </li>
          ))}
        </ul>
      )}
      <div className="fm-actions">
        <Button variant="default" icon="plus" onClick={() => void addFolderFlow()}>{t('folders.add')}</Button>
        <Button variant="ghost" icon="refresh" onClick={() => void rescanFlow()}>{t('folders.rescan')}</Button>
      </div>
    </div>
  );
}
