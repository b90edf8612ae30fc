// The annotations area in the frame. Its pages and settings sections load on first use.
import { lazy } from 'react';
import type { FeatureDefinition } from '../frame/features';
import { nav } from '../stores/appState';
import { uiSettings, updateUiSettings } from '../stores/settings';

const HighlightsPage = lazy(() => import('./HighlightsPage').then((m) => ({ default: m.HighlightsPage })));
const VocabPage = lazy(() => import('./VocabPage').then((m) => ({ default: m.VocabPage })));
// Both settings sections come from one module.
const sections = () => import('./settingsSections');
const DictionarySettings = lazy(() => sections().then((m) => ({ default: m.DictionarySettings })));
const ReadingAidsSettings = lazy(() => sections().then((m) => ({ default: m.ReadingAidsSettings })));

export const annotationsFeature: FeatureDefinition = {
  id: 'annotations',
  pages: [
    { id: 'annotations-highlights', icon: 'highlighter', label: 'annotations.pageTitle', sidebar: true, Component: HighlightsPage },
    { id: 'annotations-vocab', icon: 'dictionary', label: 'annotations.vocabTitle', sidebar: false, Component: VocabPage },
  ],
  settings: [
    { id: 'annotations-dict', icon: 'dictionary', title: 'annotations.sec.dict', desc: 'annotations.sec.dictDesc', Component: DictionarySettings },
    { id: 'annotations-aids', icon: 'highlighter', title: 'annotations.sec.aids', desc: 'annotations.sec.aidsDesc', Component: ReadingAidsSettings },
  ],
  commands: [
    {
      id: 'annotations-review', icon: 'dictionary', label: 'annotations.cmdReview', keywords: 'vocab flashcard 단어장 복습',
      run: () => nav.go('annotations-vocab'),
    },
    {
      id: 'annotations-ruler', icon: 'highlighter', label: 'annotations.cmdRuler', keywords: 'ruler focus 리딩 룰러',
      run: () => updateUiSettings({ annotations: { ruler: !uiSettings().annotations.ruler } }),
    },
  ],
};
