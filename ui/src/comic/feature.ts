// The comic area in the frame's registry. Its screens join it as they are built; the reader
// imports the command wrappers from ./api.
import { lazy } from 'react';
import type { FeatureDefinition } from '../frame/features';
import { t } from '../i18n';
import { startConversion } from './convert/jobs';

export const comicFeature: FeatureDefinition = {
  id: 'comic',
  bookActions: [
    {
      id: 'comic-to-cbz',
      icon: 'download',
      label: (book) => t(book.format === 'folder' ? 'comic.convert.folderToCbz' : 'comic.convert.toCbz'),
      when: (book) => book.kind === 'comic' && ['cbr', 'cb7', 'folder'].includes(String(book.format)),
      run: (book) => void startConversion(book.id, 'cbz'),
    },
    {
      id: 'comic-to-webp',
      icon: 'zoom-out',
      label: 'comic.convert.shrink',
      when: (book) => book.kind === 'comic',
      run: (book) => void startConversion(book.id, 'webp'),
    },
  ],
  Mount: lazy(() => import('./convert/ConvertJobsPanel')),
};
