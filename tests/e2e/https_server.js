// The web side of the end-to-end page tests, run inside the test's network namespace.
//   node https_server.js <key.pem> <cert.pem> <pages folder> <work folder>
// Listens on 127.0.0.1: HTTPS on 443 and 8443 (one certificate for every test host name) and plain
// HTTP on 5173 (a local development server). Every request is appended to <work>/requests as
// "<scheme>://<host><url>". Routes, the same on every listener:
//   GET  /probe...     probe.html: a page that has no right to the bridge and tries to use it
//   GET  /schemes...   schemes.html: a page that tries mail, telephone and other schemes in frames
//   GET  /redirect?to=<address>  a temporary redirect there
//   GET  /hang         holds the request for 3 s, then drops the connection without an answer
//   POST /report       appends the JSON body, plus "via" (scheme://host of the reporter), to <work>/reports
//   POST /enqueue      queues the body (JavaScript) as the next command for the start page
//   GET  /command      long poll: the next queued command (200), or 204 after 20 s without one
//   POST /badge-answer sets the answer of /api/approvals/badge: "<status> <body>" (default 404)
//   GET  /api/approvals/badge  that answer, as application/json
//   GET  /sign-in      sets the HttpOnly cookie "server_session=signed-in" for days (204)
//   GET  /cookies      the request's Cookie header as text (empty without one)
//   GET  anything else start.html (the start page; only on the app host does it find the API)
// <work>/ready is written once all listeners are up.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');

const [key, cert, pagesDir, workDir] = process.argv.slice(2);
const startPage = fs.readFileSync(path.join(pagesDir, 'start.html'));
const probePage = fs.readFileSync(path.join(pagesDir, 'probe.html'));
const schemesPage = fs.readFileSync(path.join(pagesDir, 'schemes.html'));
const log = (file, line) => fs.appendFileSync(path.join(workDir, file), line + '\n');

let badgeAnswer = { status: 404, body: '' };
const commands = [];
const waiters = [];
function hand_out() {
  while (commands.length && waiters.length) {
    const res = waiters.shift();
    if (res.destroyed || res.writableEnded) continue;
    res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8', 'cache-control': 'no-store' });
    res.end(commands.shift());
  }
}

function handle(scheme, req, res) {
  const host = req.headers.host || '';
  log('requests', `${scheme}://${host}${req.url}`);
  const body = [];
  req.on('data', (chunk) => body.push(chunk));
  req.on('end', () => {
    const text = Buffer.concat(body).toString('utf8');
    const pathname = req.url.split('?')[0];
    if (req.method === 'POST' && pathname === '/report') {
      let value;
      try { value = JSON.parse(text); } catch (_) { value = { kind: 'unreadable-report', text }; }
      log('reports', JSON.stringify({ ...value, via: `${scheme}://${host}` }));
      res.writeHead(204); res.end();
    } else if (req.method === 'POST' && pathname === '/enqueue') {
      commands.push(text);
      res.writeHead(204); res.end();
      hand_out();
    } else if (req.method === 'POST' && pathname === '/badge-answer') {
      const cut = text.indexOf(' ');
      badgeAnswer = { status: Number(cut < 0 ? text : text.slice(0, cut)), body: cut < 0 ? '' : text.slice(cut + 1) };
      res.writeHead(204); res.end();
    } else if (pathname === '/api/approvals/badge') {
      res.writeHead(badgeAnswer.status, { 'content-type': 'application/json', 'cache-control': 'no-store' });
      res.end(badgeAnswer.body);
    } else if (pathname === '/sign-in') {
      res.writeHead(204, {
        'set-cookie': 'server_session=signed-in; Max-Age=999999; Path=/; Secure; HttpOnly',
        'cache-control': 'no-store',
      });
      res.end();
    } else if (pathname === '/cookies') {
      res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8', 'cache-control': 'no-store' });
      res.end(req.headers.cookie || '');
    } else if (pathname === '/command') {
      const timer = setTimeout(() => {
        const at = waiters.indexOf(res);
        if (at >= 0) { waiters.splice(at, 1); res.writeHead(204); res.end(); }
      }, 20000);
      res.on('close', () => {
        clearTimeout(timer);
        const at = waiters.indexOf(res);
        if (at >= 0) waiters.splice(at, 1);
      });
      waiters.push(res);
      hand_out();
    } else if (pathname === '/redirect') {
      res.writeHead(302, { location: new URL(req.url, 'http://x').searchParams.get('to') || '/', 'cache-control': 'no-store' });
      res.end();
    } else if (pathname === '/hang') {
      setTimeout(() => req.socket.destroy(), 3000);
    } else if (pathname.startsWith('/schemes')) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      res.end(schemesPage);
    } else if (pathname.startsWith('/probe')) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      res.end(probePage);
    } else if (req.method === 'GET' && pathname !== '/favicon.ico') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      res.end(startPage);
    } else {
      res.writeHead(404); res.end();
    }
  });
}

const tls = { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
const servers = [
  [https.createServer(tls, (q, s) => handle('https', q, s)), 443],
  [https.createServer(tls, (q, s) => handle('https', q, s)), 8443],
  [http.createServer((q, s) => handle('http', q, s)), 5173],
];
let listening = 0;
for (const [server, port] of servers) {
  server.on('tlsClientError', (error) => log('requests', `TLS ${port} ${error.message}`));
  server.listen(port, '127.0.0.1', () => {
    if (++listening === servers.length) fs.writeFileSync(path.join(workDir, 'ready'), 'ready');
  });
}
