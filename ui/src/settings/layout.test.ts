// Where sections of the settings page stand, and what the index shows.
import { describe, expect, it } from 'vitest';
import { sectionOrder, settingsIndex } from './layout';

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
