// The sidebar's collections: one entry per collection with its count, a menu per entry,
// dropping books on a manual collection and dragging a collection to reorder.
import { useEffect, useRef, useState, type DragEvent } from 'react';
import { libraryApi } from '../api';
import { openContextMenu, type MenuEntry } from '../../controls/contextMenu';
import { confirmDialog } from '../../controls/dialogs';
import { IconButton } from '../../controls/controls';
import { Icon } from '../../controls/icons';
import { showToast } from '../../controls/toasts';
import { t, useT } from '../../i18n';
import { nav, useAppState } from '../../stores/appState';
import { setBookDialogs, showSnack } from '../actions';
import { errorText } from '../flows';
import { clearScope, libraryScope, openScope, useLibraryScope } from '../store';
import { openCollectionDialog } from './CollectionDialog';
import { openCollectionPicker } from './Picker';
import { dropOrder, swapOrder, type CollectionInfo } from './rules';
import {
  collections, reloadCollections, reloadSecretStatus, useCollections, useSecretStatus,
} from './store';
import { openUnlockDialog } from '../privacy/UnlockDialog';
import './collections.css';

export const BOOKS_MIME = 'application/x-orvel-books';
export const COLLECTION_MIME = 'application/x-orvel-collection';

export const collectionIcon = (c: Pick<CollectionInfo, 'secret' | 'smart'>) =>
  c.secret ? 'lock' : c.smart ? 'sparkle' : 'folder';

async function attempt<T>(step: () => Promise<T>): Promise<{ ok: true; value: T } | { ok: false }> {
  try {
    return { ok: true, value: await step() };
  } catch (e) {
    showToast(errorText(e), 'error');
    return { ok: false };
  }
}

/** Adds books to a collection, with the notice that undoes it. */
export async function addBooksTo(c: CollectionInfo, ids: string[], shown?: number) {
  const r = await attempt(() => libraryApi.addToCollection(c.id, ids));
  if (!r.ok) return false;
  await reloadCollections();
  showSnack(t('lib.addedTo', { name: c.name, count: shown ?? Number(r.value ?? 0) }), {
    label: t('lib.undo'),
    run: () =>
      void libraryApi.removeFromCollection(c.id, ids)
        .catch((e) => showToast(errorText(e), 'error'))
        .finally(() => {
          void reloadCollections();
          nav.refresh();
        }),
  });
  nav.refresh();
  return true;
}

async function sendOrder(ids: number[]) {
  if ((await attempt(() => libraryApi.reorderCollections(ids))).ok) await reloadCollections();
}

async function setCollectionSecret(c: CollectionInfo) {
  if (!(await attempt(() => libraryApi.updateCollection(c.id, { secret: !c.secret }))).ok) return;
  await reloadCollections();
  nav.refresh();
}

async function deleteCollection(c: CollectionInfo) {
  const ok = await confirmDialog({
    title: t('lib.deleteCollectionTitle', { name: c.name }), body: t('lib.deleteCollectionBody'),
    confirm: t('lib.delete'), danger: true,
  });
  if (!ok || !(await attempt(() => libraryApi.deleteCollection(c.id))).ok) return;
  if (libraryScope().collectionId === c.id) clearScope();
  await reloadCollections();
  nav.refresh();
}

async function lockNow() {
  if (!(await attempt(() => libraryApi.secretLock())).ok) return;
  await reloadSecretStatus();
  await reloadCollections();
  nav.refresh();
}

function entryMenu(c: CollectionInfo, index: number, list: CollectionInfo[], hasPassword: boolean): MenuEntry[] {
  const ids = list.map((x) => x.id);
  const items: MenuEntry[] = [
    { label: t('lib.open'), icon: 'book', onSelect: () => openScope({ collectionId: c.id }) },
    { label: `${t('lib.editCollection')}…`, icon: 'settings', onSelect: () => openCollectionDialog({ collection: c }) },
  ];
  const up = swapOrder(ids, index, -1);
  if (up) items.push({ label: t('lib.moveUp'), icon: 'chevron-up', onSelect: () => void sendOrder(up) });
  const down = swapOrder(ids, index, 1);
  if (down) items.push({ label: t('lib.moveDown'), icon: 'chevron-down', onSelect: () => void sendOrder(down) });
  if (hasPassword) {
    items.push({ label: t(c.secret ? 'lib.makePublic' : 'lib.makeSecret'), icon: c.secret ? 'eye-off' : 'lock',
      onSelect: () => void setCollectionSecret(c) });
  }
  items.push('separator');
  items.push({ label: t('lib.deleteCollection'), icon: 'trash', danger: true, onSelect: () => void deleteCollection(c) });
  return items;
}

function readBooks(e: DragEvent): string[] | null {
  const raw = e.dataTransfer.getData(BOOKS_MIME);
  if (!raw) return null;
  try {
    const ids: unknown = JSON.parse(raw);
    return Array.isArray(ids) ? ids.filter((x): x is string => typeof x === 'string') : null;
  } catch {
    return null;
  }
}

function CollectionEntry({ c, index, list, current, hasPassword }: {
  c: CollectionInfo; index: number; list: CollectionInfo[]; current: boolean; hasPassword: boolean;
}) {
  const [over, setOver] = useState(false);
  // Entering a child fires leave on the parent; the depth keeps the mark steady.
  const depth = useRef(0);
  const accepts = (e: DragEvent) => {
    const types = [...e.dataTransfer.types];
    if (types.includes(COLLECTION_MIME)) return 'move' as const;
    if (types.includes(BOOKS_MIME) && !c.smart) return 'copy' as const;
    return null;
  };
  const onDragOver = (e: DragEvent) => {
    const kind = accepts(e);
    if (!kind) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = kind;
  };
  const onDrop = (e: DragEvent) => {
    depth.current = 0;
    setOver(false);
    const kind = accepts(e);
    if (!kind) return;
    e.preventDefault();
    if (kind === 'move') {
      const moved = Number(e.dataTransfer.getData(COLLECTION_MIME));
      const order = Number.isInteger(moved) ? dropOrder(list.map((x) => x.id), moved, c.id) : null;
      if (order) void sendOrder(order);
      return;
    }
    const ids = readBooks(e);
    if (ids && ids.length > 0) void addBooksTo(c, ids);
  };
  return (
    <li>
      <button type="button" className={`nav-item lx-colnav-item${current ? ' current' : ''}${over ? ' drop-target' : ''}`}
        aria-current={current ? 'page' : undefined} title={c.smart ? t('lib.smartHint') : c.name}
        data-collection-id={c.id} draggable
        onClick={() => openScope({ collectionId: c.id })}
        onContextMenu={(e) => openContextMenu(e, entryMenu(c, index, list, hasPassword))}
        onDragStart={(e) => {
          e.dataTransfer.setData(COLLECTION_MIME, String(c.id));
          e.dataTransfer.effectAllowed = 'move';
        }}
        onDragEnter={(e) => {
          if (!accepts(e)) return;
          depth.current++;
          setOver(true);
        }}
        onDragLeave={() => {
          depth.current = Math.max(0, depth.current - 1);
          if (depth.current === 0) setOver(false);
        }}
        onDragOver={onDragOver} onDrop={onDrop}>
        <Icon name={collectionIcon(c)} size={18} />
        <span className="nav-label">{c.name}</span>
        <span className="lx-colnav-count">{c.count}</span>
      </button>
    </li>
  );
}

function openNewMenu(e: { clientX: number; clientY: number; preventDefault: () => void }) {
  openContextMenu(e as unknown as MouseEvent, [
    { label: t('lib.newCollection'), icon: 'folder', onSelect: () => openCollectionDialog({ smart: false }) },
    { label: t('lib.newSmartCollection'), icon: 'sparkle', onSelect: () => openCollectionDialog({ smart: true }) },
  ]);
}

export function CollectionsNav() {
  const tr = useT();
  const list = useCollections();
  const secret = useSecretStatus();
  const { page, libraryVersion } = useAppState();
  const scope = useLibraryScope();

  useEffect(() => {
    setBookDialogs({ addToCollection: (ids) => openCollectionPicker(ids) });
    const onEdit = (e: Event) => {
      const id = (e as CustomEvent<number>).detail;
      const c = collections().find((x) => x.id === id);
      if (c) openCollectionDialog({ collection: c });
    };
    document.addEventListener('lx-edit-collection', onEdit);
    return () => document.removeEventListener('lx-edit-collection', onEdit);
  }, []);

  useEffect(() => {
    void reloadCollections();
    void reloadSecretStatus();
  }, [libraryVersion]);

  return (
    <section className="lx-colnav" data-collections aria-label={tr('lib.collections')}>
      <div className="lx-colnav-head">
        <span className="nav-heading lx-colnav-title">{tr('lib.collections')}</span>
        {secret.hasPassword ? (
          secret.unlocked ? (
            <IconButton icon="eye-off" size={15} label={tr('lib.lockNow')} onClick={() => void lockNow()} />
          ) : (
            <IconButton icon="lock" size={15} label={tr('lib.unlockSecret')}
              onClick={() => openUnlockDialog()} />
          )
        ) : null}
        <IconButton icon="plus" size={15} label={tr('lib.newCollection')} aria-haspopup="menu"
          onClick={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            openNewMenu({ clientX: r.left, clientY: r.bottom + 4, preventDefault: () => e.preventDefault() });
          }} />
      </div>
      {list.length === 0 ? (
        <button type="button" className="lx-colnav-first" onClick={() => openCollectionDialog({ smart: false })}>
          <Icon name="plus" size={16} />
          <span>{tr('lib.firstCollection')}</span>
        </button>
      ) : (
        <ul className="nav-group lx-colnav-list">
          {list.map((c, i) => (
            <CollectionEntry key={c.id} c={c} index={i} list={list} hasPassword={secret.hasPassword}
              current={page === 'library' && scope.collectionId === c.id} />
          ))}
        </ul>
      )}
    </section>
  );
}
