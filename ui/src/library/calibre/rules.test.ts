import { describe, expect, test } from 'vitest';
import { calibreErrorKey, syncMessage } from './rules';

const zero = { books: 3, matched: 3, tagged: 1, rated: 0, finished: 0, imported: 0, tagsAdded: 0, tagsRemoved: 0 };

describe('calibre rows', () => {
  test('sync messages', () => {
    expect(syncMessage(zero)).toEqual({ key: 'lib.set.calibreUpToDate' });
    expect(syncMessage({ ...zero, imported: 2, tagsRemoved: 1 })).toEqual({
      key: 'lib.set.calibreSynced', values: { books: 2, added: 0, removed: 1 },
    });
  });
  test('a missing database reads as the section message', () => {
    expect(calibreErrorKey('No Calibre library (metadata.db) found in this folder')).toBe('lib.set.calibreNoDb');
    expect(calibreErrorKey('database disk image is malformed')).toBeNull();
  });
});
