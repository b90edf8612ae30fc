// Where sections of the settings page stand, and what the index shows.
import { describe, expect, it } from 'vitest';
import { currentSection, sectionOrder, settingsIndex } from './layout';

const titles: Record<string, string> = {
  'settings.group.about': 'About', 'settings.sec.about': 'About',
  'settings.group.library': 'Library', 'settings.sec.library': 'Library folders',
};
const title = (k: string) => titles[k] ?? k;
const sec = (id: string) => ({ id, icon: 'info', title: `settings.sec.${id}` });

describe('section order', () => {
  it.each([
    ['appearance', 1], ['window', 2], ['shortcuts', 3], ['reading', 101], ['comic', 104], ['tts', 201],
    ['lib-privacy', 304], ['connect-update', 404], ['about', 501], ['something-new', 490],
  ])('%s stands at %i', (id, order) => {
    expect(sectionOrder(id)).toBe(order);
  });
});

describe('index', () => {
  it('groups sections in order, leaves out empty groups, and drops a title a lone section repeats', () => {
    const index = settingsIndex(
      ['about', 'lib-goals', 'appearance', 'library', 'something-new', 'annotations-dict', 'reading', 'window'].map(sec), title);
    expect(index.map((g) => [g.id, g.title, g.sections.map((s) => s.id)])).toEqual([
      ['general', 'settings.group.general', ['appearance', 'window']],
      ['reading', 'settings.group.reading', ['reading', 'annotations-dict']],
      ['library', 'settings.group.library', ['library', 'lib-goals']],
      ['connect', 'settings.group.connect', ['something-new']],
      ['about', null, ['about']],
    ]);
  });

  it('keeps the title of a group whose lone section has another title', () => {
    expect(settingsIndex([sec('library')], title)[0].title).toBe('settings.group.library');
  });
});

describe('the section the index marks', () => {
  // Visual order differs from this list's order, as the page lays sections out by order number.
  const tops = (...t: [string, number][]) => t.map(([id, top]) => ({ id, top }));
  it.each([
    ['at the start, before any top passes the line', tops(['reading', 900], ['appearance', 40], ['window', 500]), false, 'appearance'],
    ['the last top above the line', tops(['comic', -900], ['lib-tools', -20], ['library', -600], ['about', 800]), false, 'lib-tools'],
    ['a top exactly on the line', tops(['a', -10], ['b', 200]), false, 'b'],
    ['scrolled to the end: the last, though it never reaches the line', tops(['calibre', -300], ['about', 500]), true, 'about'],
    ['nothing', tops(), false, null],
  ] as const)('%s', (_, list, atEnd, want) => {
    expect(currentSection(list, 200, atEnd)).toBe(want);
  });
});
