import { describe, expect, test } from 'vitest';
import { FIRST_TICKS, buildPick, coverSize, firstQuery, hitLine, type OlHit } from './rules';

const hit: OlHit = {
  key: '/works/OL1W', title: 'Moby Dick', author: 'Herman Melville', year: 1851,
  coverUrl: 'https://covers.example/b/id/5-L.jpg', subjects: ['a', 'b', 'c', 'd', 'e', 'f'],
};

describe('online search dialog', () => {
  test('first query and result lines', () => {
    expect(firstQuery('Moby Dick', 'Herman Melville')).toBe('Moby Dick Herman Melville');
    expect(firstQuery('Moby Dick', '')).toBe('Moby Dick');
    expect(firstQuery('Moby Dick', null)).toBe('Moby Dick');
    expect(hitLine(hit)).toBe('Herman Melville · 1851');
    expect(hitLine({ ...hit, author: null })).toBe('1851');
    expect(hitLine({ ...hit, year: null, author: null })).toBe('');
    expect(coverSize(hit.coverUrl, 'S')).toBe('https://covers.example/b/id/5-S.jpg');
    expect(coverSize(null, 'M')).toBeNull();
  });

  test('the pick follows the ticks', () => {
    expect(buildPick(hit, FIRST_TICKS)).toEqual({
      key: '/works/OL1W', title: 'Moby Dick', author: 'Herman Melville', coverUrl: hit.coverUrl, description: true, tags: [],
    });
    expect(buildPick(hit, { title: false, author: false, cover: false, description: false, tags: true })).toEqual({
      key: '/works/OL1W', title: null, author: null, coverUrl: null, description: false, tags: ['a', 'b', 'c', 'd', 'e'],
    });
  });
});
