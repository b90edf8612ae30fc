import { describe, expect, it } from 'vitest';
import { openingPages } from './openingPages';

describe('opening pages', () => {
  it.each([
    ['no saved place', null, 10, false, [0]],
    ['a saved page', 'i:4', 10, false, [4]],
    ['a saved half of a split page', 'i:4:2', 10, false, [4]],
    ['two-page mode takes the next page too', 'i:4', 10, true, [4, 5]],
    ['two-page mode at the last page', 'i:9', 10, true, [9]],
    ['a place past the end', 'i:40', 10, false, [9]],
    ['a book without pages', 'i:0', 0, true, []],
  ])('%s', (_, position, count, double, pages) => {
    expect(openingPages(position, count, double)).toEqual(pages);
  });
});
