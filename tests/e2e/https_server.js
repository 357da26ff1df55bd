// The app host for the end-to-end page test: serves the start page over HTTPS on 127.0.0.1:443 and
// appends every report the page posts to a file, one JSON line each.
//   node https_server.js <key.pem> <cert.pem> <report file> <ready file>
'use strict';
const fs = require('fs');
const https = require('https');
const [key, cert, reportFile, readyFile] = process.argv.slice(2);

const page = `<!doctype html><meta charset="utf-8"><title>Start</title>
<script>
(async () => {
  const report = (what) => fetch('/report', { method: 'POST', body: JSON.stringify(what) });
  const api = window.__TOLVEK__;
  if (!api) { await report({ kind: 'no-api', href: location.href }); return; }
  await report({ kind: 'api', href: location.href, keys: Object.keys(api).sort() });
  const handlers = window.webkit && window.webkit.messageHandlers;
  await report({ kind: 'native-handler', type: typeof (handlers && handlers.tolvekShell) });
  const seen = {};
  await api.listen('tolvek-local-response', ({ payload }) => {
    if (seen[payload.id]) return;
    seen[payload.id] = true;
    report({ kind: 'reply', payload });
  });
  await api.unlisten('tolvek-local-response', () => {}).then(
    () => report({ kind: 'unlisten', result: 'resolved' }),
    (e) => report({ kind: 'unlisten', result: 'refused' }));
  await api.emit('tolvek-local-request', { id: 'e2e-unknown', op: 'no_such_op', args: {} });
  await api.emit('tolvek-local-request', ['e2e-array', 'no_such_op_either']);
})();
</script><body>start page`;

const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
  fs.appendFileSync(reportFile + '.requests', `${req.method} ${req.url}\n`);
  if (req.method === 'POST' && req.url === '/report') {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      fs.appendFileSync(reportFile, body + '\n');
      res.writeHead(204); res.end();
    });
    return;
  }
  if (req.url.startsWith('/salonview')) {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(page);
    return;
  }
  res.writeHead(404); res.end();
});
server.on('tlsClientError', (error) => fs.appendFileSync(reportFile + '.requests', `TLS ${error.message}\n`));
server.listen(443, '127.0.0.1', () => fs.writeFileSync(readyFile, 'ready'));
