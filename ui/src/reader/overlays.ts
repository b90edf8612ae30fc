// What areas add to every open book: side panels (highlights, comic adjustments) and overlays
// (reading aids, the reading-time meter). Kept apart from the reader so that registering does
// not load it.
import type { ComponentType } from 'react';
import type { ReadAloudEngine } from '../speech/engine';
import type { ReaderLocation } from './text/engine';
import type { OpenedBook, ReaderHandle } from './text/TextView';

/** What an area's reader panel or overlay is given. */
export interface ReaderContext {
  opened: OpenedBook;
  handle: ReaderHandle | null;
  location: ReaderLocation | null;
  stage: HTMLElement | null;
  barsVisible: boolean;
  closePanel: () => void;
  /** The book's read-aloud engine (the reader screen always hands it over). */
  tts?: ReadAloudEngine;
  /** Opens the read-aloud bar and plays or pauses with the current view's sentences. */
  toggleTts?: () => void;
  /** Shows or hides the reader's bars. */
  toggleBars?: () => void;
  /** Opens an area's panel by its id (the reader screen always hands these over). */
  openPanel?: (id: string) => void;
  /** Leaves the book, as the back button does. */
  closeReader?: () => void;
}
export interface ReaderFeature {
  id: string;
  panels?: {
    id: string; icon: string; label: string; kinds: string[]; Component: ComponentType<{ ctx: ReaderContext }>;
    /** The key that opens it, as shown in its button's tooltip. */
    shortcut?: string;
  }[];
  Overlay?: ComponentType<{ ctx: ReaderContext }>;
  /** Keys of the area while this reader has the keyboard; true when the key was used. */
  onKey?: (e: KeyboardEvent, ctx: ReaderContext) => boolean;
}
const features: ReaderFeature[] = [];
export function registerReaderFeature(f: ReaderFeature) {
  if (!features.some((x) => x.id === f.id)) features.push(f);
}
export const readerFeatures = (): readonly ReaderFeature[] => features;
