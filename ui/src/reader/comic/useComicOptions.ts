// The comic options of one book: stored for the book on every change, announced to the panels,
// and following changes of the global groups.
import { useCallback, useEffect, useState } from 'react';
import { useUiSettings } from '../../stores/settings';
import { OPT_EVENT, STATE_EVENT, applyComicOptions, effectiveComicOptions, type ComicOptions } from './options';

export function useComicOptions(bookId: string) {
  const settings = useUiSettings();
  const [opts, setOpts] = useState<ComicOptions>(() => effectiveComicOptions(bookId));
  const change = useCallback((patch: Partial<ComicOptions>) => {
    applyComicOptions(bookId, patch);
    setOpts(effectiveComicOptions(bookId));
  }, [bookId]);
  useEffect(() => {
    const onOpt = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      if (detail && typeof detail === 'object') change(detail as Partial<ComicOptions>);
    };
    window.addEventListener(OPT_EVENT, onOpt);
    return () => window.removeEventListener(OPT_EVENT, onOpt);
  }, [change]);
  useEffect(() => {
    window.dispatchEvent(new CustomEvent(STATE_EVENT, { detail: { bookId, opts } }));
  }, [bookId, opts]);
  // Changes of the global groups (another book's choice, the settings page) reach this book too.
  useEffect(() => setOpts(effectiveComicOptions(bookId, settings)), [bookId, settings]);
  return { opts, change };
}
