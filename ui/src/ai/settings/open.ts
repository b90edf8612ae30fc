// Opening the settings page at the assistant's section (the palette entry, the panel's links).
import { nav } from '../../stores/appState';
import { scrollBehavior } from '../../theme';

/** The section's element inside the settings page. */
export const AI_SETTINGS_ELEMENT = 'set-ai';
/** Time for the settings page to lay out before it is scrolled. */
const SCROLL_DELAY_MS = 80;
/**
 * The page loads its sections' code on first display and fonts arrive for the new text; each
 * makes the page above this section grow, so the scroll is repeated while late layout moves it.
 */
const RETRY_MS = 50;
const SETTLE_MS = 500;
const GIVE_UP_MS = 3000;

function scrollToSection(waited = 0, scrolled = false) {
  const el = document.getElementById(AI_SETTINGS_ELEMENT);
  // The section's title and description stand above the element.
  const target = el?.closest<HTMLElement>('[data-section]') ?? el;
  const settled = !!target && document.querySelector('.settings-page .settings-loading') === null
    && document.fonts?.status !== 'loading';
  if (target && (settled || waited >= GIVE_UP_MS)) {
    const scroller = target.closest('.settings-scroll');
    const offset = scroller ? Math.abs(target.getBoundingClientRect().top - scroller.getBoundingClientRect().top) : 0;
    if (scrolled && offset < 2) return;
    target.scrollIntoView({ behavior: scrolled ? 'auto' : scrollBehavior(), block: 'start' });
    if (waited < GIVE_UP_MS) setTimeout(() => scrollToSection(waited + SETTLE_MS, true), SETTLE_MS);
  } else if (waited < GIVE_UP_MS) setTimeout(() => scrollToSection(waited + RETRY_MS, scrolled), RETRY_MS);
}

export function openAiSettings() {
  nav.go('settings');
  setTimeout(() => scrollToSection(), SCROLL_DELAY_MS);
}
