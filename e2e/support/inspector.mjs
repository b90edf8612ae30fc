// Scripts run in the desktop window's page through WebKit's remote inspector (the program started
// with WEBKIT_INSPECTOR_HTTP_SERVER; a build with developer extras, as debug builds are). Node 20
// has no WebSocket of its own, so the few frames the inspector needs are written here.
import { request } from 'node:http';
import { randomBytes } from 'node:crypto';

/** The socket path of the first inspectable page the inspector at `port` lists, or null. */
export async function inspectablePage(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/`);
    const m = /\/socket\/(\d+)\/(\d+)\/WebPage/.exec(await res.text());
    return m ? m[0] : null;
  } catch {
    return null;
  }
}

function frame(text) {
  const data = Buffer.from(text, 'utf8');
  const mask = randomBytes(4);
  let head;
  if (data.length < 126) head = Buffer.from([0x81, 0x80 | data.length]);
  else if (data.length < 65536) {
    head = Buffer.alloc(4);
    head.writeUInt8(0x81, 0);
    head.writeUInt8(0x80 | 126, 1);
    head.writeUInt16BE(data.length, 2);
  } else {
    head = Buffer.alloc(10);
    head.writeUInt8(0x81, 0);
    head.writeUInt8(0x80 | 127, 1);
    head.writeBigUInt64BE(BigInt(data.length), 2);
  }
  const body = Buffer.alloc(data.length);
  for (let i = 0; i < data.length; i++) body[i] = data[i] ^ mask[i % 4];
  return Buffer.concat([head, mask, body]);
}

// Splits the server's (unmasked) frames off the front of `buf`; answers [texts, rest].
function readFrames(buf) {
  const texts = [];
  let partial = [];
  for (;;) {
    if (buf.length < 2) break;
    const fin = buf[0] & 0x80;
    const op = buf[0] & 0x0f;
    let len = buf[1] & 0x7f;
    let at = 2;
    if (len === 126) {
      if (buf.length < 4) break;
      len = buf.readUInt16BE(2);
      at = 4;
    } else if (len === 127) {
      if (buf.length < 10) break;
      len = Number(buf.readBigUInt64BE(2));
      at = 10;
    }
    if (buf.length < at + len) break;
    const payload = buf.subarray(at, at + len);
    buf = buf.subarray(at + len);
    if (op === 0x1 || op === 0x0) {
      partial.push(payload);
      if (fin) {
        texts.push(Buffer.concat(partial).toString('utf8'));
        partial = [];
      }
    }
  }
  return [texts, buf];
}

// The promise, or a failure naming `what` when it takes more than ten seconds.
function within(promise, what) {
  let timer;
  const late = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`the inspector gave no answer for ${what}`)), 10000);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

/** Opens the page's inspector; answers { evaluate(expression), close() }. */
export function openInspector(port, socketPath) {
  return new Promise((resolve, reject) => {
    const req = request({
      host: '127.0.0.1',
      port,
      path: socketPath,
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
      },
    });
    req.on('error', reject);
    req.on('response', (res) => reject(new Error(`the inspector answered ${res.statusCode}`)));
    req.on('upgrade', (_res, socket, head) => {
      let buf = Buffer.alloc(0);
      let targetId = null;
      let nextId = 1;
      const waiting = new Map();
      const targetReady = [];
      const take = (chunk) => {
        let texts;
        [texts, buf] = readFrames(Buffer.concat([buf, chunk]));
        for (const text of texts) {
          const msg = JSON.parse(text);
          if (msg.method === 'Target.targetCreated' && msg.params.targetInfo.type === 'page') {
            targetId = msg.params.targetInfo.targetId;
            targetReady.splice(0).forEach((f) => f());
          } else if (msg.method === 'Target.dispatchMessageFromTarget') {
            const inner = JSON.parse(msg.params.message);
            waiting.get(inner.id)?.(inner);
            waiting.delete(inner.id);
          }
        }
      };
      socket.on('data', take);
      // The first frames may come with the handshake's answer.
      take(head);
      const target = () => (targetId ? Promise.resolve() : new Promise((r) => targetReady.push(r)));
      resolve({
        /** The value of `expression` in the page (plain data only). */
        async evaluate(expression) {
          await within(target(), 'the page target');
          const id = nextId++;
          const answer = within(new Promise((r) => waiting.set(id, r)), expression);
          const message = JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, returnByValue: true } });
          socket.write(frame(JSON.stringify({ id, method: 'Target.sendMessageToTarget', params: { targetId, message } })));
          const inner = await answer;
          if (inner.error || inner.result?.wasThrown) throw new Error(`${expression}: ${JSON.stringify(inner.error ?? inner.result)}`);
          return inner.result.result.value;
        },
        close() {
          socket.destroy();
        },
      });
    });
    req.end();
  });
}
