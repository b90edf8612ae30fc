import { afterEach, describe, expect, it, vi } from 'vitest';
import { contentUrl, invoke } from './bridge';

afterEach(() => {
  vi.restoreAllMocks();
  delete window.__ORVEL_DESKTOP__;
});

describe('bridge', () => {
  it('posts commands to the browser bridge and rejects with the error text', async () => {
    const fetchMock = vi.fn().mockResolvedValueOnce(new Response('{"a":1}', { status: 200 }))
      .mockResolvedValueOnce(new Response('{"error":"Command x not found"}', { status: 400 }));
    vi.stubGlobal('fetch', fetchMock);
    await expect(invoke('get_settings')).resolves.toEqual({ a: 1 });
    expect(fetchMock.mock.calls[0][0]).toBe('/ipc/get_settings');
    await expect(invoke('x')).rejects.toBe('Command x not found');
  });

  it('sends the token the served page names in a header', async () => {
    const meta = document.createElement('meta');
    meta.name = 'orvel-token';
    meta.content = 'abc123';
    document.head.appendChild(meta);
    const fetchMock = vi.fn().mockResolvedValue(new Response('null', { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    try {
      await invoke('get_settings');
      expect((fetchMock.mock.calls[0][1] as RequestInit).headers).toMatchObject({ 'X-Orvel-Token': 'abc123' });
    } finally {
      meta.remove();
    }
  });

  it('hands raw-byte answers over as an ArrayBuffer', async () => {
    const bytes = new Uint8Array([82, 73, 70, 70]);
    vi.stubGlobal('fetch', vi.fn().mockResolvedValue(
      new Response(bytes, { status: 200, headers: { 'Content-Type': 'application/octet-stream' } })));
    const answer = await invoke<ArrayBuffer>('audio_synthesize', {});
    expect(new Uint8Array(answer)).toEqual(bytes);
  });

  it('uses the desktop bridge when the shell provides one', async () => {
    const d = { invoke: vi.fn().mockResolvedValue(42), listen: vi.fn(), contentBase: 'orvel://localhost/orvel/' };
    window.__ORVEL_DESKTOP__ = d;
    await expect(invoke('get_settings', { a: 1 })).resolves.toBe(42);
    expect(d.invoke).toHaveBeenCalledWith('get_settings', { a: 1 });
    expect(contentUrl('cover/abc')).toBe('orvel://localhost/orvel/cover/abc');
  });
});
