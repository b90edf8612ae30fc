// A loopback stand-in for an Ollama server with one vision model, for the tests and benchmarks of
// what the tiny llama model cannot do (read images). It answers /api/tags, /api/show and /api/chat
// in Ollama's documented shapes, streamed or whole, and keeps every chat request it was sent.
import { createServer } from 'node:http';

export const VISION_MODEL = 'llava-fake:latest';

/**
 * Starts the fake; `reply(request)` gives the assistant's text for a chat request (its parsed
 * body), or {status, error} for a failed one, or a promise of either. Answers { url, chats, stop }.
 */
export async function startOllamaFake(reply, { promptTokens = 1200, outputTokens = 34 } = {}) {
  const chats = [];
  const srv = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      const json = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method === 'GET' && req.url === '/api/tags') {
        return json(200, {
          models: [{
            name: VISION_MODEL, model: VISION_MODEL, modified_at: '2026-01-01T00:00:00Z', size: 1, digest: 'f'.repeat(64),
            details: { format: 'gguf', family: 'llama', parameter_size: '7B', quantization_level: 'Q4_0' },
          }],
        });
      }
      if (req.method === 'POST' && req.url === '/api/show') {
        return json(200, { capabilities: ['completion', 'vision'], model_info: { 'llama.context_length': 8192 } });
      }
      if (req.method === 'POST' && req.url === '/api/chat') {
        const request = JSON.parse(body);
        chats.push(request);
        const content = await reply(request);
        if (typeof content === 'object') return json(content.status, { error: content.error });
        const counts = { prompt_eval_count: promptTokens, eval_count: outputTokens };
        const base = { model: request.model, created_at: '2026-01-01T00:00:00Z' };
        if (request.stream === false) {
          return json(200, { ...base, message: { role: 'assistant', content }, done: true, done_reason: 'stop', ...counts });
        }
        res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
        res.write(`${JSON.stringify({ ...base, message: { role: 'assistant', content }, done: false })}\n`);
        return res.end(`${JSON.stringify({ ...base, message: { role: 'assistant', content: '' }, done: true, done_reason: 'stop', ...counts })}\n`);
      }
      json(404, { error: 'not found' });
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${srv.address().port}`,
    chats,
    stop: () => new Promise((r) => srv.close(r)),
  };
}

/** The width and height in a JPEG's start-of-frame segment; null when there is none. */
export function jpegSize(bytes) {
  let i = 2;
  while (i + 9 < bytes.length) {
    if (bytes[i] !== 0xff) return null;
    const marker = bytes[i + 1];
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return { height: bytes.readUInt16BE(i + 5), width: bytes.readUInt16BE(i + 7) };
    }
    i += 2 + bytes.readUInt16BE(i + 2);
  }
  return null;
}
