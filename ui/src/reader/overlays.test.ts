import { describe, expect, it } from 'vitest';
import { readerFeatures, registerReaderFeature } from './overlays';

describe('reader features', () => {
  it('keep one order whatever order their code registers in, and register once', () => {
    for (const id of ['ai', 'connect', 'someday', 'comic', 'library-reading-time', 'audio', 'annotations', 'ai']) {
      registerReaderFeature({ id });
    }
    expect(readerFeatures().map((f) => f.id)).toEqual(['library-reading-time', 'comic', 'annotations', 'audio', 'connect', 'ai', 'someday']);
  });
});
