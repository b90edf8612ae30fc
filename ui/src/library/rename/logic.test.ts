import { describe, expect, it } from 'vitest';
import { initialPattern, readPreview, renamable, renamedNotice, renamePresets, type RenameItem } from './logic';

const t = (key: string, p?: Record<string, unknown>) => (p ? `${key}:${JSON.stringify(p)}` : key);

describe('rename dialog rules', () => {
  it('opens with the stored pattern or the translated volume preset', () => {
    const presets = renamePresets((k) => ({ 'lib.presetVolume': 'V', 'lib.presetEpisode': 'E' })[k] ?? k);
    expect(presets).toEqual(['V', '{author} - {title}', '{title}', '{title} ({author})', 'E']);
    expect([initialPattern('', presets), initialPattern(undefined, presets), initialPattern('{title}!', presets)])
      .toEqual(['V', 'V', '{title}!']);
  });
  it('sends only items without a conflict, as the preview gave them', () => {
    const items: RenameItem[] = [
      { id: 'a', from: 'a.epub', to: 'A.epub', conflict: null },
      { id: 'b', from: 'b.epub', to: 'b.epub', conflict: 'same' },
      { id: 'c', from: 'c.epub', to: 'A.epub', conflict: 'duplicate' },
    ];
    expect(renamable(items)).toEqual([items[0]]);
    expect(renamable(null)).toEqual([]);
    expect(readPreview([...items, { id: 1 }, null])).toEqual(items);
    expect(readPreview('nope')).toEqual([]);
  });
  it.each([
    [{ renamed: 3, failed: ['x'] }, 'lib.renamed:{"count":3} · lib.renameFailed:{"count":1}'],
    [{ renamed: 2, failed: [] }, 'lib.renamed:{"count":2}'],
    [null, 'lib.renamed:{"count":0}'],
  ])('notice for %j', (result, text) => {
    expect(renamedNotice(t, result)).toBe(text);
  });
});
