// Offers the rename dialog to the book and selection menus; the dialog loads on first use.
import { useEffect } from 'react';
import { setBookDialogs } from '../actions';

export function RenameMount() {
  useEffect(() => {
    setBookDialogs({ rename: (ids) => void import('./RenameDialog').then((m) => m.openRenameDialog(ids)) });
  }, []);
  return null;
}
