// The library screens as the tests find their way around them.
import { server } from './app.mjs';

/** The book cards of the library window. */
export const cards = (page) => page.locator('.lib-window [data-library-item]');
/** The card of the book whose title holds `title`. */
export const card = (page, title) => cards(page).filter({ hasText: title });

export const mainNav = (page) => page.getByRole('navigation', { name: 'Main navigation' });

/** Clicks the main navigation's entry named exactly `name`. */
export const goTo = (page, name) => mainNav(page).getByRole('button', { name, exact: true }).click();

/** Goes to the library from the main navigation and waits for its cards, or for the card of `title`. */
export async function showLibrary(page, title) {
  await goTo(page, 'Library');
  await (title ? card(page, title) : cards(page).first()).waitFor();
}

/** Loads the interface in `page` afresh and goes to the library, waiting for the card of `title`. */
export async function openLibrary(page, title) {
  await page.goto(server.url);
  await showLibrary(page, title);
}
