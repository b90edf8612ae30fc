import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../api/bridge', async (orig) => ({ ...(await orig<typeof import('../../api/bridge')>()), invoke: async () => null }));

const settings = await import('../../stores/settings');
const { applyComicOptions, bookKey, effectiveComicOptions } = await import('./options');

beforeEach(() => {
  localStorage.clear();
  settings.resetUiSettingsForTests();
});

describe('comic options', () => {
  it('lays the book’s own changes over the global groups', () => {
    settings.updateUiSettings({ comic: { direction: 'rtl' }, comicExt: { crop: true } });
    localStorage.setItem(bookKey('b1'), JSON.stringify({ fit: 'width', offset: true, direction: 'sideways', gap: 'x' }));
    expect(effectiveComicOptions('b1')).toMatchObject({ direction: 'rtl', fit: 'width', crop: true, offset: true, panelView: false, gap: 0 });
    localStorage.setItem(bookKey('b2'), '{not json');
    expect(effectiveComicOptions('b2')).toMatchObject({ direction: 'rtl', fit: 'screen', offset: false });
  });

  it('makes layout choices the defaults of other books; adjustments, offset and panel view stay with the book', () => {
    applyComicOptions('b1', { direction: 'vertical', split: true, brightness: 1.2, offset: true, panelView: true });
    expect(JSON.parse(localStorage.getItem(bookKey('b1'))!)).toEqual({ direction: 'vertical', split: true, brightness: 1.2, offset: true, panelView: true });
    expect(settings.uiSettings().comic.direction).toBe('vertical');
    expect(settings.uiSettings().comicExt).toMatchObject({ split: true, brightness: 1 });
    expect(effectiveComicOptions('b2')).toMatchObject({ direction: 'vertical', split: true, brightness: 1, offset: false, panelView: false });
  });
});
