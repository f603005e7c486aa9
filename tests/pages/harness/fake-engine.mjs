// A stand-in for the engine's HTTP interface on 127.0.0.1: JSON routes, "data:" streams sent in separate
// chunks, answers that never come, and a record of every request. Like the engine, it lets pages read its
// answers across origins only for the page scheme's origin (in tests: the origin the pages are served from).
import http from 'node:http';

const pause = () => new Promise((resolve) => setTimeout(resolve, 5));
const parseJson = (text) => {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
};

/**
 * routes: { "GET /api/health": reply, ... } where reply is
 *   { status = 200, json } | { status, body } | { status, chunks: [text...], hold } | { hang: true }
 * or a list of replies given in turn (the last one repeating), or a function of the request
 * ({ method, path, body, json }) that returns a reply (or a promise of one, to answer when the test says). A route not listed answers 404. setRoute() changes a
 * route while the server runs.
 */
export async function startFakeEngine({ allowedOrigin = null, routes = {} } = {}) {
  const table = new Map(Object.entries(routes));
  const requests = [];
  const open = new Set();
  const server = http.createServer((req, res) => {
    open.add(res);
    res.on('close', () => open.delete(res));
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const path = req.url ?? '/';
      const origin = req.headers.origin ?? null;
      if (origin !== null && origin === allowedOrigin) {
        res.setHeader('Access-Control-Allow-Origin', origin);
        res.setHeader('Access-Control-Allow-Headers', 'content-type, authorization');
        res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, PATCH, DELETE');
      }
      if (req.method === 'OPTIONS') return res.writeHead(204).end();
      const body = Buffer.concat(chunks).toString('utf8');
      const record = { method: req.method, path, origin, body, authorization: req.headers.authorization ?? null, cut: false };
      requests.push(record);
      // A page that gives up on an answer (an aborted request) closes the connection before the answer ends.
      res.on('close', () => {
        if (!res.writableFinished) record.cut = true;
      });
      let reply = table.get(`${req.method} ${path.split('?')[0]}`);
      if (Array.isArray(reply)) reply = reply.length > 1 ? reply.shift() : reply[0];
      if (typeof reply === 'function') reply = await reply({ method: req.method, path, body, json: parseJson(body) });
      if (!reply) return res.writeHead(404, { 'content-type': 'application/json' }).end('{"detail":"not found"}');
      if (reply.hang) return;
      const status = reply.status ?? 200;
      if ('json' in reply) return res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(reply.json));
      if (reply.chunks) {
        res.writeHead(status, { 'content-type': 'text/event-stream' });
        for (const c of reply.chunks) {
          res.write(c);
          await pause();
        }
        if (!reply.hold) res.end();
        return;
      }
      res.writeHead(status, { 'content-type': 'text/plain' }).end(reply.body ?? '');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    count: (method, path) => requests.filter((r) => r.method === method && r.path.split('?')[0] === path).length,
    setRoute: (key, reply) => (reply ? table.set(key, reply) : table.delete(key)),
    close: () =>
      new Promise((resolve) => {
        for (const res of open) res.destroy();
        server.close(resolve);
      }),
  };
}
