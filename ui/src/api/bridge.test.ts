import { afterEach, describe, expect, it, vi } from 'vitest';
import { FIRST_ITEMS, contentUrl, invoke, invokeList, nextTask } from './bridge';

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

  it('reads the desktop bridge\'s answers as the browser bridge\'s', async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    const d = { invoke: vi.fn(), listen: vi.fn(), contentBase: 'orvel://localhost/orvel/' };
    window.__ORVEL_DESKTOP__ = d;
    const bytes = new Uint8Array([82, 73, 70, 70]);
    const cases: [Response, 'resolves' | 'rejects', unknown][] = [
      [new Response('{"a":"한글"}', { status: 200, headers: { 'Content-Type': 'application/json' } }), 'resolves', { a: '한글' }],
      [new Response('{"error":"Command x not found"}', { status: 400 }), 'rejects', 'Command x not found'],
      [new Response(bytes, { status: 200, headers: { 'Content-Type': 'audio/wav' } }), 'resolves', bytes.buffer],
    ];
    for (const [answer, how, want] of cases) {
      d.invoke.mockResolvedValueOnce(answer);
      const got = invoke('get_settings', { a: 1 });
      if (how === 'rejects') await expect(got).rejects.toBe(want);
      else if (want instanceof ArrayBuffer) expect(new Uint8Array(await got as ArrayBuffer)).toEqual(new Uint8Array(want));
      else await expect(got).resolves.toEqual(want);
    }
    expect(d.invoke).toHaveBeenCalledWith('get_settings', { a: 1 });
    expect(fetchMock).not.toHaveBeenCalled();
    expect(contentUrl('cover/abc')).toBe('orvel://localhost/orvel/cover/abc');
  });

  it('wakes after the tasks queued before it, in order, leaving the page\'s own messages to it', async () => {
    const seen: string[] = [];
    const onMessage = (e: MessageEvent) => seen.push(`message ${String(e.data)}`);
    window.addEventListener('message', onMessage);
    try {
      window.postMessage('mine', '*');
      await Promise.all([nextTask().then(() => seen.push('first')), nextTask().then(() => seen.push('second'))]);
      await vi.waitFor(() => expect(seen).toContain('message mine'));
      expect(seen.filter((x) => x.startsWith('message'))).toEqual(['message mine']);
      expect(seen.indexOf('first')).toBeLessThan(seen.indexOf('second'));
      expect(seen.indexOf('message mine')).toBeLessThan(seen.indexOf('first'));
    } finally {
      window.removeEventListener('message', onMessage);
    }
  });

  describe('long lists', () => {
    const books = Array.from({ length: FIRST_ITEMS * 4 + 7 }, (_, i) => ({ id: `b${i}`, title: `Book, "${i}" {}`, tags: ['한', ']'] }));
    // The answer in uneven pieces, cut inside strings and multi-byte characters; as a fetch body
    // is, or as a stream of chunks.
    const streamed = (text: string, headers: Record<string, string> = {}, status = 200, bytesStream = false, chunk?: number) => {
      const bytes = new TextEncoder().encode(text);
      let at = 0;
      const source = {
        pull(c: ReadableStreamDefaultController<Uint8Array> | ReadableByteStreamController) {
          if (at >= bytes.length) {
            c.close();
            // A byte stream answers a waiting read with its end.
            return 'byobRequest' in c ? c.byobRequest?.respond(0) : undefined;
          }
          const n = chunk ?? 997 + (at % 13);
          c.enqueue(bytes.slice(at, at + n));
          at += n;
        },
      };
      const body = bytesStream
        ? new ReadableStream({ type: 'bytes', ...source } as UnderlyingByteSource)
        : new ReadableStream<Uint8Array>(source as UnderlyingDefaultSource<Uint8Array>);
      return new Response(body as ReadableStream<Uint8Array>, { status, headers });
    };

    // WebKit hands a custom scheme's body over in a few chunks of megabytes: one chunk of the
    // whole answer, read a piece at a time.
    it.each([['a byte stream', true, undefined], ['a stream of chunks', false, undefined], ['one long chunk', false, Infinity]])(
      'hands the first screen over first, then the whole list, from %s', async (_kind, bytesStream, chunk) => {
        vi.stubGlobal('fetch', vi.fn().mockResolvedValue(streamed(JSON.stringify(books), {}, 200, bytesStream, chunk)));
        const first = vi.fn();
        await expect(invokeList('lib_list', {}, first)).resolves.toEqual(books);
        expect(first).toHaveBeenCalledTimes(1);
        expect(first.mock.calls[0][0]).toEqual(books.slice(0, FIRST_ITEMS));
      });

    it('answers a short list whole, and large answers of invoke as they are', async () => {
      const first = vi.fn();
      vi.stubGlobal('fetch', vi.fn().mockResolvedValueOnce(streamed(JSON.stringify(books.slice(0, 3))))
        .mockResolvedValueOnce(streamed(JSON.stringify(books), { 'Content-Length': String(2 << 20) }))
        .mockResolvedValueOnce(streamed(JSON.stringify({ total: 1 }), { 'Content-Length': String(2 << 20) })));
      await expect(invokeList('lib_list', {}, first)).resolves.toEqual(books.slice(0, 3));
      expect(first).not.toHaveBeenCalled();
      await expect(invoke('lib_list')).resolves.toEqual(books);
      await expect(invoke('lib_stats')).resolves.toEqual({ total: 1 });
    });

    it('rejects with the error text, and on an answer that is not JSON', async () => {
      vi.stubGlobal('fetch', vi.fn().mockResolvedValueOnce(streamed('{"error":"Bad query"}', {}, 400))
        .mockResolvedValueOnce(streamed(`${JSON.stringify(books).slice(0, -1)},]`)));
      await expect(invokeList('lib_list', {})).rejects.toBe('Bad query');
      await expect(invokeList('lib_list', {}, () => {})).rejects.toBe('invalid answer of lib_list');
    });

    it('hands the items to a collector instead, on either bridge', async () => {
      const collector = () => {
        const got: unknown[] = [];
        return { got, push: (x: unknown) => got.push(x), finish: () => ({ count: got.length }) };
      };
      const answers = [
        streamed(JSON.stringify(books)),
        streamed(JSON.stringify(books.slice(0, 3))),
        streamed(JSON.stringify(books), { 'Content-Length': String(2 << 20) }),
        streamed(JSON.stringify({ total: 1 }), { 'Content-Length': String(2 << 20) }),
      ];
      const fetchMock = vi.fn();
      for (const a of answers) fetchMock.mockResolvedValueOnce(a);
      vi.stubGlobal('fetch', fetchMock);
      const cases: [boolean, unknown[]][] = [[true, books], [true, books.slice(0, 3)], [false, books], [false, []]];
      for (const [withFirst, want] of cases) {
        const first = vi.fn();
        const c = collector();
        await expect(invokeList('lib_list', {}, withFirst ? first : undefined, c)).resolves.toEqual({ count: want.length });
        expect(c.got).toEqual(want);
        expect(first.mock.calls).toEqual(withFirst && want.length > FIRST_ITEMS ? [[books.slice(0, FIRST_ITEMS)]] : []);
      }
      window.__ORVEL_DESKTOP__ = { invoke: vi.fn().mockResolvedValue(streamed(JSON.stringify(books))), listen: vi.fn(), contentBase: '' };
      const c = collector();
      const first = vi.fn();
      await expect(invokeList('lib_list', { q: {} }, first, c)).resolves.toEqual({ count: books.length });
      expect(c.got).toEqual(books);
      expect(first.mock.calls).toEqual([[books.slice(0, FIRST_ITEMS)]]);
    });
  });
});
