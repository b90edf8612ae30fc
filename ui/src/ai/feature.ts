// The assistant in the frame: its section of the settings page, loaded on first display, and the
// palette entry that opens it. Its reader parts register from ./register with the reader.
import { lazy } from 'react';
import type { FeatureDefinition } from '../frame/features';
import { openAiSettings } from './settings/open';

const AiSettings = lazy(() => import('./settings/AiSettings').then((m) => ({ default: m.AiSettings })));

export const aiFeature: FeatureDefinition = {
  id: 'ai',
  settings: [{ id: 'ai', icon: 'sparkle', title: 'ai.settings.title', desc: 'ai.settings.desc', Component: AiSettings }],
  commands: [{
    id: 'ai-settings',
    icon: 'sparkle',
    label: 'ai.cmd.settings',
    keywords: 'ai claude chatgpt openai gemini ollama lm studio local api key 인공지능 로컬',
    run: openAiSettings,
  }],
};
