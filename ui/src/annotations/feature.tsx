// The annotations area in the frame. Its pages load on first use.
import { lazy } from 'react';
import type { FeatureDefinition } from '../frame/features';
import { nav } from '../stores/appState';

const VocabPage = lazy(() => import('./VocabPage').then((m) => ({ default: m.VocabPage })));

export const annotationsFeature: FeatureDefinition = {
  id: 'annotations',
  pages: [{ id: 'annotations-vocab', icon: 'dictionary', label: 'annotations.vocabTitle', sidebar: true, Component: VocabPage }],
  commands: [
    {
      id: 'annotations-review', icon: 'dictionary', label: 'annotations.cmdReview', keywords: 'vocab flashcard 단어장 복습',
      run: () => nav.go('annotations-vocab'),
    },
  ],
};
