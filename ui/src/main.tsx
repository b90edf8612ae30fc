import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { invoke } from './api/bridge';
import { App } from './frame/App';
import { applyStartSettings } from './i18n/start';
import './frame/frame.css';

await applyStartSettings(await invoke<Record<string, unknown>>('get_settings').catch(() => ({})));

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
