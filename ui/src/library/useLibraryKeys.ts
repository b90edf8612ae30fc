// The library's keys: on an item, moving the focus through the grid or list, selecting, opening
// and the book menu; on the page, select all, clear the selection and delete.
import { useCallback, useEffect, type KeyboardEvent, type MouseEvent as ReactMouseEvent, type RefObject } from 'react';
import { actions, openBookMenu } from './actions';
import { moveFocus, selectAll } from './logic';
import { clearSelection, selection, setSelection } from './store';
import { BookList } from './bookList';
import type { BookListItem } from './types';

interface LibraryKeysInput {
  itemsRef: RefObject<BookList | null>;
  focusRef: RefObject<number>;
  ctxRef: RefObject<{ collectionId: number | null }>;
  columns: number;
  pageRows: number;
  trashMode: boolean;
  focusIndex: (i: number) => void;
  onToggle: (e: ReactMouseEvent | KeyboardEvent, book: BookListItem, index: number) => void;
}

/** Installs the page-wide keys and answers the items' key handler. */
export function useLibraryKeys(input: LibraryKeysInput) {
  const { itemsRef, focusRef, ctxRef, columns, pageRows, trashMode, focusIndex, onToggle } = input;
  const onKey = useCallback((e: KeyboardEvent, index: number) => {
    const list = itemsRef.current ?? BookList.empty;
    const book = list.get(index);
    if (!book) return;
    if (e.key === 'ArrowUp' && index < columns) {
      e.preventDefault();
      document.querySelector<HTMLElement>('[data-library-search]')?.focus();
      return;
    }
    const next = moveFocus(e.key, index, list.length, columns, pageRows);
    if (next !== null) {
      e.preventDefault();
      focusIndex(next);
    } else if (e.key === ' ') {
      e.preventDefault();
      onToggle(e, book, index);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (!book.deletedAt && !trashMode) actions.open(book.id);
    } else if (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) {
      e.preventDefault();
      const item = (e.target as HTMLElement).closest('[data-library-item]') ?? (e.currentTarget as HTMLElement);
      const r = item.getBoundingClientRect();
      openBookMenu({ preventDefault() {}, clientX: r.left + 20, clientY: r.top + 20 } as unknown as MouseEvent, book, ctxRef.current);
    }
    // The refs and the toggle stay the same for the page's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [columns, pageRows, focusIndex, trashMode]);

  // Page-wide keys: select all, clear, delete.
  useEffect(() => {
    const onKeyDown = (e: globalThis.KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const el = e.target as HTMLElement | null;
      if (el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable)) return;
      if (document.querySelector('.dialog-backdrop, .welcome, .palette')) return;
      const list = itemsRef.current ?? BookList.empty;
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'a') {
        e.preventDefault();
        setSelection(selectAll(list.ids));
      } else if (e.key === 'Escape' && selection().ids.size > 0) {
        e.preventDefault();
        clearSelection();
      } else if (e.key === 'Delete') {
        const focused = list.get(focusRef.current);
        const ids = selection().ids.size > 0 ? [...selection().ids] : focused ? [focused.id] : [];
        if (ids.length > 0) {
          e.preventDefault();
          document.dispatchEvent(new CustomEvent('lx-delete', { detail: ids }));
        }
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return onKey;
}
