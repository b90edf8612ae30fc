// The read-aloud area's entries in the frame: its two settings sections, which load together on
// first display, and the palette command that opens the Voices section.
import { lazy } from 'react';
import type { FeatureCommand, FeatureSettingsSection } from '../frame/features';
import { nav } from '../stores/appState';
import { scrollBehavior } from '../theme';

const sections = () => import('./settingsSections');
const VoicesSection = lazy(() => sections().then((m) => ({ default: m.VoicesSection })));
const AudioAdvancedSection = lazy(() => sections().then((m) => ({ default: m.AudioAdvancedSection })));

export const audioSettingsSections: FeatureSettingsSection[] = [
  { id: 'audio-voices', icon: 'headphones', title: 'audio.sec.voices', desc: 'audio.sec.voicesDesc', Component: VoicesSection },
  { id: 'audio-advanced', icon: 'volume', title: 'audio.sec.advanced', desc: 'audio.sec.advancedDesc', Component: AudioAdvancedSection },
];

/** The settings page's element of the Voices section. */
const VOICES_ELEMENT = 'settings-sec-audio-voices';
/** Time for the settings page to lay out before it is scrolled. */
const SCROLL_DELAY_MS = 120;
/**
 * The first opening of the settings page loads its code, the areas' sections above this one load
 * theirs, and fonts arrive for the new text; each makes the page above the section grow, so
 * scrolling before they stand would land beside the section.
 */
const RETRY_MS = 50;
const GIVE_UP_MS = 3000;

/** Scrolls to the section once the page stands, and again while late layout still moves it. */
function scrollToVoices(waited = 0, scrolled = false) {
  const el = document.getElementById(VOICES_ELEMENT);
  const settled = el !== null && document.querySelector('.settings-page .settings-loading') === null
    && document.fonts?.status !== 'loading';
  if (el && (settled || waited >= GIVE_UP_MS)) {
    const scroller = el.closest('.settings-scroll');
    const offset = scroller ? Math.abs(el.getBoundingClientRect().top - scroller.getBoundingClientRect().top) : 0;
    // Already in place after an earlier scroll: done.
    if (scrolled && offset < 2) return;
    el.scrollIntoView({ behavior: scrolled ? 'auto' : scrollBehavior(), block: 'start' });
    if (waited < GIVE_UP_MS) setTimeout(() => scrollToVoices(waited + 500, true), 500);
  } else if (waited < GIVE_UP_MS) setTimeout(() => scrollToVoices(waited + RETRY_MS, scrolled), RETRY_MS);
}

export const voicesCommand: FeatureCommand = {
  id: 'audio-voices',
  icon: 'headphones',
  label: 'audio.cmd.voices',
  keywords: 'tts voice neural 음성 읽어주기',
  run: () => {
    nav.go('settings');
    setTimeout(() => scrollToVoices(), SCROLL_DELAY_MS);
  },
};
