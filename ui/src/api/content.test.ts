import { afterEach, describe, expect, it, vi } from 'vitest';
import { coverUrl, fileUrl, pageUrl, resourceUrl } from './content';

afterEach(() => {
  delete window.__ORVEL_DESKTOP__;
});

describe('content addresses', () => {
  it('coverUrl adds the version only when it is not 0', () => {
    expect(coverUrl('abc', 0)).toBe('/orvel/cover/abc');
    expect(coverUrl('abc')).toBe('/orvel/cover/abc');
    expect(coverUrl('abc', 7)).toBe('/orvel/cover/abc?v=7');
  });

  it('uses the orvel scheme on the desktop shell', () => {
    window.__ORVEL_DESKTOP__ = { invoke: vi.fn(), listen: vi.fn(), contentBase: 'orvel://localhost/orvel/' };
    expect(coverUrl('abc', 3)).toBe('orvel://localhost/orvel/cover/abc?v=3');
    expect(fileUrl('abc')).toBe('orvel://localhost/orvel/file/abc');
    expect(pageUrl('abc', 4)).toBe('orvel://localhost/orvel/page/abc/4');
    expect(resourceUrl('abc', 'OEBPS/img/a.png')).toBe('orvel://localhost/orvel/res/abc/OEBPS/img/a.png');
  });
});
