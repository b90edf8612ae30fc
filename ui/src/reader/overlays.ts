// Invisible companions of every open book (such as the reading-time meter); each gets the book
// and its latest location. Kept apart from the reader so registering does not load it.
import type { ComponentType } from 'react';
import type { ReaderLocation } from './engine';

export type ReaderOverlay = ComponentType<{ bookId: string; location: ReaderLocation | null }>;
const overlays: ReaderOverlay[] = [];
export function addReaderOverlay(overlay: ReaderOverlay) {
  if (!overlays.includes(overlay)) overlays.push(overlay);
}
export const readerOverlays = (): readonly ReaderOverlay[] => overlays;
