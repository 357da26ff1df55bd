'use strict';
// A minimal local worker bundle: what the shell starts, probes and relays to (docs/worker-bundle.md).
// It drives no browser. Each run id keeps a count of the steps posted to it, and every route
// answers JSON that says what it got, so a page can try worker_request against a local build.
const crypto = require('crypto');
const http = require('http');

const port = Number(process.env.PORT);
const host = process.env.HOST;
const secret = Buffer.from(process.env.DORVIN_WORKER_SECRET || '', 'utf8');
const ROUTE = /^\/run\/([A-Za-z0-9_-]+)\/(observe|input|step|frame)$/;
const runs = new Map();

// Compared in constant time: the secret is what keeps other local programs out.
function hasSecret(request) {
  const given = Buffer.from(String(request.headers['x-dorvin-worker-secret'] || ''), 'utf8');
  return secret.length > 0 && given.length === secret.length && crypto.timingSafeEqual(given, secret);
}

const server = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const answer = (status, value) => {
      response.writeHead(status, { 'content-type': 'application/json' });
      response.end(JSON.stringify(value));
    };
    const url = new URL(request.url, 'http://127.0.0.1');
    // The health route needs no secret: the shell's probe sends none.
    if (request.method === 'GET' && url.pathname === '/healthz') return answer(200, { ok: true });
    if (!hasSecret(request)) return answer(401, { error: 'wrong secret' });
    const route = ROUTE.exec(url.pathname);
    if (!route) return answer(404, { error: 'no such route' });
    const [, id, action] = route;
    let body = null;
    if (request.method === 'POST') {
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch (_) {
        return answer(400, { error: 'the body is not JSON' });
      }
    }
    const run = runs.get(id) || { steps: 0 };
    runs.set(id, run);
    if (action === 'step' && request.method === 'POST') run.steps += 1;
    const max = url.searchParams.get('max');
    answer(200, { action, body, id, max: max === null ? null : Number(max), method: request.method, steps: run.steps });
  });
});

server.listen(port, host, () => console.log(`example worker listening on ${host}:${port}`));
